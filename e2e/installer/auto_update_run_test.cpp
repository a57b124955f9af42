// The automatic update of an installed product, in this process, in machines of their own: an
// older release of the main and edit modules is installed first, the newer packages come from
// the fake download server (or from the download folder), and the real downloaders and Windows
// Installer runs bring the modules up to date. A recording main window stands in for the views.
#include "quiet_run.h"
#include "AutoUpdater.h"
#include "IMainFarme.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "RunningAppChecker.h"
#include "ViewHolderImpl.h"
#include "fresh_machine.h"

#include <fake_services.h>

#include <winsim/machine.h>
#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace stdfs = std::filesystem;
using namespace VeldInstaller;
using namespace std::chrono_literals;
using winsim::testing::FreshMachine;

namespace {

const std::string kVersion = "14.0.355.3101";
const std::string kOld = "14.0.300.1";

std::string Package(const std::string& prefix, const std::string& version = kVersion) {
  return prefix + version + "-x64.msi";
}
const std::string kMain = Package("tarn-desktop14-startup-");
const std::string kEdit = Package("tarn-desktop14-edit-module-");
const std::string kOldEdit = Package("tarn-desktop14-edit-module-", kOld);
const std::wstring kAppFolder = L"C:\\Program Files\\Tarn PDF Desktop 14";

std::string Fixture(const std::string& name) { return std::string(WINSIM_FIXTURES_DIR) + "/" + name; }

std::string ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = stdfs::path(winsim::testing::ProcessScratchFolder("auto-update-served"));
    stdfs::create_directories(dir);
    auto place = [&](const std::string& from, const std::string& to) {
      stdfs::copy_file(Fixture(from), dir / to, stdfs::copy_options::overwrite_existing);
    };
    place("main-features-" + kVersion + "-x64.msi", kMain);
    place(kEdit, kEdit);
    place(kOldEdit, kOldEdit);
    return dir.string();
  }();
  return root;
}

e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedRoot();
    return options;
  }());
  return services;
}

using e2e::HostOfUrl;

std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

void ServeModule(const std::string& module, const std::string& file) {
  Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + file}});
}

void ServeSlowly(const std::string& file, uintmax_t seconds) {
  const uintmax_t size = stdfs::file_size(stdfs::path(ServedRoot()) / file);
  Services().Script({{"path", "/" + file}, {"file", file}, {"rate", std::max<uintmax_t>(size / seconds, 1)}});
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class RecordingFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t kind) override {
    std::lock_guard<std::mutex> guard(lock);
    balloons.push_back(kind);
  }
  void CloseBalloon() override {}
  bool IsClosing() const override { return false; }
  void Close() override {}
  void SetCurrentModeLabel(const Action& action) override {
    std::lock_guard<std::mutex> guard(lock);
    actions.push_back(action);
  }
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }
  void Show(bool show) override { shown = show; }

  std::vector<Balloon_t> Balloons() {
    std::lock_guard<std::mutex> guard(lock);
    return balloons;
  }
  bool Has(Balloon_t kind) {
    const auto b = Balloons();
    return std::find(b.begin(), b.end(), kind) != b.end();
  }
  size_t Count(Action::ActionID_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count_if(actions.begin(), actions.end(), [&](const Action& a) { return a.id == id; }));
  }

  std::mutex lock;
  std::vector<Balloon_t> balloons;
  std::vector<Action> actions;
  std::atomic<bool> shown{false};
};

// The run's options, with Windows Installer fault properties added to every installation.
class ScriptedOptions : public Options::OptionsImpl {
 public:
  using OptionsImpl::OptionsImpl;
  PropertyMap BuildMsiProperties(const std::wstring& moduleName, const std::wstring& packagePath) override {
    PropertyMap properties = OptionsImpl::BuildMsiProperties(moduleName, packagePath);
    for (const auto& [name, value] : extra) properties[name] = value;
    return properties;
  }
  std::map<std::wstring, std::wstring> extra;
};

class AutoUpdateRunTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{HostOfUrl(TARN_DOWNLOAD_BASE), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    detail::ResetInstallerFolders();
    GetCommonFilesDir();
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
    ViewHolderImpl::Instance().SetMainFrame(frame);
    // The older release, as an earlier installation left it.
    // No handler of an earlier run answers these installations.
    MsiSetExternalUIW(nullptr, 0, nullptr);
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    for (const std::string& package : {"main-features-" + kOld + "-x64.msi", kOldEdit}) {
      const std::wstring copy = L"C:\\Old\\" + winsim::FromUtf8(package);
      stdfs::create_directories(stdfs::path(machine->Host(copy)).parent_path());
      stdfs::copy_file(Fixture(package), machine->Host(copy), stdfs::copy_options::overwrite_existing);
      ASSERT_EQ(MsiInstallProductW(copy.c_str(), L""), ERROR_SUCCESS) << package;
    }
    ServeModule("main", kMain);
    ServeModule("edit", kEdit);
  }
  void TearDown() override {
    // The check for running applications reads the machine and statics of the program: it
    // ends here, before the machine goes and before the process's exit destroys them.
    ViewHolderImpl::Instance().WaitForBackgroundCheck();
    updater.reset();
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    if (options) options->Cleanup();
    Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    detail::ResetInstallerFolders();
    winsim::SetImageBitness(64);
  }

  // A new machine with the older release, for the next row of a table.
  void Again() {
    TearDown();
    machine.reset();
    frame = std::make_shared<RecordingFrame>();
    SetUp();
  }

  // What the view holder does before the update starts.
  void Prepare() {
    options = std::make_shared<ScriptedOptions>(InstallerSettingsImpl::Instance(),
                                                L"\"C:\\Setup\\TarnPDFDesktop14.exe\" /app-update=1");
    Options::OptionsImpl::SetInstance(options);
    options->SetExtraMode(Options::ExtraMode_t::AutoUpdate);
    options->StartProcessingMSIs();
    ViewHolderImpl::Instance().StartBackgroundCheck();
    updater = std::make_unique<AutoUpdater>();
  }
  bool WaitForRun() {
    return WaitUntil([&] { return !updater->IsWorking(); }, 180s);
  }
  void Run() {
    Prepare();
    updater->DoWork();
    ASSERT_TRUE(WaitForRun()) << LogText();
  }

  std::string Version(const std::string& product) const {
    const std::string products = Tool("products");
    for (std::istringstream lines(products); ;) {
      std::string line;
      if (!std::getline(lines, line)) break;
      if (line.find(product) != std::string::npos) {
        std::istringstream words(line);
        std::string code, version;
        words >> code >> version;
        return version;
      }
    }
    return "";
  }
  std::string LogText() const {
    std::ifstream in(machine->Host(logger->GetCurrentFileName()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static size_t Find(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? text.size() + 1 : at;
  }
  std::wstring RegistryPath(const wchar_t* module) const {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", module, RRF_RT_REG_SZ,
                     nullptr, data, &size) != ERROR_SUCCESS)
      return L"";
    return data;
  }
  // The product's application, running from its folder.
  void StartApplication() {
    std::wstring line = L"\"" + kAppFolder + L"\\tarn.exe\" --stay";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    app = pi.hProcess;
    ASSERT_TRUE(WaitUntil([] { return RunningAppChecker::IsAppRunning(); }, 10s));
  }
  void EndApplication() {
    if (!app) return;
    TerminateProcess(app, 0);
    WaitForSingleObject(app, 10000);
    CloseHandle(app);
    app = nullptr;
  }

  std::unique_ptr<FreshMachine> machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
  std::shared_ptr<ScriptedOptions> options;
  std::unique_ptr<AutoUpdater> updater;
  HANDLE app = nullptr;
};

TEST_F(AutoUpdateRunTest, OutOfDateModulesAreUpdatedTheMainModuleFirst) {
  ASSERT_EQ(Version("Tarn-main"), kOld);
  Run();
  EXPECT_FALSE(updater->IsFailed()) << LogText();
  EXPECT_EQ(Version("Tarn-main"), kVersion) << LogText();
  EXPECT_EQ(Version("Tarn-edit"), kVersion) << LogText();
  const std::string log = LogText();
  EXPECT_LT(Find(log, "Downloading module \"main\""), Find(log, "Downloading module \"edit\""));
  EXPECT_LT(Find(log, "Downloading edit complete."), Find(log, "Install begin: main"));
  EXPECT_LT(Find(log, "Install end: main"), Find(log, "Install begin: edit"));
  EXPECT_NE(log.find("Do auto update, out of date modules flags: 0x00000003, prospectiveAppVersion: " + kVersion),
            std::string::npos)
      << log;
  // Each installed package is recorded where the next run (a repair) finds it.
  EXPECT_EQ(RegistryPath(L"main"), GetCommonFilesDir() + L"\\" + winsim::FromUtf8(kMain));
  EXPECT_EQ(RegistryPath(L"edit"), GetCommonFilesDir() + L"\\" + winsim::FromUtf8(kEdit));
  EXPECT_TRUE(frame->Has(Balloon_t::GoInBackground));
  EXPECT_EQ(frame->Balloons().back(), Balloon_t::Completed);
  EXPECT_EQ(frame->Count(Action::MainInstalled), 1u);
  EXPECT_EQ(frame->Count(Action::EditInstalled), 1u);
  EXPECT_GE(frame->Count(Action::PreparingInstallation), 1u);
  // The scheduled update check is registered again by the main module's update.
  EXPECT_NE(Tool("tasks").find("/check-updates"), std::string::npos);
}

