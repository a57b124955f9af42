// Data protection, the Credential Manager and the user's locale and Internet settings.
#include "fresh_machine.h"

#include "winsim/dpapi.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/wincred.h"
#include "winsim/winhttp.h"
#include "winsim/winnls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

using winsim::testing::FreshMachine;

namespace {

// Seals the bytes of text without description or entropy. The result is copied into a vector so
// that the buffer allocated by the call can be given back with LocalFree here.
std::vector<BYTE> Protect(const std::string& text) {
  // The size counts bytes without a terminator, so "" is sealed as a blob of length 0. The
  // const_cast is there because pbData is not a const pointer.
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))}, out{};
  EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::vector<BYTE> bytes(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

// The plain text, or the error code as "error N".
std::string Unprotect(std::vector<BYTE> bytes) {
  // The parameter is taken by value because pbData needs writable memory; the caller's sealed
  // bytes stay as they were.
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), bytes.data()}, out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return "error " + std::to_string(GetLastError());
  std::string text(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return text;
}

// Stores one generic credential for the current user. CREDENTIALW holds non-const pointers, so
// target, user and password are local copies that must live until CredWriteW returns.
void AddGeneric(const std::wstring& target, const std::wstring& user, std::wstring password) {
  std::wstring t = target, u = user;
  CREDENTIALW c = {};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = &t[0];
  c.UserName = &u[0];
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The size is in bytes and leaves out the terminator, so readers divide by sizeof(wchar_t) and
  // build the string from a length.
  c.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
  c.CredentialBlob = reinterpret_cast<LPBYTE>(&password[0]);
  // ASSERT_TRUE leaves only this helper, not the calling test, and compiles only because the
  // helper returns void.
  ASSERT_TRUE(CredWriteW(&c, 0));
}

// Runs the winsim binary through the shell and returns its output with stderr merged in. The
// arguments are not quoted here. *rc receives the raw wait status from pclose, not an exit code,
// so compare it with zero only.
std::string Tool(const std::string& args, int* rc) {
  FILE* f = popen((winsim::testing::BinDir() + "/winsim " + args + " 2>&1").c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *rc = pclose(f);
  return out;
}

}  // namespace

TEST(DataProtection, RoundTripsForItsUserOnlyAndRefusesPlainOrDamagedBytes) {
  FreshMachine machine;
  const std::vector<BYTE> sealed = Protect("s3cret pass");
  EXPECT_EQ(Unprotect(sealed), "s3cret pass");
  EXPECT_NE(Protect("s3cret pass"), sealed);  // a fresh nonce each time
  EXPECT_EQ(Unprotect(Protect("")), "");

  std::vector<BYTE> damaged = sealed;
  // One flipped bit in the middle keeps the length right, so only a check of the content can
  // notice it.
  damaged[damaged.size() / 2] ^= 1;
  const std::string plain = "s3cret pass";
  // Four refusals share one code, ERROR_INVALID_DATA (13): a changed bit, text that was never
  // sealed, a blob one byte short and no bytes at all.
  for (const auto& bad : {damaged, std::vector<BYTE>(plain.begin(), plain.end()),
                          std::vector<BYTE>(sealed.begin(), sealed.end() - 1), std::vector<BYTE>()})
    EXPECT_EQ(Unprotect(bad), "error 13");

  // The key lies in the user's profile, readable by its owner only.
  struct stat info {};
  const std::string key = machine.Host(L"C:\\Users\\" + winsim::UserName() + L"\\AppData\\Roaming\\Microsoft\\Protect\\" +
                                       winsim::UserSid() + L"\\winsim-master.key");
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Another user of the same machine cannot open it.
  nlohmann::json facts = winsim::MachineFacts();
  // Both the name and the SID change, since the key's path above is built from both.
  facts["user"]["name"] = "mallory";
  facts["user"]["sid"] = "S-1-5-21-0-0-0-1002";
  winsim::WriteMachineFacts(facts);
  EXPECT_EQ(Unprotect(sealed), "error 13");
  // The new user can open what they sealed themselves, so the refusal above comes from the change
  // of user and not from protection failing altogether.
  EXPECT_EQ(Unprotect(Protect("hers")), "hers");
}

