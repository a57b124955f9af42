// The UI files from the program's resources and from a folder.
#include "ui_test_support.h"

namespace {

using GuiFramework::DllStorage;
using GuiFramework::FileSystemStorage;
using VeldInstaller::CustomDllStorage;

std::string Bytes(const std::shared_ptr<GuiFramework::IStorageItem>& item) {
  if (!item || !item->GetData()) return std::string();
  return std::string(reinterpret_cast<const char*>(item->GetData()), item->GetSize());
}

class StorageTest : public ui_test::UiTest {};

TEST_F(StorageTest, ResourceIdsAreNormalised) {
  CustomDllStorage storage(nullptr);
  std::string page = ui_test::ReadHost(UI_ENGINE_RESOURCES_DIR "/ui/main.htm");
  ASSERT_FALSE(page.empty());
  for (const wchar_t* id : {L"ui/main.htm", L"UI/MAIN.HTM", L"/ui/main.htm", L"ui\\main.htm", L"\\\\ui\\\\main.htm"})
    EXPECT_EQ(Bytes(storage.Load(id)), page) << winsim::ToUtf8(id);
  EXPECT_EQ(Bytes(storage.Load(L"l10n\\_l10n_config.xml")),
            ui_test::ReadHost(UI_ENGINE_RESOURCES_DIR "/l10n/_l10n_config.xml"));
  EXPECT_EQ(Bytes(storage.Load(L"l10n\\de.mo")), ui_test::ReadHost(UI_ENGINE_UI_DATA_DIR "/l10n/de.mo"));
  EXPECT_EQ(storage.Load(L""), nullptr);
}

TEST_F(StorageTest, MissingResourcesGiveEmptyItems) {
  DllStorage storage(nullptr);
  auto item = storage.Load(L"//ui/main.htm");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetSize(), 0u);
  EXPECT_EQ(item->GetData(), nullptr);
  EXPECT_EQ(LogCount("The resource /ui/main.htm UI-DATA was not found"), 1u);

  auto none = storage.Load(L"");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetSize(), 0u);
  EXPECT_EQ(Bytes(storage.Load(L"ui/no-such-page.htm")), "");
}

TEST_F(StorageTest, FolderStorageJoinsOnceAndItemsAreIndependent) {
  winsim::filesystem::create_directories(L"C:\\ui-files\\ui");
  winsim::filesystem::copy_file(ui_test::ZPath(UI_ENGINE_RESOURCES_DIR "/ui/main.htm"), L"C:\\ui-files\\ui\\main.htm");
  std::string page = ui_test::ReadHost(UI_ENGINE_RESOURCES_DIR "/ui/main.htm");
  for (const wchar_t* base : {L"C:\\ui-files", L"C:\\ui-files\\"}) {
    FileSystemStorage storage;
    storage.SetBaseDir(base);
    auto first = storage.Load(L"ui/main.htm");
    auto second = storage.Load(L"ui/main.htm");
    EXPECT_EQ(Bytes(first), page);
    first.reset();
    EXPECT_EQ(Bytes(second), page);
  }
  EXPECT_EQ(LogCount("path = C:\\ui-files\\ui/main.htm"), 4u);  // two loads under each base

  FileSystemStorage storage;
  storage.SetBaseDir(L"C:\\ui-files");
  EXPECT_EQ(storage.Load(L"ui/missing.htm")->GetSize(), 0u);
  EXPECT_EQ(LogCount("error while map file = C:\\ui-files\\ui/missing.htm"), 1u);
}

TEST_F(StorageTest, FolderStorageKeepsIdsInsideItsBase) {
  winsim::filesystem::create_directories(L"C:\\ui-files");
  winsim::filesystem::create_directories(L"C:\\secret");
  { winsim::filesystem::ofstream(winsim::filesystem::path(L"C:\\secret\\key.txt")) << "secret"; }
  FileSystemStorage storage;
  storage.SetBaseDir(L"C:\\ui-files");
  for (const wchar_t* id : {L"C:\\secret\\key.txt", L"\\secret\\key.txt", L"../secret/key.txt", L"ui\\..\\..\\secret\\key.txt",
                            L"D:key.txt"}) {
    EXPECT_EQ(storage.Load(id)->GetSize(), 0u) << winsim::ToUtf8(id);
  }
  EXPECT_EQ(LogCount("file id outside the base dir refused"), 5u);
}

}  // namespace
