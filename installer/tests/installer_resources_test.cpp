/*
 * Checks how the installer reads, replaces and extracts the resources that a program file carries,
 * and how download arguments are parsed from JSON. The tests build small program files on a
 * simulated machine, run the functions on them, and compare the bytes read back through the
 * platform's resource calls. Failures are judged by the return value and by the log text, which
 * the fixture's Debug logger writes to a file on that machine.
 */
#include "InstallerResources.h"
#include "Log.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/resources.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;
using namespace VeldInstaller;

namespace {

// Opened as binary so that bytes compare exactly. A path without a host counterpart yields an
// empty string, just like a file that cannot be opened.
std::string ReadWindowsFile(const std::wstring& path) {
  std::ifstream in(winsim::HostPath(path).value_or(""), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A machine with a logger at Debug level whose records a test can read.
class ResourcesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::LoggerInstance() = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Debug, 20971520, 50);
  }
  void TearDown() override { Log::LoggerInstance().reset(); }

  std::string LogText() const { return ReadWindowsFile(Log::LoggerInstance()->GetCurrentFileName()); }

  // A program file holding the given resources (type, id, language, bytes).
  struct Res {
    const wchar_t* type;
    WORD id;
    WORD language;
    std::string data;
  };
  // A failed ASSERT in here leaves only this helper; the test that called it goes on.
  void MakeProgram(const std::wstring& path, const std::vector<Res>& resources) {
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the E would become part of the escape.
    std::ofstream(winsim::HostPath(path).value(), std::ios::binary) << std::string("\x7f" "ELF", 4)
                                                                     << std::string(60, '\0');
    // FALSE keeps the resources already in the file; the FALSE given to EndUpdateResourceW below
    // writes the changes instead of discarding them.
    HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
    ASSERT_TRUE(update);
    for (auto& r : resources)
      ASSERT_TRUE(UpdateResourceW(update, r.type, MAKEINTRESOURCEW(r.id), r.language, const_cast<char*>(r.data.data()),
                                  static_cast<DWORD>(r.data.size())));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  }

  // All three languages are German, so a lookup that followed the user's language would not find
  // the 1033 resources by luck.
  FreshMachine machine_{{{"locale", {{"ui", 1031}, {"user", 1031}, {"system", 1031}}}}};
};

// One resource of a program file, by id and language, through the platform.
std::string ResourceOf(const std::wstring& path, const wchar_t* type, WORD id, WORD language) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), language);
  std::string text = found ? std::string(static_cast<const char*>(LockResource(LoadResource(module, found))),
                                         SizeofResource(module, found))
                           : "<none>";
  FreeLibrary(module);
  return text;
}

TEST(DownloadArgumentsTest, KeysIgnoreCaseOfAsciiLettersOnly) {
  DownloadArguments args;
  args[L"Partner"] = L"p1";
  EXPECT_EQ(args.count(L"partner"), 1u);
  EXPECT_EQ(args.count(L"PARTNER"), 1u);
  args[L"\u00c9t\u00e9"] = L"upper";
  args[L"\u00e9t\u00e9"] = L"lower";
  // Partner counts once, while the two accented keys stay apart: their first letters differ in
  // case but are outside ASCII.
  EXPECT_EQ(args.size(), 3u);
  // The first three letters are equal without case, so the shorter key sorts first. Keys that
  // differ only in case are not less than each other, which is what makes the map treat them as
  // one.
  EXPECT_TRUE(CaseInsensitiveLess()(L"abc", L"ABCD"));
  EXPECT_FALSE(CaseInsensitiveLess()(L"ABC", L"abc"));
}

TEST_F(ResourcesFixture, ParseTakesAnObjectOfStringsOnly) {
  DownloadArguments empty = Parse("{}");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(LogText().find("Failed to parse"), std::string::npos);

  // Each text is refused as a whole: the pair "a": "b" in the cut-off object is not kept either.
  // Only the log text added by this call is searched, so an earlier record cannot satisfy the
  // check.
  for (const char* bad : {"null", "[]", "{\"uid\": 12}", "{\"a\": \"b\",", "not json"}) {
    std::string before = LogText();
    EXPECT_TRUE(Parse(bad).empty()) << bad;
    std::string added = LogText().substr(before.size());
    EXPECT_NE(added.find("Failed to parse DownloadArguments: "), std::string::npos) << bad;
  }

  DownloadArguments args = Parse("{\"download_link\": \"dl.example/\", \"DOWNLOAD_LINK\": \"first/\", "
                                 "\"ref\": \"https://r\\u00e9f.example/\", \"uid\": \"42\"}");
  // Four members become three entries, since two names differ only in case.
  ASSERT_EQ(args.size(), 3u);
  // Byte order puts "DOWNLOAD_LINK" first; the later "download_link" replaces its value.
  EXPECT_EQ(args.begin()->first, L"DOWNLOAD_LINK");
  EXPECT_EQ(args[L"Download_Link"], L"dl.example/");
  EXPECT_EQ(args[L"REF"], L"https://r\u00e9f.example/");
}

