// The installer executable in machines of its own: "-build" and "/extract_app_config", and the
// signature of what the build makes.
#include "JsonSettingsManager.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <winsim/registry.h>
#include <winsim/shellapi.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::wstring kTarget = L"C:\\Out\\Configured.exe";

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A resource of a program file, in exactly that language; "<none>" when it is not there.
std::string ResourceOf(const std::wstring& file, const wchar_t* type, WORD id, WORD language) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return "<no module>";
  std::string out = "<none>";
  if (HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), language))
    out.assign(static_cast<const char*>(LockResource(LoadResource(module, found))), SizeofResource(module, found));
  FreeLibrary(module);
  return out;
}

class InstallerExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(stdfs::path(Host(kInstaller)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(kInstaller));
    stdfs::create_directories(Host(L"C:\\Out"));
    shipped_ = settings_test::ShippedResource("settings.json");
    ASSERT_FALSE(shipped_.empty());
    Write(L"C:\\Build\\good.json", shipped_);
  }

  std::string Host(const std::wstring& path) const { return machine_.Host(path); }
  bool Exists(const std::wstring& path) const { return stdfs::exists(Host(path)); }
  std::string Read(const std::wstring& path) const { return ReadHost(Host(path)); }
  void Write(const std::wstring& path, const std::string& bytes) const {
    stdfs::create_directories(stdfs::path(Host(path)).parent_path());
    std::ofstream(Host(path), std::ios::binary) << bytes;
  }

  // The source document with one change, signed with the build's keys.
  std::string SignedVariant(const std::string& from, const std::string& to) const {
    std::string source = ReadHost(TARN_SETTINGS_SOURCE_DIR "/settings.json");
    auto document = JsonSettingsManager::OrderedDocument::parse(Replaced(source, from, to));
    JsonSettingsManager manager;
    EXPECT_TRUE(manager.SignSettings(document, settings_test::ImmutablePublic(), settings_test::DocumentPublic()));
    return document.dump(2);
  }

  // Runs the installer with these arguments; its exit code.
  DWORD Run(const std::wstring& arguments, const std::wstring& program = kInstaller) const {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return ~0u;
    if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "still running: " << winsim::ToUtf8(arguments.substr(0, 200));
      TerminateProcess(info.hProcess, ~0u);
      WaitForSingleObject(info.hProcess, 10000);
    }
    DWORD code = ~0u;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
  }

  int Verify(const std::wstring& file) const {
    std::string command = winsim::testing::BinDir() + "/signtool verify /pa '" + Host(file) + "' >/dev/null 2>&1";
    return std::system(command.c_str());
  }

  FreshMachine machine_;
  std::string shipped_;
};

TEST_F(InstallerExeTest, BuildRunsEndWithTheirCodesAndLeaveNoCopyOnFailure) {
  Write(L"C:\\Build\\bad-signature.json", Replaced(shipped_, "\"regular\"", "\"large\""));
  Write(L"C:\\Build\\broken.json", SignedVariant("\"background\"", "\"sideways\""));
  Write(L"C:\\Build\\not-json.json", "{ \"applicationSettings\": ");
  stdfs::create_directories(Host(L"C:\\Build\\folder.json"));
  // Nested 200 000 levels before any signature is looked at; and a "file" without end.
  std::string deep = "{\"applicationSettings\":";
  for (int i = 1; i < 200000; ++i) deep += "{\"a\":";
  Write(L"C:\\Build\\deep.json", deep + "1" + std::string(200000, '}'));
  struct Case {
    std::wstring arguments;
    DWORD code;
  } cases[] = {
      {L"-build C:\\Out\\Configured.exe", 1},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x", 1},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\missing.json x y", 3},
      {L"-build C:\\Out\\Configured.exe x -jc C:\\Build\\good.json y", 3},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\bad-signature.json x y", 9},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\broken.json x y", 4},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\not-json.json x y", 4},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\folder.json x y", 11},
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\deep.json x y", 4},
      {L"-build C:\\Out\\Configured.exe -jc Z:\\dev\\zero x y", 11},
      {L"-build C:\\Missing\\Configured.exe -jc C:\\Build\\good.json x y", 2},
      // Parameter text the matcher gives up on: bad arguments, and no box that a tool run waits on.
      {L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y \"k=" + std::wstring(20000, L'='), 1},
      // No build run at all: the run goes on as any other, without the settings that a line
      // naming "-build" never loads, so it ends as a damaged installer ("/quiet": no box).
      {L"-BUILD C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y /quiet", 16},
      {L"/second -build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y /quiet", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.code) << winsim::ToUtf8(c.arguments);
    EXPECT_FALSE(Exists(kTarget)) << winsim::ToUtf8(c.arguments);
  }
}

