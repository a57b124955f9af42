// The options of a run set up in a machine: install folder, modules, features, the package scan
// and the out-of-date modules against products the engine installed.
#include "options_test_support.h"

#include "MsiPackageQueries.h"
#include "MsiexecOperations.h"
#include "RegistryWrapper.h"

#include <winsim/registry.h>

#include <condition_variable>
#include <mutex>

using namespace VeldInstaller;
using namespace options_test;
using Options::OptionsImpl;

namespace {

const wchar_t kInstallationKey[] = L"Software\\Tarn PDF Desktop 14\\Installation";

std::wstring StoredFolder() {
  std::wstring value;
  RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, kInstallationKey, L"INSTALL_FOLDER", value);
  return value;
}

class OptionsTest : public RunTest {};

class OptionsOn32BitWindowsTest : public RunTest {
 protected:
  OptionsOn32BitWindowsTest() : RunTest(false) {}
};

}  // namespace

TEST_F(OptionsTest, NothingInstalledOn64BitWindowsTakesTheNativeProgramFilesAndTheSettingsChoices) {
  OptionsImpl& o = Start();
  EXPECT_TRUE(Options::optionsInitialized.load());
  EXPECT_EQ(o.GetInstallFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_EQ(StoredFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_EQ(o.GetCommonMsiProperties(),
            (PropertyMap{{L"ARPSYSTEMCOMPONENT", L"1"}, {L"INSTALL_FOLDER", L"C:\\Program Files\\Tarn PDF Desktop 14"}}));
  EXPECT_EQ(o.GetInstalledModulesCached(), 0u);
  EXPECT_EQ(o.GetModulesToInstall(), 7u);  // main, edit, ocr of the shipped settings
  EXPECT_EQ(o.GetAppVersion(), Config::FileVersion());
  EXPECT_TRUE(o.IsPackageNewer(L"C:\\nowhere.msi"));
  // The shipped b2c document with every optional feature on.
  EXPECT_EQ(o.GetMainModuleFeatures(), 0x5C0C0FFu);
  EXPECT_EQ(o.GetAppFlags(), 0x6F6u);
  EXPECT_EQ(o.GetEstimatedSize(), 105);
  EXPECT_FALSE(o.GetRunAppAfterUpdate().has_value());
  // Without the main module the save writes nothing.
  o.Cleanup();
  EXPECT_FALSE(Options::optionsInitialized.load());
  EXPECT_FALSE(winsim::filesystem::exists(kAppConfig));
}

TEST_F(OptionsOn32BitWindowsTest, NothingInstalledOn32BitWindowsTakesProgramFiles) {
  OptionsImpl& o = Start();
  EXPECT_EQ(o.GetInstallFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_EQ(StoredFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_EQ(o.GetMainModuleFeatures(), 0x5C0C0FFu);
}

TEST_F(OptionsTest, RegistrationRunsSetNothingUp) {
  for (const wchar_t* line : {L"/regserver", L"/UnRegServer", L"/call-rescan-plugins"}) {
    OptionsImpl& o = Start(line);
    EXPECT_FALSE(Options::optionsInitialized.load()) << line;
    EXPECT_EQ(o.GetInstallFolder(), L"");
    EXPECT_EQ(o.GetModulesToInstall(), 0u);
    EXPECT_EQ(o.GetEstimatedSize(), 105);
    EXPECT_TRUE(o.WaitForProcessingMSIs());
    EXPECT_EQ(StoredFolder(), L"") << line;
  }
}

TEST_F(OptionsTest, AnInstalledMainModuleKeepsItsStoredFolderAsStored) {
  InstallPackage("tarn-desktop14-startup-14.0.355.3101-x64.msi");
  InstallPackage("tarn-desktop14-ocr-module-14.0.355.3101-x86.msi");
  winsim::filesystem::create_directories(L"C:\\Apps\\X");
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, kInstallationKey, L"INSTALL_FOLDER", L"C:\\Apps\\X\\");
  OptionsImpl& o = Start(L"/localmsipath=C:\\Msi /installlogmode=vx");
  EXPECT_EQ(o.GetInstallFolder(), L"C:\\Apps\\X\\");
  EXPECT_EQ(o.GetCommonMsiProperties().at(L"INSTALL_FOLDER"), L"C:\\Apps\\X\\");
  EXPECT_EQ(StoredFolder(), L"C:\\Apps\\X\\");  // not rewritten
  EXPECT_EQ(o.GetInstalledModulesCached(), 5u);
  EXPECT_EQ(o.GetInstalledModules(), 5u);
  EXPECT_EQ(o.GetModulesToInstall(), 7u);
  EXPECT_EQ(o.GetAppVersion().ToString(), "14.0.355.3101");
  EXPECT_TRUE(o.IsLocalMsiPathSet());
  EXPECT_EQ(o.GetLocalMsiPath(), L"c:\\msi");
  EXPECT_EQ(o.GetInstallLogMode(), L"vx");
  EXPECT_NE(LogText().find("Locall MSI's will be used"), std::string::npos);
  // The older package is older than what is installed.
  winsim::testing::PlaceFixture("tarn-desktop14-startup-14.0.300.1-x64.msi", L"C:\\Downloads\\old.msi");
  EXPECT_FALSE(o.IsPackageNewer(L"C:\\Downloads\\old.msi"));
  EXPECT_TRUE(o.IsPackageNewer(L"C:\\Downloads\\tarn-desktop14-startup-14.0.355.3101-x64.msi"));
}

TEST_F(OptionsTest, AStoredFolderThatIsGoneFallsBackToTheDefaultAndStoresIt) {
  InstallPackage("tarn-desktop14-startup-14.0.355.3101-x64.msi");
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, kInstallationKey, L"INSTALL_FOLDER", L"C:\\Gone\\Away");
  OptionsImpl& o = Start(L"/localmsipath=");
  EXPECT_EQ(o.GetInstallFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_EQ(StoredFolder(), L"C:\\Program Files\\Tarn PDF Desktop 14");
  EXPECT_FALSE(o.IsLocalMsiPathSet());
  EXPECT_EQ(LogText().find("Locall MSI's"), std::string::npos);
}

TEST_F(OptionsTest, OutOfDateModulesAreComparedWithTheRemotePackageAndKept) {
  InstallPackage("tarn-desktop14-startup-14.0.300.1-x64.msi");
  InstallPackage("tarn-desktop14-edit-module-14.0.300.1-x64.msi");
  InstallPackage("tarn-desktop14-ocr-module-14.0.355.3101-x64.msi");
  OptionsImpl& o = Start();
  Config::FileVersion prospective;
  EXPECT_EQ(o.GetOutOfDateModules(15, false, false, &prospective, false), 3u);
  EXPECT_EQ(prospective.ToString(), "14.0.355.3101");
  EXPECT_NE(LogText().find("Remote module: tarn-desktop14-startup-14.0.355.3101-x64.msi"), std::string::npos);
  // Kept: other questions get the first answer until one forces a new one.
  Config::FileVersion untouched;
  EXPECT_EQ(o.GetOutOfDateModules(4, false, false, &untouched, false), 3u);
  EXPECT_EQ(untouched, Config::FileVersion());
  EXPECT_EQ(o.GetOutOfDateModules(2, false, false, nullptr, true), 2u);
  EXPECT_EQ(queries.load(), 1);  // the remote information is fetched once

  // The msiexec road removes what is out of date instead of nothing.
  OptionsImpl::SetInstance(std::shared_ptr<Options::IOptions>(options.get(), [](Options::IOptions*) {}));
  o.GetOutOfDateModules(15, false, false, nullptr, true);
  const auto removed = UninstallOutdatedModules();
  OptionsImpl::SetInstance(nullptr);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].module, 2);
  EXPECT_FALSE(IsProductInstalled(InstallableModules.at(2).upgradeCodeX64));

  // A remote name without a version makes nothing out of date.
  remoteName = "startup.msi";
  EXPECT_EQ(Start().GetOutOfDateModules(15, false, false, nullptr, false), 0u);
}

TEST_F(OptionsTest, AFailedContentQueryAnswersTheErrorBitAndIsAskedAgain) {
  InstallPackage("tarn-desktop14-startup-14.0.300.1-x64.msi");
  std::vector<std::pair<int32_t, std::string>> popups;
  int failures = 1;
  sources.mainPackageInfo = [&]() -> http::ContentInfo {
    if (failures-- > 0) throw http::server_error(404, "Not Found", "https://dl.example/x64/module/startup.msi");
    http::ContentInfo info;
    info.fileName = "tarn-desktop14-startup-14.0.355.3101-x64.msi";
    return info;
  };
  sources.showErrorPopup = [&](int32_t code, const std::string& text) { popups.emplace_back(code, text); };
  OptionsImpl& o = Start();
  EXPECT_EQ(o.GetOutOfDateModules(15, true, false, nullptr, false), 0x80000000u);
  EXPECT_NE(LogText().find("Failed to get out of date modules: Not Found"), std::string::npos);
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].first, 404);
  EXPECT_EQ(o.GetOutOfDateModules(15, true, false, nullptr, false), 1u);
  EXPECT_EQ(popups.size(), 1u);
}