TEST_F(ResourcesFixture, ReadersOfResources) {
  const std::wstring program = L"C:\\Build\\configured.exe";
  winsim::filesystem::create_directories(L"C:\\Build");
  // Id 10007 is present but empty and 12345 is absent; both must read as an empty string below.
  MakeProgram(program, {{L"SETTINGS", 10005, 1024, "{\"carried\":1}"},
                        {L"SETTINGS", 10008, 1024, "{\"map\":1}"},
                        {L"SETTINGS", 10007, 1024, ""},
                        {L"DOWNLOAD", 10000, 1033, "{\"partner\": \"acme\"}"}});
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_TRUE(module);
  EXPECT_EQ(LoadSettingsResource(module), "{\"carried\":1}");
  EXPECT_EQ(LoadFeatureMapResource(module), "{\"map\":1}");
  EXPECT_EQ(LoadResourceText(module, 10007, L"settings"), "");  // empty
  EXPECT_EQ(LoadResourceText(module, 12345, L"settings"), "");  // missing
  DownloadArguments args = GetDownloadArguments(module);
  EXPECT_EQ(args[L"Partner"], L"acme");
  FreeLibrary(module);

  // The test program carries no DOWNLOAD resource: an empty map and only the Debug line.
  std::string before = LogText();
  EXPECT_TRUE(GetDownloadArguments(GetModuleHandleW(nullptr)).empty());
  std::string added = LogText().substr(before.size());
  EXPECT_NE(added.find("reading current downloader params ..."), std::string::npos);
  // Exactly one new line proves that a missing DOWNLOAD resource is not logged as a failure.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);

  EXPECT_EQ(GetInstallerVersion(), L"14.0.355.3101");
}

TEST_F(ResourcesFixture, InjectReplacesItsTwoResourcesAndKeepsTheRest) {
  const std::wstring program = L"C:\\Build\\copy.exe";
  winsim::filesystem::create_directories(L"C:\\Build");
  MakeProgram(program, {{L"SETTINGS", 10005, 1024, "{\"carried\":1}"},
                        {L"DOWNLOAD", 10000, 1033, "{\"partner\": \"old\"}"},
                        {L"UI-DATA", 1, 1024, "pages"}});
  // Both documents are written under language 1033. The old download resource has that language
  // and is replaced, while the settings of language 1024 stay beside the injected ones, so id
  // 10005 then exists twice.
  ASSERT_TRUE(Inject(program.c_str(), "{\"partner\": \"new\"}", "{\"injected\":1}"));
  EXPECT_EQ(ResourceOf(program, L"DOWNLOAD", 10000, 1033), "{\"partner\": \"new\"}");
  EXPECT_EQ(ResourceOf(program, L"SETTINGS", 10005, 1024), "{\"carried\":1}");
  EXPECT_EQ(ResourceOf(program, L"SETTINGS", 10005, 1033), "{\"injected\":1}");
  EXPECT_EQ(ResourceOf(program, L"UI-DATA", 1, 1024), "pages");
  // The configured copy reads the injected document, on this German machine too.
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  // With both languages present, the reader has to pick 1033 over 1024.
  EXPECT_EQ(LoadSettingsResource(module), "{\"injected\":1}");
  FreeLibrary(module);

  EXPECT_FALSE(Inject(L"C:\\Build\\missing.exe", "{}", "{}"));
  // 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_NE(LogText().find("Failed to BeginUpdateResource C:\\Build\\missing.exe LastError: 2"), std::string::npos);
}

TEST_F(ResourcesFixture, GetFileFromResourceWritesTheCarriedModule) {
  const std::wstring target = L"C:\\Users\\User\\AppData\\Local\\Temp\\offer\\sdk\\RevorSDK.dll";
  std::ofstream(winsim::HostPath(L"C:\\Users\\User\\AppData\\Local\\Temp\\seed").value()) << "x";
  // The test does not make the offer\sdk folders, so the extraction has to create them.
  EXPECT_TRUE(GetFileFromResource(L"DLL", target));
  EXPECT_EQ(ReadWindowsFile(target), "PARTNER-SDK-BYTES");
  // The 100 bytes are longer than the 17-byte module, so a write that did not truncate the file
  // would leave a tail of z. The second call also names the resource in lower case.
  std::ofstream(winsim::HostPath(target).value(), std::ios::binary) << std::string(100, 'z');
  EXPECT_TRUE(GetFileFromResource(L"dll", target));
  EXPECT_EQ(ReadWindowsFile(target), "PARTNER-SDK-BYTES");  // overwritten, not appended

  EXPECT_FALSE(GetFileFromResource(L"NOSUCH", L"C:\\Other\\x.dll"));
  // A missing resource must be noticed before any folder is made for the target.
  EXPECT_FALSE(winsim::filesystem::exists(L"C:\\Other"));
}

// A write that fails half-way is no extraction: false, an Error record and no file left.
// The full disk is a character device like the host's /dev/full, made inside the machine.
TEST_F(ResourcesFixture, AFailedWriteIsReported) {
  winsim::filesystem::create_directories(L"C:\\Full");
  std::string device = winsim::HostPath(L"C:\\Full\\sdk.dll").value();
  // Where the host does not allow such a device, the test is skipped rather than failed.
  if (!winsim::testing::MakeFullDevice(device)) GTEST_SKIP() << "cannot make a device here";
  EXPECT_FALSE(GetFileFromResource(L"DLL", L"C:\\Full\\sdk.dll"));
  // 112 is ERROR_DISK_FULL.
  EXPECT_NE(LogText().find("Failed to write C:\\Full\\sdk.dll, LastError: 112"), std::string::npos) << LogText();
  EXPECT_FALSE(winsim::filesystem::exists(L"C:\\Full\\sdk.dll"));
}

}  // namespace
