#include "fresh_machine.h"
#include "winsim/errors.h"
#include "winsim/security.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <sys/stat.h>

using winsim::testing::FreshMachine;

namespace {

std::vector<unsigned char> OneEntryList(PSID sid, DWORD mask) {
  std::vector<unsigned char> buffer(64);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, mask, sid));
  return buffer;
}

}  // namespace

TEST(Security, SidsRoundTripThroughText) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(everyone, &text));
  EXPECT_EQ(std::wstring(text), L"S-1-1-0");
  LocalFree(text);
  PSID parsed = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &parsed));
  EXPECT_TRUE(EqualSid(everyone, parsed));
  LocalFree(parsed);
  EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-x", &parsed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  FreeSid(everyone);
}

TEST(Security, AccessListIsKeptAndHostModeFollowsIt) {
  FreshMachine m;
  std::string host = m.Host(L"C:\\ProgramData\\shared.json");
  std::ofstream(host) << "{}";
  chmod(host.c_str(), 0600);

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  auto list = OneEntryList(everyone, 0x1F01FF);
  wchar_t name[] = L"C:\\ProgramData\\Shared.json";
  EXPECT_EQ(SetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, reinterpret_cast<PACL>(list.data()), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(winsim::FileAccessList(L"C:\\ProgramData\\shared.json"), L"P(A;0;0x1f01ff;;;S-1-1-0)");
  struct stat st;
  stat(host.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  wchar_t missing[] = L"C:\\ProgramData\\none.json";
  EXPECT_EQ(SetNamedSecurityInfoW(missing, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  reinterpret_cast<PACL>(list.data()), nullptr),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A list too small for its entry is refused, not overrun.
  std::vector<unsigned char> tiny(sizeof(ACL) + 4);
  auto* acl = reinterpret_cast<PACL>(tiny.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(tiny.size()), ACL_REVISION));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 0x1F01FF, everyone));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
  FreeSid(everyone);
}

// An access list written in SDDL is the one that lands on the file, entries in their order; a
// descriptor without one says so.
TEST(Security, AnAccessListFromSddlIsAppliedAsWritten) {
  FreshMachine m;
  std::ofstream(m.Host(L"C:\\ProgramData\\kept.log")) << "log";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;0x1f01ff;;;BA)(A;;0x1f01ff;;;SY)(A;;0x120089;;;S-1-5-21-1-2-3-1001)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(dacl, nullptr);
  wchar_t name[] = L"C:\\ProgramData\\kept.log";
  EXPECT_EQ(SetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  EXPECT_EQ(winsim::FileAccessList(name),
            L"P(A;0;0x1f01ff;;;S-1-5-32-544)(A;0;0x1f01ff;;;S-1-5-18)(A;0;0x120089;;;S-1-5-21-1-2-3-1001)");

  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BA", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  EXPECT_EQ(dacl, nullptr);
  LocalFree(sd);
}