TEST_F(InstallerExeTest, AnExistingTargetIsNeverTouched) {
  Write(kTarget, "earlier");
  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y \"uid=1\""), 12u);
  EXPECT_EQ(Read(kTarget), "earlier");
}

TEST_F(InstallerExeTest, ErrorLogHoldsTheFindingsOrTheSignatureError) {
  Write(L"C:\\Build\\bad-signature.json", Replaced(shipped_, "\"regular\"", "\"large\""));
  Write(L"C:\\Build\\broken.json", SignedVariant("\"background\"", "\"sideways\""));

  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\bad-signature.json x y /js-err-log=C:\\Build\\err.txt"),
            9u);
  EXPECT_EQ(Read(L"C:\\Build\\err.txt"), "Error: bad signature of the json file.\r\n");

  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\broken.json x y /js-err-log=C:\\Build\\err.txt"), 4u);
  const std::string findings = Read(L"C:\\Build\\err.txt");
  EXPECT_NE(findings.find("downloadMode"), std::string::npos) << findings;
  EXPECT_EQ(findings.find("Warning. Unknown "), std::string::npos) << findings;
  EXPECT_EQ(findings.substr(findings.size() - 2), "\r\n");
  EXPECT_FALSE(Exists(kTarget));
}

TEST_F(InstallerExeTest, ConfiguredCopyCarriesTheDocumentAndTheParameters) {
  // Written with CR LF, injected as a text-mode read gives it.
  Write(L"C:\\Build\\good.json", WithCrLf(shipped_));
  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y \"partner=abc\" \"uid=123\" "
                L"\"params=partner=abc&uid=123\" cmp=summer \"DOWNLOAD_LINK=dl.example.test/\" "
                L"/js-err-log=C:\\Build\\err.txt"),
            0u);
  EXPECT_EQ(ResourceOf(kTarget, L"DOWNLOAD", 10000, 1033),
            "{\n  \"DOWNLOAD_LINK\": \"dl.example.test/\",\n  \"params\": \"partner=abc&uid=123\",\n"
            "  \"partner\": \"abc\",\n  \"uid\": \"123\"\n}");
  EXPECT_EQ(ResourceOf(kTarget, L"SETTINGS", 10005, 1033), shipped_);
  // What the installer carried stays beside the injected document.
  EXPECT_EQ(ResourceOf(kTarget, L"SETTINGS", 10005, 1024), shipped_);
  EXPECT_NE(ResourceOf(kTarget, L"SETTINGS", 10007, 1024), "<none>");

  // A second build to the same target is refused.
  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y"), 12u);

  // The copy is not signed again: its resources changed.
  EXPECT_EQ(Verify(kInstaller), 0);
  EXPECT_NE(Verify(kTarget), 0);
}