TEST_F(OptionsTest, ThePackageScanRunsOnceInTheBackgroundAndFindsTheMainModuleOlder) {
  InstallPackage("tarn-desktop14-startup-14.0.300.1-x64.msi");
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  sources.mainPackageInfo = [&] {
    ++queries;
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return release; });
    http::ContentInfo info;
    info.fileName = "tarn-desktop14-startup-14.0.355.3101-x64.msi";
    return info;
  };
  OptionsImpl& o = Start();
  EXPECT_EQ(o.GetPackageVersion(), L"");  // set by the scan
  o.StartProcessingMSIs();
  o.StartProcessingMSIs();  // one scan runs already
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_FALSE(o.WaitForProcessingMSIs());
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(o.GetPackageVersion(), L"14.0.355.3101");
  // Once older, no scan starts again, and the answer comes at once.
  o.StartProcessingMSIs();
  EXPECT_FALSE(o.WaitForProcessingMSIs());
  EXPECT_EQ(queries.load(), 1);
}

TEST_F(OptionsTest, APackageScanThatCannotAskTheServerLeavesTheMainModuleUpToDate) {
  InstallPackage("tarn-desktop14-startup-14.0.300.1-x64.msi");
  sources.mainPackageInfo = []() -> http::ContentInfo { throw std::runtime_error("Failed to create http client"); };
  OptionsImpl& o = Start();
  o.StartProcessingMSIs();
  EXPECT_TRUE(o.WaitForProcessingMSIs());
  EXPECT_NE(LogText().find("Failed to detect is main module up to date: Failed to create http client"),
            std::string::npos);
}