// Packages already in the download folder are taken when they are of the run's version; a
// folder whose newest packages are of another version is passed over and the server asked.
TEST_F(AutoUpdateRunTest, CachedPackagesAreReusedOnlyWhenTheirVersionFits) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cached;  // served file, name in the download folder
    bool fetched;
  };
  const Row rows[] = {
      {"the run's version", {{kMain, kMain}, {kEdit, kEdit}}, false},
      {"an older version", {{kOldEdit, kOldEdit}}, true},
      // The name promises the run's version, the package holds another: fetched again over it.
      {"an older package under the run's names", {{kOldEdit, kMain}, {kOldEdit, kEdit}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Again();
    const std::string folder = machine->Host(GetCommonFilesDir());
    stdfs::create_directories(folder);
    for (const auto& [file, as] : row.cached)
      stdfs::copy_file(stdfs::path(ServedRoot()) / file, stdfs::path(folder) / as);
    Run();
    EXPECT_FALSE(updater->IsFailed()) << LogText();
    const std::string log = LogText();
    for (const char* module : {"main", "edit"})
      EXPECT_EQ(log.find("Downloading module \"" + std::string(module) + "\"") != std::string::npos, row.fetched)
          << module << log;
    EXPECT_EQ(Version("Tarn-main"), kVersion) << LogText();
    EXPECT_EQ(Version("Tarn-edit"), kVersion) << LogText();
  }
}

// A good package of the run's version that the server names and that is already on the disk
// is not fetched again, and it is installed like a downloaded one.
TEST_F(AutoUpdateRunTest, APackageAlreadyOnTheDiskIsTakenAndInstalled) {
  Prepare();
  const std::string folder = machine->Host(GetCommonFilesDir());
  stdfs::create_directories(folder);
  stdfs::copy_file(stdfs::path(ServedRoot()) / kEdit, stdfs::path(folder) / kEdit);
  updater->SetProspectiveVersion(Config::FileVersion(winsim::FromUtf8(kVersion)));
  EXPECT_EQ(updater->DownloadModuleById(2, Action::DownloadingEdit), 0) << LogText();
  EXPECT_NE(LogText().find("Downloading module \"edit\" not required"), std::string::npos) << LogText();
  const std::wstring path = GetCommonFilesDir() + L"\\" + winsim::FromUtf8(kEdit);
  EXPECT_EQ(updater->GetPackageMap(), (std::map<int, std::wstring>{{2, path}}));
  EXPECT_EQ(updater->Install(), 7) << LogText();
  EXPECT_EQ(Version("Tarn-edit"), kVersion);
  EXPECT_EQ(RegistryPath(L"edit"), path);
}

// A main package that fails or ends with Windows Installer's warning installs nothing: the run
// fails with 8 and the module's text, the optional modules are not touched, and every module
// keeps the package of the release that stays as its repair source.
TEST_F(AutoUpdateRunTest, AMainPackageThatFailsOrWarnsLeavesTheInstalledReleaseAndItsSources) {
  struct Row {
    const char* name;
    const wchar_t* property;
    const wchar_t* value;
    const char* logged;
  };
  const Row rows[] = {
      {"it fails", L"WINSIM_RESULT", L"1603", "Failed to install main: "},
      {"it warns", L"WINSIM_MESSAGE", L"warning", "stat Error Result: "},
  };
  const std::wstring oldMain = L"C:\\Old\\main-features-" + winsim::FromUtf8(kOld) + L"-x64.msi";
  const std::wstring oldEdit = L"C:\\Old\\" + winsim::FromUtf8(kOldEdit);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Again();
    // The older release's installation named its packages.
    for (const auto& [module, path] : {std::pair<const wchar_t*, std::wstring>{L"main", oldMain}, {L"edit", oldEdit}})
      ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", module, REG_SZ,
                                path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    Prepare();
    options->extra[row.property] = row.value;
    updater->DoWork();
    ASSERT_TRUE(WaitForRun()) << LogText();
    EXPECT_TRUE(updater->IsFailed());
    const std::string log = LogText();
    EXPECT_NE(log.find("Install modules error. InstallModuleFail"), std::string::npos) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Install begin: edit"), std::string::npos) << log;
    EXPECT_FALSE(Options::OptionsImpl::Instance().GetModuleError(L"main").empty());
    EXPECT_EQ(Version("Tarn-main"), kOld);
    EXPECT_EQ(Version("Tarn-edit"), kOld);
    EXPECT_EQ(RegistryPath(L"main"), oldMain);
    EXPECT_EQ(RegistryPath(L"edit"), oldEdit);
    EXPECT_EQ(frame->Balloons().back(), Balloon_t::AutoUpdate);
  }
}

