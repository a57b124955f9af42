// The module steps of a change of the installation, in their own bodies: the download of a
// module's package from the fake download server, its installation by Windows Installer of the
// machine, the page's stop against a download that starts while it stops, and the repair's
// check of the modules' versions.
#include "InstallerFolders.h"
#include "Log.h"
#include "ModifyProgressPresenter.h"
#include "ModuleFlagHelpers.h"
#include "MsiError.h"
#include "MsiInstaller.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "RepairProgressPresenter.h"
#include "fresh_machine.h"
#include "module_server_support.h"
#include "msi_fixtures.h"
#include "options_stub.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace VeldInstaller;
using namespace module_server;
using namespace std::chrono_literals;

namespace {

const std::string kEdit = "tarn-desktop14-edit-module-14.0.355.3101-x64.msi";
const std::string kOldEdit = "tarn-desktop14-edit-module-14.0.300.1-x64.msi";
const std::string kMain = "tarn-desktop14-startup-14.0.355.3101-x64.msi";

class FakeOptions : public options_test::OptionsStub {
 public:
  uint32_t installed = 0;
  bool newer = true;
  std::map<std::wstring, std::wstring> errors;
  uint32_t GetInstalledModules() override { return installed; }
  void SetModuleError(const std::wstring& name, const std::wstring& text) override { errors[name] = text; }
  bool IsPackageNewer(const std::wstring&) override { return newer; }
  std::shared_ptr<http::Settings> CreateHttpSettings() override {
    return std::make_shared<TestSettings>("module steps test");
  }
};

// The real steps; what Windows Installer is told, and a stop that holds where a test says.
class StepsPresenter : public ModifyProgressPresenter {
 public:
  std::vector<std::string> events;
  std::function<void()> onCancelInstallation;

 protected:
  void InstallPackage(const std::wstring& packagePath, const PropertyMap& properties, bool restartManager) override {
    events.push_back("install " + winsim::filesystem::path(packagePath).filename().string());
    ModifyProgressPresenter::InstallPackage(packagePath, properties, restartManager);
  }
  void RemoveInstalledProduct(uint32_t bit, const std::wstring& removalProperties) override {
    events.push_back("remove " + std::to_string(bit));
    ModifyProgressPresenter::RemoveInstalledProduct(bit, removalProperties);
  }
  void CancelInstallation() override {
    if (onCancelInstallation) onCancelInstallation();
    ModifyProgressPresenter::CancelInstallation();
  }
};

// The page, told of the transfer's progress.
class ProgressPage : public IModifyProgressView {
 public:
  void Stop() override {}
  void SetInstallingText(const std::wstring&) override {}
  void ShowPage(const std::string&) override {}
  void SetProgress(int) override { ++reports; }
  std::atomic<int> reports{0};
};

class ModuleStepsTest : public ModuleServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMachine(nlohmann::json{{"ui", {{"messageBox", {{"answer", IDOK}}}}}}));
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
    options = std::make_shared<FakeOptions>();
    Options::OptionsImpl::SetInstance(options);
  }

  static void Serve(const std::string& module, const std::string& file, nlohmann::json extra = {}) {
    Services().Script({{"path", ModulePath(module)}, {"redirect", "https://127.0.0.1:{https}/" + file}});
    nlohmann::json entry = {{"path", "/" + file}};
    entry.update(extra);
    if (!extra.empty()) Services().Script(entry);
  }
  static size_t Transfers(const std::string& file) {
    size_t n = 0;
    for (const auto& r : Services().RequestsTo("/" + file))
      if (r.value("method", "") == "GET") ++n;
    return n;
  }
  static std::wstring Target(const std::string& file) { return GetCommonFilesDir() + L"\\" + winsim::FromUtf8(file); }
  static std::wstring Recorded(const std::wstring& module) {
    std::wstring value;
    RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), module, value);
    return value;
  }
  static void InstallFixture(const std::string& fixture) {
    const std::wstring path = L"C:\\Fixtures\\" + winsim::FromUtf8(fixture);
    winsim::testing::PlaceFixture(fixture, path);
    MsiInstaller msi([](int32_t) {});
    ASSERT_TRUE(msi.Install(winsim::ToUtf8(path), {}, false)) << fixture;
  }
  static bool EditInstalled(const std::string& version) {
    const std::wstring code = GetModuleUpgradeCodeA(2);
    return IsProductInstalled(code) && MsiProduct(code, false).GetVersion() == winsim::FromUtf8(version);
  }

  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<FakeOptions> options;
};