TEST_F(OptionsTest, ModulesSizesErrorsAndNamesOfTheRun) {
  OptionsImpl& o = Start();
  struct Case { std::string text; uint32_t mask; };
  for (const Case& c : {Case{"main, ocr", 5}, Case{"Edit,ocr-tess", 10}, Case{"forms", 2}, Case{"create convert", 1},
                        Case{"ocr tess", 4}, Case{"MAIN\tedit", 0}, Case{"main\nedit", 3}, Case{"", 0}})
    EXPECT_EQ(o.ParseModulesList(c.text), c.mask) << c.text;
  EXPECT_EQ(o.FindModuleBit(L"Forms"), 0);
  EXPECT_EQ(o.FindModuleBit(L"forms"), 2);
  EXPECT_EQ(o.FindModuleBit(L"OCR"), 4);
  EXPECT_EQ(o.FindParentModule("convert"), "main");
  EXPECT_EQ(o.FindParentModule("nothing"), "");

  EXPECT_EQ(o.GetModuleSize(L"edit"), -1);
  o.SetModuleSize(L"main", 300);
  o.SetModuleSize(L"ocr", 40);
  EXPECT_EQ(o.GetModulesSize(5), 340);
  EXPECT_EQ(o.GetModulesSize(0), 0);
  o.SetModuleError(L"edit", L"failed");
  o.RemoveModuleError(L"ocr");
  EXPECT_EQ(o.GetModuleError(L"edit"), L"failed");
  EXPECT_EQ(o.GetModuleError(L"main"), L"");
  EXPECT_EQ(o.GetModuleErrorCount(), 1u);
  o.ClearModuleErrors();
  EXPECT_EQ(o.GetModuleErrorCount(), 0u);
  o.SetModulesToInstall(1);
  EXPECT_FALSE(o.HasOptionalModules());
  o.SetModulesToInstall(9);
  EXPECT_TRUE(o.HasOptionalModules());

  EXPECT_EQ(Options::AppFlagDisplayName(0x20), "Run Application");
  EXPECT_EQ(Options::AppFlagDisplayName(0x300), "");
  EXPECT_EQ(Options::ModuleDisplayNames(0xC), (std::vector<std::wstring>{L"OCR Advanced", L"OCR Standard"}));
}