// A package name without a version reads as 0.0.0.0: refused, and the log keeps every Debug
// record from then on.
TEST_F(AutoUpdateRunTest, APackageNameWithoutAVersionIsRefusedAndTheLogGoesToDebug) {
  stdfs::copy_file(stdfs::path(ServedRoot()) / kEdit, stdfs::path(ServedRoot()) / "tarn-desktop14-edit-module-latest.msi",
                   stdfs::copy_options::overwrite_existing);
  Services().Reset();
  ServeModule("edit", "tarn-desktop14-edit-module-latest.msi");
  logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Info, 20971520, 50);
  Log::LoggerInstance() = logger;
  Prepare();
  updater->SetProspectiveVersion(Config::FileVersion(winsim::FromUtf8(kVersion)));
  EXPECT_EQ(updater->DownloadModuleById(2, Action::DownloadingEdit), 12);
  EXPECT_EQ(logger->GetCurrentLevel(), Log::Level::Debug);
  EXPECT_NE(LogText().find("Module tarn-desktop14-edit-module-latest.msi version is 0.0.0.0"), std::string::npos)
      << LogText();
  EXPECT_EQ(Options::OptionsImpl::Instance().GetModuleError(L"edit"), L"Version doesn't match");
}

// The server names a package of another version than the run's: nothing is installed, and the
// module's error entry says why.
TEST_F(AutoUpdateRunTest, APackageOfAnotherVersionIsRefused) {
  Services().Reset();
  ServeModule("main", kMain);
  ServeModule("edit", kOldEdit);
  Run();
  EXPECT_TRUE(updater->IsFailed());
  EXPECT_NE(LogText().find("Downloading module \"edit\" failed: incorrect versions " + kOld + " VS " + kVersion),
            std::string::npos)
      << LogText();
  EXPECT_EQ(Options::OptionsImpl::Instance().GetModuleError(L"edit"), L"Version doesn't match");
  EXPECT_EQ(Version("Tarn-main"), kOld);
  EXPECT_EQ(frame->Balloons().back(), Balloon_t::AutoUpdate);
}