// What the download makes of the package it finds at its target and of the server's answers.
TEST_F(ModuleStepsTest, TheDownloadKeepsOnlyATrustedPackageAndReportsTheServersFailures) {
  struct Row {
    const char* name;
    const char* atTarget;  // fixture placed at the target first, or nullptr
    nlohmann::json serve;  // the script of the package's own path; null: not served at all
    InstallerExitCode result;
    size_t transfers;
    const wchar_t* error;  // a text for the edit module's error, or nullptr for none
  };
  const Row rows[] = {
      {"nothing at the target: fetched", nullptr, nlohmann::json::object(), Success, 1, nullptr},
      {"a trusted package at the target: kept", "tarn-desktop14-edit-module-14.0.355.3101-x64.msi",
       nlohmann::json::object(), Success, 0, nullptr},
      {"an unsigned file at the target: fetched again", "unsigned-1.0-x86.msi", nlohmann::json::object(), Success, 1,
       nullptr},
      {"the module's link answers 404", nullptr, nullptr, DownloadModuleFail, 0, L"any"},
      {"the package is unsigned: refused", nullptr, nlohmann::json{{"file", "unsigned-1.0-x86.msi"}}, ModuleBadSign, 1,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Services().Reset();
    options->errors.clear();
    RegistryWrapper::DeleteKey(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), L"edit");
    std::error_code ec;
    winsim::filesystem::remove(winsim::filesystem::path(Target(kEdit)), ec);
    if (row.atTarget) winsim::testing::PlaceFixture(row.atTarget, Target(kEdit));
    if (row.serve.is_null())
      Services().Script({{"path", ModulePath("edit")}, {"status", 404}});
    else
      Services().Script({{"path", ModulePath("edit")}, {"redirect", "https://127.0.0.1:{https}/" + kEdit}});
    if (row.serve.contains("file"))
      Services().Script({{"path", "/" + kEdit}, {"file", row.serve["file"]}});
    StepsPresenter presenter;
    std::wstring path;
    EXPECT_EQ(presenter.Download(2, path, L"", true), row.result);
    EXPECT_EQ(Transfers(kEdit), row.transfers);
    if (row.result == Success) {
      EXPECT_EQ(path, Target(kEdit));
      EXPECT_EQ(Recorded(L"edit"), Target(kEdit));
    } else {
      EXPECT_EQ(path, L"");
      EXPECT_EQ(Recorded(L"edit"), L"");
    }
    if (row.error) {
      EXPECT_FALSE(options->errors[L"edit"].empty());
    } else {
      EXPECT_EQ(options->errors.count(L"edit"), 0u);
    }
  }
}

// A package for a module that stays as it is installed is not recorded as the module's.
TEST_F(ModuleStepsTest, ADownloadThatIsNotToBeRecordedLeavesTheModulesPackageAlone) {
  Services().Script({{"path", ModulePath("edit")}, {"redirect", "https://127.0.0.1:{https}/" + kEdit}});
  StepsPresenter presenter;
  std::wstring path;
  EXPECT_EQ(presenter.Download(2, path, L"", false), Success);
  EXPECT_EQ(path, Target(kEdit));
  EXPECT_EQ(Recorded(L"edit"), L"");
}

// A cancel during the transfer ends the download: the package that was there before is not
// handed on in its place.
TEST_F(ModuleStepsTest, ACancelDuringTheTransferIsNotAnsweredWithAnotherPackage) {
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", Target(kEdit));
  Services().Script({{"path", ModulePath("edit")}, {"redirect", "https://127.0.0.1:{https}/" + kEdit}});
  Services().Script({{"path", "/" + kEdit}, {"file", kEdit}, {"rate", 5000}});
  StepsPresenter presenter;
  ProgressPage page;
  presenter.SetPageView(&page);
  std::wstring path;
  InstallerExitCode result = Unknown;
  std::thread download([&] { result = presenter.Download(2, path, L"", true); });
  for (int i = 0; i < 1000 && page.reports < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(page.reports, 2);
  presenter.Stop();
  presenter.SetPageView(nullptr);
  download.join();
  EXPECT_EQ(result, Cancel);
  EXPECT_EQ(path, L"");
  EXPECT_EQ(Recorded(L"edit"), L"");
}

// The page's stop sets its flag before it looks for the downloader: a download that stores its
// downloader just then sees the flag, and nothing is fetched.
TEST_F(ModuleStepsTest, AStopWhileADownloadStartsCancelsThatDownload) {
  Services().Script({{"path", ModulePath("edit")}, {"redirect", "https://127.0.0.1:{https}/" + kEdit}});
  StepsPresenter presenter;
  std::mutex lock;
  std::condition_variable changed;
  bool stopHeld = false, downloadDone = false;
  // The stop holds after it has looked for a downloader, until the download has run.
  presenter.onCancelInstallation = [&] {
    std::unique_lock<std::mutex> guard(lock);
    stopHeld = true;
    changed.notify_all();
    changed.wait_for(guard, 20s, [&] { return downloadDone; });
  };
  std::thread stop([&] { presenter.Stop(); });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return stopHeld; }));
  }
  std::wstring path;
  const InstallerExitCode result = presenter.Download(2, path, L"", true);
  {
    std::lock_guard<std::mutex> guard(lock);
    downloadDone = true;
    changed.notify_all();
  }
  stop.join();
  EXPECT_EQ(result, Cancel);
  EXPECT_EQ(Transfers(kEdit), 0u);
}

