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

// Every file the pages, the localiser and the kit ask for is among the program's resources, under
// its upper-case name, with bytes of its kind: fonts and PNG pictures are binary, the rest text.
// The kit runs no page scripts, so the program carries none.
TEST_F(StorageTest, TheProgramCarriesEveryUiFile) {
  const char* const names[] = {
      "L10N/_L10N_CONFIG.XML", "L10N/DE.MO", "L10N/EN.MO", "L10N/ES.MO", "L10N/FR.MO", "L10N/IT.MO", "L10N/JA.MO",
      "L10N/PT.MO", "L10N/RU.MO", "L10N/UK.MO", "UI/CLOSE-APPLICATIONS.HTM", "UI/CRITICAL-ERROR-POPUP.HTM",
      "UI/CUSTOM-SETUP.HTM", "UI/ERROR-DETAILS.HTML", "UI/FREE-DISK-SPACE.HTM", "UI/INTERRUPTED.HTM",
      "UI/LANGUAGE-SELECTION.HTM", "UI/MAIN.HTM", "UI/MODIFING.HTM", "UI/MODYFING-FINISHED.HTM",
      "UI/OPTIONAL-OFFER-CONSENT.HTM", "UI/REVOR-NEXT-OFFER.HTM", "UI/POPUP-AUTO-UPDATE.HTM",
      "UI/POPUP-COMMON-ERROR.HTM", "UI/POPUP-CONTINUE-IN-BACKGROUND.HTM", "UI/POPUP-CONTINUE-INSTALLING.HTM",
      "UI/POPUP-CONTINUE-MODIFYING.HTM", "UI/POPUP-CONTINUE-REMOVING.HTM", "UI/POPUP-CONTINUE-REPAIRING.HTM",
      "UI/POPUP-EXIT-SETUP.HTM", "UI/POPUP-FORCE-CLOSE.HTM", "UI/POPUP-INTERRUPTED.HTM", "UI/POPUP-SILENT.HTM",
      "UI/POPUP-TESTING.HTM", "UI/PROXY.HTM", "UI/REMOVING-FINISHED.HTM", "UI/REMOVING-START.HTM",
      "UI/REMOVING.HTM", "UI/REPAIRING-FINISHED.HTM", "UI/REPAIRING.HTM", "UI/SPLASH.HTM", "UI/UNINSTALL-OFFER.HTM",
      "UI/UNINSTALL-WELCOME.HTM", "UI/WELCOME.HTM", "UI/STYLES/CLOSE.CSS", "UI/STYLES/COMPONENTS.CSS",
      "UI/STYLES/CRITICAL-ERROR-POPUP.CSS", "UI/STYLES/CUSTOM-OPTIONS.CSS", "UI/STYLES/DISK-SPACE.CSS",
      "UI/STYLES/ERROR.CSS", "UI/STYLES/FINISHED.CSS", "UI/STYLES/INTERRUPTED.CSS", "UI/STYLES/LICENSE.CSS",
      "UI/STYLES/LOADER.CSS", "UI/STYLES/MAIN-UNISTALL.CSS", "UI/STYLES/MAIN.CSS", "UI/STYLES/MY-V-SCROLLBAR.CSS",
      "UI/STYLES/OPTIONAL-OFFER-CONSENT.CSS", "UI/STYLES/OVERLAY.CSS", "UI/STYLES/REVOR-NEXT-OFFER.CSS",
      "UI/STYLES/POPUP-ERROR.CSS", "UI/STYLES/POPUP-INSTALL-COMPLETE.CSS", "UI/STYLES/POPUP-SILENT.CSS",
      "UI/STYLES/PROXY.CSS", "UI/STYLES/REPAIRING.CSS", "UI/STYLES/SPLASH.CSS", "UI/STYLES/THEME-COLORS.CSS",
      "UI/STYLES/UNINSTALL-OFFER.CSS", "UI/STYLES/UNINSTALL-WELCOME.CSS", "UI/STYLES/WELCOME.CSS",
      "UI/FONTS/POPPINS-BOLD.TTF",
      "UI/FONTS/POPPINS-MEDIUM.TTF", "UI/FONTS/ROBOTO-BOLD.TTF", "UI/FONTS/ROBOTO-ITALIC.TTF",
      "UI/FONTS/ROBOTO-LIGHT.TTF", "UI/FONTS/ROBOTO-REGULAR.TTF", "UI/IMAGES/ARROW-RED-LEFT.SVG",
      "UI/IMAGES/ARROW-WHITE-LEFT.SVG", "UI/IMAGES/ARROW-WHITE-RIGHT.SVG", "UI/IMAGES/BORDER-GREY.SVG",
      "UI/IMAGES/BROWSE-BTN.SVG", "UI/IMAGES/CHECKBOX-CHECKED.SVG", "UI/IMAGES/CHECKBOX-DEFAULT.SVG",
      "UI/IMAGES/CHECKBOX-MIXED.SVG", "UI/IMAGES/CHROME-LOGO.SVG", "UI/IMAGES/CLOSE.SVG",
      "UI/IMAGES/DISK-USAGE.SVG", "UI/IMAGES/FIREFOX.SVG", "UI/IMAGES/INSTALLER.PNG", "UI/IMAGES/LOADER-220.PNG",
      "UI/IMAGES/LOGO-OLD.SVG", "UI/IMAGES/LOGO.SVG", "UI/IMAGES/MICROSOFT-E.SVG", "UI/IMAGES/MICROSOFT-EDGE.SVG",
      "UI/IMAGES/MICROSOFT-EXPLORER.SVG", "UI/IMAGES/MICROSOFT-OUT.SVG", "UI/IMAGES/MICROSOFT-PAB.SVG",
      "UI/IMAGES/MICROSOFT-PP.SVG", "UI/IMAGES/MICROSOFT-W.SVG", "UI/IMAGES/MODIFY-CHECKED.SVG",
      "UI/IMAGES/MODIFY-NORMAL.SVG", "UI/IMAGES/PROXY.SVG", "UI/IMAGES/REMOVE-CHECKED.SVG",
      "UI/IMAGES/REMOVE-NORMAL.SVG", "UI/IMAGES/REPAIR-CHECKED.SVG", "UI/IMAGES/REPAIR-NORMAL.SVG",
      "UI/IMAGES/TARN.SVG", "UI/IMAGES/TRIANGLE-ROTATE.SVG", "UI/IMAGES/TRIANGLE.SVG",
      "UI/IMAGES/UNINSTALL-OFFER.PNG", "UI/IMAGES/WELCOME-IMG.SVG", "UI/IMAGES/SCROLL-IDENTITY/SB-SCROLL-BACK.PNG",
      "UI/IMAGES/SCROLL-IDENTITY/SB-V-SCROLL-BG-HOVER.PNG", "UI/IMAGES/SCROLL-IDENTITY/SB-V-SCROLL-BG-PRESS.PNG",
      "UI/IMAGES/SCROLL-IDENTITY/SB-V-SCROLL-BG.PNG",
  };
  ASSERT_EQ(sizeof(names) / sizeof(names[0]), 115u);
  CustomDllStorage storage(nullptr);
  for (const char* name : names) {
    const std::string id = name;
    const std::string bytes = Bytes(storage.Load(winsim::FromUtf8(id)));
    ASSERT_FALSE(bytes.empty()) << id;
    const std::string ext = id.substr(id.rfind('.'));
    if (ext == ".TTF") {
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4)) << id;
    } else if (ext == ".PNG") {
      EXPECT_EQ(bytes.substr(1, 3), "PNG") << id;
    } else if (ext == ".SVG") {
      EXPECT_NE(bytes.find("<svg"), std::string::npos) << id;
    } else if (ext == ".CSS") {
      EXPECT_EQ(bytes.find("<"), std::string::npos) << id;
    }
  }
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