// A stop ends the run as cancelled wherever it comes: before the downloads, during a transfer
// and during a Windows Installer run; nothing further is installed and no balloon claims an end.
TEST_F(AutoUpdateRunTest, AStopAtEachStageCancelsTheRun) {
  struct Row {
    const char* name;
    std::function<void(AutoUpdateRunTest&)> before;  // before DoWork
    std::function<bool(AutoUpdateRunTest&)> stopWhen;
    const char* logged;
  };
  const Row rows[] = {
      {"before the downloads", [](AutoUpdateRunTest& t) { t.updater->Stop(); }, nullptr,
       "Download modules cancelled."},
      {"during a transfer", [](AutoUpdateRunTest&) { ServeSlowly(kMain, 4); },
       [](AutoUpdateRunTest& t) { return t.frame->Count(Action::DownloadingMain) > 0; },
       "Downloading module main canceled."},
      {"during an installation",
       [](AutoUpdateRunTest& t) { t.options->extra[L"WINSIM_PROGRESS_DELAY_MS"] = L"100"; },
       [](AutoUpdateRunTest& t) { return t.frame->Count(Action::InstallingMain) > 0; }, "Install modules cancelled."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Again();
    Prepare();
    row.before(*this);
    updater->DoWork();
    if (row.stopWhen) {
      ASSERT_TRUE(WaitUntil([&] { return row.stopWhen(*this); }, 60s)) << LogText();
      updater->Stop();
    }
    ASSERT_TRUE(WaitForRun()) << LogText();
    EXPECT_TRUE(updater->IsFailed());
    const std::string log = LogText();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_FALSE(frame->Has(Balloon_t::Completed));
    EXPECT_FALSE(frame->Has(Balloon_t::AutoUpdate));
    EXPECT_EQ(Version("Tarn-edit"), kOld);
    EXPECT_NE(Version("Tarn-main"), kVersion);
  }
}

// A pause holds the installation in progress until it is lifted; the run then completes.
TEST_F(AutoUpdateRunTest, APauseHoldsTheInstallationUntilItIsLifted) {
  options.reset();
  Prepare();
  options->extra[L"WINSIM_PROGRESS_DELAY_MS"] = L"20";
  updater->DoWork();
  ASSERT_TRUE(WaitUntil([&] { return frame->Count(Action::InstallingMain) > 0; }, 60s)) << LogText();
  updater->PauseActive(true);
  std::this_thread::sleep_for(300ms);
  const size_t held = frame->Count(Action::InstallingMain);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(frame->Count(Action::InstallingMain), held);
  EXPECT_TRUE(updater->IsWorking());
  updater->PauseActive(false);
  ASSERT_TRUE(WaitForRun()) << LogText();
  EXPECT_FALSE(updater->IsFailed()) << LogText();
  EXPECT_GT(frame->Count(Action::InstallingMain), held);
  EXPECT_EQ(Version("Tarn-main"), kVersion);
}

// A pause also holds a transfer in progress; lifted, the run completes.
TEST_F(AutoUpdateRunTest, APauseHoldsTheTransferUntilItIsLifted) {
  ServeSlowly(kMain, 3);
  Prepare();
  updater->DoWork();
  ASSERT_TRUE(WaitUntil([&] { return frame->Count(Action::DownloadingMain) > 0; }, 60s)) << LogText();
  updater->PauseActive(true);
  std::this_thread::sleep_for(500ms);
  const size_t held = frame->Count(Action::DownloadingMain);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(frame->Count(Action::DownloadingMain), held);
  EXPECT_EQ(LogText().find("Downloading main complete."), std::string::npos);
  updater->PauseActive(false);
  ASSERT_TRUE(WaitForRun()) << LogText();
  EXPECT_FALSE(updater->IsFailed()) << LogText();
  EXPECT_EQ(Version("Tarn-main"), kVersion);
}

// The product's application holds its files: the update hands over to the page that closes
// it and installs nothing; once the application is closed and the run resumed, the update
// completes without a restart.
TEST_F(AutoUpdateRunTest, ARunningApplicationIsClosedBeforeTheMainModuleIsReplaced) {
  StartApplication();
  Run();
  EXPECT_TRUE(updater->IsWaiting()) << LogText();
  EXPECT_FALSE(updater->IsFailed());
  EXPECT_EQ(ViewHolderImpl::Instance().GetCurrentPage(), "close-applications.htm");
  EXPECT_TRUE(frame->shown.load());
  EXPECT_EQ(Version("Tarn-main"), kOld);
  EXPECT_TRUE(frame->Balloons().empty());

  // The page's continue with its automatic close: the application ends, the check runs
  // again and the update resumes.
  RunningAppChecker::KillTarnApp();
  EndApplication();
  ViewHolderImpl::Instance().StartBackgroundCheck();
  updater->Resume(true);
  ASSERT_TRUE(WaitForRun()) << LogText();
  EXPECT_FALSE(updater->IsFailed()) << LogText();
  EXPECT_FALSE(updater->IsWaiting());
  EXPECT_EQ(Version("Tarn-main"), kVersion);
  EXPECT_EQ(Version("Tarn-edit"), kVersion);
  EXPECT_EQ(LogText().find("ERROR_SUCCESS_REBOOT_REQUIRED"), std::string::npos);
  EXPECT_EQ(frame->Balloons().back(), Balloon_t::Completed);
}

// Windows Installer asks for a restart (3010): the module counts as installed.
TEST_F(AutoUpdateRunTest, ARestartRequiredCountsAsInstalled) {
  Prepare();
  options->extra[L"WINSIM_REBOOT"] = L"1";
  updater->DoWork();
  ASSERT_TRUE(WaitForRun()) << LogText();
  EXPECT_FALSE(updater->IsFailed()) << LogText();
  const std::string log = LogText();
  EXPECT_NE(log.find("After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version =" + kVersion + " Done!"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stat Error Result: MSI Warning 3010: "), std::string::npos);
  EXPECT_EQ(Version("Tarn-main"), kVersion);
  EXPECT_EQ(Version("Tarn-edit"), kVersion);
  // The restart path leaves out the background balloon of a plain success.
  EXPECT_FALSE(frame->Has(Balloon_t::GoInBackground));
  EXPECT_EQ(frame->Balloons().back(), Balloon_t::Completed);
}

}  // namespace
