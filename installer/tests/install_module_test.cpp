// One module's download and installation by the install presenter, in their own bodies, on a
// machine with Windows Installer and the fake download server: the product's service stopped
// before the main module installs, the application's version after a restart answer, and the
// full log of a package without a release version.
#include "InstallPresenter.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "Service.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"
#include "fresh_machine.h"
#include "module_server_support.h"
#include "msi_fixtures.h"
#include "options_stub.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>
#include <winsim/winsvc.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace VeldInstaller;
using namespace module_server;

namespace {

const wchar_t kCreator[] = L"Tarn PDF Desktop 14 Creator";

class FakeOptions : public options_test::OptionsStub {
 public:
  std::wstring version;
  std::wstring GetPackageVersion() override { return version; }
  void SetPackageVersion(const std::wstring& v) override { version = v; }
  std::shared_ptr<http::Settings> CreateHttpSettings() override {
    return std::make_shared<TestSettings>("install module test");
  }
};

// The presenter of the quiet road: no view, the module installed on the worker's thread.
class QuietPresenter : public InstallPresenter {
 public:
  ~QuietPresenter() override { StopAndWaitAll(); }
};

class InstallModuleTest : public ModuleServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    options = std::make_shared<FakeOptions>();
    Options::OptionsImpl::SetInstance(options);
  }
  void TearDown() override {
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    ModuleServerTest::TearDown();
  }
  void UseLogger(Log::Level::Enum level) {
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", level, 20971520, 50);
    Log::LoggerInstance() = logger;
  }
  std::string LogText() const {
    std::ifstream in(machine->Host(logger->GetCurrentFileName()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The product's service, running.
  static void RunCreatorService() {
    CreateDirectoryW(L"C:\\Program Files\\Tarn", nullptr);
    const std::wstring image = L"C:\\Program Files\\Tarn\\creator.exe";
    const std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_service");
    ASSERT_TRUE(CopyFileW(built.c_str(), image.c_str(), FALSE)) << GetLastError();
    const std::wstring command = L"\"" + image + L"\"";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kCreator).c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START;
    RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegCloseKey(key);
    WindowsSystemWrapers::Service service(kCreator);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.IsRunning());
  }

  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<FakeOptions> options;
};

// The main module's installation stops the product's own service first; a restart answer of
// Windows Installer takes the application's version from the main product now installed.
TEST_F(InstallModuleTest, TheMainModuleStopsTheCreatorServiceAndARestartAnswerTakesTheInstalledVersion) {
  UseLogger(Log::Level::Debug);
  ASSERT_NO_FATAL_FAILURE(RunCreatorService());
  const std::wstring package = GetCommonFilesDir() + L"\\tarn-desktop14-startup-14.0.355.3101-x64.msi";
  winsim::testing::PlaceFixture("main-reboot-14.0.355.3101-x64.msi", package);
  WebDownloader::Instance().SetVersion(L"14.0.1.1");
  {
    QuietPresenter presenter;
    EXPECT_EQ(presenter.InstallModule(1, package), InstallModuleSuccess) << LogText();
  }
  EXPECT_FALSE(WindowsSystemWrapers::Service(kCreator).IsRunning());
  EXPECT_EQ(WebDownloader::Instance().GetVersion(), L"14.0.355.3101");
  EXPECT_NE(LogText().find("After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version =14.0.355.3101 Done!"),
            std::string::npos)
      << LogText();
}

// A package whose name holds no release version is a test build: the run's log turns to Debug.
TEST_F(InstallModuleTest, APackageWithoutAReleaseVersionTurnsTheLogToDebug) {
  UseLogger(Log::Level::Info);
  const std::string served = "not-an-msi.msi";
  Services().Script({{"path", ModulePath("edit")}, {"redirect", "https://127.0.0.1:{https}/" + served}});
  {
    QuietPresenter presenter;
    presenter.PrepareModuleDownloaders();
    // Not installed: the test file is no signed package.
    EXPECT_EQ(presenter.DownloadModuleByIdAndInstall(2, false), InstallModuleFail) << LogText();
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Module edit version is 0.0.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("CheckSignature "), std::string::npos) << log;
}

}  // namespace