// Windows Installer of the machine installs the module; its signature is checked before the
// installed release is removed, and only an installed package is recorded as the module's.
TEST_F(ModuleStepsTest, TheInstallationChecksTheSignatureBeforeItRemovesAndRecordsOnlyWhatItInstalled) {
  struct Row {
    const char* name;
    const char* package;  // fixture, placed under the edit module's package name
    bool newer;
    InstallerExitCode result;
    std::vector<std::string> events;
    const char* editAfter;  // the installed edit release afterwards, or "" for none
    const wchar_t* errorPrefix;
  };
  const Row rows[] = {
      {"a current package replaces the old release", "tarn-desktop14-edit-module-14.0.355.3101-x64.msi", true,
       InstallModuleSuccess, {"remove 2", "install " + kEdit}, "14.0.355.3101", nullptr},
      {"an unsigned package leaves the old release", "unsigned-1.0-x86.msi", true, ModuleBadSign, {}, "14.0.300.1",
       nullptr},
      {"an older package than the application's", "tarn-desktop14-edit-module-14.0.355.3101-x64.msi", false,
       ModuleVersionNotMatch, {}, "14.0.300.1", nullptr},
      {"Windows Installer fails", "fails-1603.msi", true, InstallModuleFail, {"remove 2", "install " + kEdit}, "",
       L"MSI Error 1603: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options->errors.clear();
    options->newer = row.newer;
    RegistryWrapper::DeleteKey(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), L"edit");
    MsiInstaller([](int32_t) {}).UnInstallByUpgradeCode(GetModuleUpgradeCodeA(2), L"");
    InstallFixture(kOldEdit);
    ASSERT_TRUE(EditInstalled("14.0.300.1"));
    winsim::testing::PlaceFixture(row.package, Target(kEdit));
    StepsPresenter presenter;
    EXPECT_EQ(presenter.InstallModule(2, Target(kEdit), L"", L""), row.result);
    EXPECT_EQ(presenter.events, row.events);
    if (*row.editAfter) {
      EXPECT_TRUE(EditInstalled(row.editAfter));
    } else {
      EXPECT_FALSE(IsProductInstalled(GetModuleUpgradeCodeA(2)));
    }
    EXPECT_EQ(Recorded(L"edit"), row.result == InstallModuleSuccess ? Target(kEdit) : L"");
    if (row.errorPrefix) {
      EXPECT_EQ(options->errors[L"edit"].rfind(row.errorPrefix, 0), 0u) << winsim::ToUtf8(options->errors[L"edit"]);
    }
  }
}

// The repair's check removes the optional modules whose release is not the main module's, after
// telling the user, and keeps those that match.
TEST_F(ModuleStepsTest, TheRepairRemovesTheModulesOfAnotherReleaseThanTheMainModule) {
  InstallFixture(kMain);
  options->installed = 1;
  EXPECT_FALSE(CheckModulesConfiguration());
  InstallFixture(kOldEdit);
  options->installed = 1 | 2;
  EXPECT_TRUE(CheckModulesConfiguration());
  EXPECT_FALSE(IsProductInstalled(GetModuleUpgradeCodeA(2)));
  EXPECT_TRUE(IsProductInstalled(GetModuleUpgradeCodeA(1)));
  std::ifstream in(machine->Host(logger->GetCurrentFileName()), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("The installer has detected wrong Edit and related modules. Those modules will be removed."),
            std::string::npos)
      << log;
  InstallFixture(kEdit);
  options->installed = 1 | 2;
  EXPECT_FALSE(CheckModulesConfiguration());
  EXPECT_TRUE(IsProductInstalled(GetModuleUpgradeCodeA(2)));
}

}  // namespace
