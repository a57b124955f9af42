// The interface language: the user's saved choice, else the language of the user's Windows.
#include "OptionsHelpers.h"
#include "RegistryWrapper.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>

#include <gtest/gtest.h>

using namespace VeldInstaller;

TEST(UiLanguageTest, SavedCodeElseTheUsersWindowsLanguage) {
  struct Case { const wchar_t* saved; uint32_t windows; uint8_t index; };
  const Case cases[] = {{L"ja", 1033, 7}, {L"JA", 1041, 0},  {L"pt", 1033, 4},  {L"nl", 1036, 0},
                        {nullptr, 3084, 1}, {nullptr, 1033, 0}, {nullptr, 2057, 0}, {nullptr, 1122, 1},
                        {nullptr, 8204, 0},  // French sub-language 8 is none of them
                        {nullptr, 0x10407, 0}, {nullptr, 20490, 3}, {nullptr, 2073, 6}, {nullptr, 1058, 8}};
  for (const Case& c : cases) {
    winsim::testing::FreshMachine machine(nlohmann::json{{"locale", {{"user", c.windows}}}});
    if (c.saved) RegistryWrapper::SaveString(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", c.saved);
    EXPECT_EQ(GetUiLanguage(), c.index) << (c.saved ? "saved" : "windows") << " " << c.windows;
  }
  EXPECT_EQ(LanguageCodeToLcid(L"pt"), 2070u);
  EXPECT_EQ(LanguageCodeToLcid(L"nl"), 1033u);
  EXPECT_EQ(LanguageIndexToCode(7), L"jp");
  EXPECT_EQ(LanguageIndexToCode(9), L"en");
  EXPECT_EQ(LanguageIndexToCode(2), L"de");
}

TEST(UiLanguageTest, RemoveFolderRemovesATreeAndLeavesAMissingOneAlone) {
  winsim::testing::FreshMachine machine;
  namespace fs = winsim::filesystem;
  RemoveFolder(L"C:\\Nowhere");
  fs::create_directories(L"C:\\Tree\\a\\b");
  fs::ofstream(L"C:\\Tree\\a\\b\\f.txt") << "x";
  RemoveFolder(L"C:\\Tree");
  EXPECT_FALSE(fs::exists(L"C:\\Tree"));
}

TEST(UiLanguageTest, AZipOpenedForWritingReplacesTheFileWhenClosed) {
  winsim::testing::FreshMachine machine;
  namespace fs = winsim::filesystem;
  fs::create_directories(L"C:\\Logs");
  fs::ofstream(L"C:\\Logs\\run.logs.zip") << "not a zip";
  zip_t* archive = OpenZipForWriting(L"C:\\Logs\\run.logs.zip");
  ASSERT_NE(archive, nullptr);
  const char text[] = "log line";
  zip_source_t* entry = zip_source_buffer(archive, text, sizeof text - 1, 0);
  ASSERT_GE(zip_file_add(archive, "run.log", entry, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(archive), 0);
  fs::ifstream in(L"C:\\Logs\\run.logs.zip", std::ios::binary);
  std::string head(2, '\0');
  in.read(&head[0], 2);
  EXPECT_EQ(head, "PK");
  EXPECT_EQ(OpenZipForWriting(L"\\\\server\\share\\x.zip"), nullptr);
}