TEST_F(InstallerExeTest, FailedInjectionLeavesNoCopy) {
  // A read-only installer gives a read-only copy, whose resources cannot be written.
  ASSERT_TRUE(SetFileAttributesW(kInstaller.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Run(L"-build C:\\Out\\Configured.exe -jc C:\\Build\\good.json x y \"uid=1\""), 7u);
  EXPECT_FALSE(Exists(kTarget));
}

TEST_F(InstallerExeTest, SignatureOfTheBuiltExecutable) {
  EXPECT_EQ(Verify(kInstaller), 0);
  std::string bytes = Read(kInstaller);
  bytes[bytes.size() / 2] ^= 0x01;
  Write(L"C:\\Setup\\Changed.exe", bytes);
  EXPECT_NE(Verify(L"C:\\Setup\\Changed.exe"), 0);
}

class ExtractTest : public InstallerExeTest {
 protected:
  void SetUp() override {
    InstallerExeTest::SetUp();
    // JSON documents open with a program that ends at once.
    stdfs::create_directories(Host(L"C:\\Tools"));
    stdfs::copy_file(winsim::testing::BinDir() + "/winsim_test_child", Host(L"C:\\Tools\\child.exe"));
    SetClass(L".json", L"JSONFile");
    SetClass(L"JSONFile\\shell\\open\\command", L"\"C:\\Tools\\child.exe\" return 0 \"%1\"");
  }
  static void SetClass(const std::wstring& key, const std::wstring& text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void ExpectOpened(const std::wstring& path) const {
    auto log = winsim::ShellExecuteLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["kind"], "file");
    EXPECT_EQ(log.back()["verb"], "open");
    EXPECT_EQ(log.back()["target"], winsim::ToUtf8(path));
    EXPECT_EQ(log.back()["show"], SW_SHOWNORMAL);
  }
  // Puts a settings document into a copy of the installer, as a configured build would carry it.
  void CarryDocument(const std::wstring& program, const std::string& document) const {
    stdfs::copy_file(Host(kInstaller), Host(program));
    HANDLE update = BeginUpdateResourceW(program.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(UpdateResourceW(update, L"SETTINGS", MAKEINTRESOURCEW(10005), 1033,
                                const_cast<char*>(document.data()), static_cast<DWORD>(document.size())));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  }
};

TEST_F(ExtractTest, WritesTheCarriedDocumentIndentedBesideTheInstallerAndOpensIt) {
  Write(L"C:\\Setup\\app-config.json", "earlier");
  EXPECT_EQ(Run(L"/extract_app_config"), 0u);
  const std::string written = Read(L"C:\\Setup\\app-config.json");
  EXPECT_EQ(written, nlohmann::json::parse(shipped_).dump(1, '\t'));
  EXPECT_EQ(written.rfind("{\n\t\"applicationSettings\": {\n\t\t\"immutable\": {\n\t\t\t\"businessModel\"", 0), 0u);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_NE(written.back(), '\n');
  size_t signatures = 0;
  for (size_t at = written.find("\"signature\""); at != std::string::npos; at = written.find("\"signature\"", at + 1))
    ++signatures;
  EXPECT_EQ(signatures, 2u);
  ExpectOpened(L"C:\\Setup\\app-config.json");
}

TEST_F(ExtractTest, DocumentsThatFailTheirChecksAreWrittenAllTheSame) {
  const std::string badSignature = Replaced(shipped_, "\"regular\"", "\"large\"");
  const std::string notJson = "{ \"applicationSettings\": \r\n";
  stdfs::create_directories(Host(L"C:\\Forged"));
  stdfs::create_directories(Host(L"C:\\Cut"));
  CarryDocument(L"C:\\Forged\\TarnPDFDesktop14.exe", badSignature);
  CarryDocument(L"C:\\Cut\\TarnPDFDesktop14.exe", notJson);

  EXPECT_EQ(Run(L"/extract_app_config", L"C:\\Forged\\TarnPDFDesktop14.exe"), 0u);
  EXPECT_EQ(Read(L"C:\\Forged\\app-config.json"), nlohmann::json::parse(badSignature).dump(1, '\t'));
  ExpectOpened(L"C:\\Forged\\app-config.json");

  EXPECT_EQ(Run(L"/extract_app_config", L"C:\\Cut\\TarnPDFDesktop14.exe"), 0u);
  EXPECT_EQ(Read(L"C:\\Cut\\app-config.json"), notJson);
  ExpectOpened(L"C:\\Cut\\app-config.json");
}

}  // namespace