TEST(CredentialManager, ReadsTheExactTargetIgnoringCaseAndEnumeratesTheUsersStore) {
  FreshMachine machine;
  PCREDENTIALW found = nullptr;
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  EXPECT_FALSE(CredReadW(L"proxy.example", CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Enumerating an empty store is a failure with ERROR_NOT_FOUND, not a success with a count of 0.
  EXPECT_FALSE(CredEnumerateW(nullptr, 0, &count, &list));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  AddGeneric(L"proxy.example", L"alice", L"pw1");
  AddGeneric(L"https://proxy.example:3128/other", L"bob", L"pw2");
  AddGeneric(L"PROXY.example", L"carol", L"pw3");  // the same target: replaces alice's

  ASSERT_TRUE(CredReadW(L"Proxy.Example", CRED_TYPE_GENERIC, 0, &found));
  EXPECT_STREQ(found->UserName, L"carol");
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(found->CredentialBlob), found->CredentialBlobSize / sizeof(wchar_t)),
            L"pw3");
  CredFree(found);
  // Near misses: an added port, a mere prefix and a trailing space. Matching folds case but
  // neither trims nor accepts part of a name.
  for (const wchar_t* miss : {L"proxy.example:3128", L"proxy", L"proxy.example "}) {
    EXPECT_FALSE(CredReadW(miss, CRED_TYPE_GENERIC, 0, &found)) << winsim::ToUtf8(miss);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  }
  EXPECT_FALSE(CredReadW(L"", CRED_TYPE_GENERIC, 0, &found));
  // The type is part of the lookup, so an existing target is not found under another type.
  EXPECT_FALSE(CredReadW(L"proxy.example", CRED_TYPE_DOMAIN_PASSWORD, 0, &found));

  ASSERT_TRUE(CredEnumerateW(nullptr, 0, &count, &list));
  // Three writes leave two entries because carol's replaced alice's. The assertion also guards the
  // indexing of list below.
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(list[0]->TargetName, L"https://proxy.example:3128/other");
  EXPECT_STREQ(list[1]->UserName, L"carol");
  // One CredFree releases the array together with the credentials it points to.
  CredFree(list);
  // The trailing asterisk matches by prefix, which leaves PROXY.example out.
  ASSERT_TRUE(CredEnumerateW(L"https:*", 0, &count, &list));
  EXPECT_EQ(count, 1u);
  CredFree(list);

  // Another user has a store of their own.
  nlohmann::json facts = winsim::MachineFacts();
  facts["user"]["name"] = "mallory";
  facts["user"]["sid"] = "S-1-5-21-0-0-0-1002";
  winsim::WriteMachineFacts(facts);
  EXPECT_FALSE(CredReadW(L"proxy.example", CRED_TYPE_GENERIC, 0, &found));
}

TEST(CredentialManager, TheToolAddsAndListsWithoutShowingSecrets) {
  FreshMachine machine;
  int rc = 0;
  Tool("cred add proxy.example:3128 alice hunter2", &rc);
  ASSERT_EQ(rc, 0);
  const std::string listed = Tool("cred list", &rc);
  EXPECT_EQ(rc, 0);
  // The whole output is compared, so a password printed anywhere in it would fail the test.
  EXPECT_EQ(listed, "1\tproxy.example:3128\talice\n");
  PCREDENTIALW found = nullptr;
  // Reading through the API shows that the tool, a separate process, wrote to the same store that
  // this process reads.
  ASSERT_TRUE(CredReadW(L"proxy.example:3128", CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(found->CredentialBlob), found->CredentialBlobSize / sizeof(wchar_t)),
            L"hunter2");
  CredFree(found);
  Tool("cred", &rc);
  EXPECT_NE(rc, 0);
}

TEST(UserLocale, ComesFromTheMachineFacts) {
  // The three values differ so that a mix-up between user, system and UI language would show.
  FreshMachine machine(nlohmann::json{{"locale", {{"user", 3084}, {"system", 1031}, {"ui", 1036}}}});
  EXPECT_EQ(GetUserDefaultLCID(), 3084u);
  EXPECT_EQ(GetSystemDefaultLCID(), 1031u);
  EXPECT_EQ(GetUserDefaultUILanguage(), 1036);
  // Built while the first machine still exists; from here on the calls answer from this one, whose
  // default is 1033.
  FreshMachine english;
  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
}

TEST(InternetSettings, TheUsersProxyComesFromTheMachineFacts) {
  FreshMachine machine(nlohmann::json{{"internet_settings",
                         {{"proxy_enable", true}, {"proxy_server", "proxy.example:3128"}, {"proxy_override", "<local>"}}}});
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  ASSERT_NE(config.lpszProxy, nullptr);
  EXPECT_STREQ(config.lpszProxy, L"proxy.example:3128");
  EXPECT_STREQ(config.lpszProxyBypass, L"<local>");
  // The strings in config belong to the caller, who releases them with GlobalFree.
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszProxyBypass);
  GlobalFree(config.lpszAutoConfigUrl);
}
