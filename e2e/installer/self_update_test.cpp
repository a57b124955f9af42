// The installer's self-update through the real executables in machines of their own: the
// update service offers a newer installer (the same program under a higher version), the
// download host serves it, and the chain of processes hands the run over to it.
#include "ComIdentifiers.h"
#include "installer_window.h"
#include "quiet_run.h"
#include "IUpdater.h"
#include "Request_CheckForUpdates.h"
#include "Scheduler.h"
#include "fresh_machine.h"

#include <fake_services.h>

#include <winsim/machine.h>
#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>
#include <winsim/winver.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kSetup = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::wstring kCopy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
const std::wstring kLogDir = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs";
const std::wstring kTempDir = L"C:\\Users\\User\\AppData\\Local\\Temp\\TarnPDFDesktop14";
const std::string kOldVersion = "14.0.355.3101";
const std::string kNewVersion = "14.1.0.0";

std::string ReadHost(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Package(const std::string& prefix) { return prefix + kOldVersion + "-x64.msi"; }

// The served folder: the newer installer as built, the one signed by a stranger, one damaged
// after signing, and the module packages under the names the server gives them.
const std::string& ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = winsim::testing::ProcessScratchFolder("self-update-served");
    const stdfs::path newer = stdfs::path(NEWER_INSTALLERS_DIR) / "newer";
    stdfs::create_directory_symlink(newer, dir / "newer");
    stdfs::create_directory_symlink(stdfs::path(NEWER_INSTALLERS_DIR) / "stranger", dir / "stranger");
    stdfs::create_directories(dir / "damaged");
    std::string bytes = ReadHost(newer / "TarnPDFDesktop14.exe");
    bytes[bytes.size() / 2] ^= 0x5A;
    std::ofstream(dir / "damaged" / "TarnPDFDesktop14.exe", std::ios::binary) << bytes;
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    stdfs::copy_file(fixtures + "/main-features-" + kOldVersion + "-x64.msi", dir / Package("tarn-desktop14-startup-"));
    for (const char* prefix : {"tarn-desktop14-edit-module-", "tarn-desktop14-ocr-module-", "tarn-desktop14-ocr-tess-module-"})
      stdfs::copy_file(fixtures + "/" + Package(prefix), dir / Package(prefix));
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

// The file version of a program in the machine, "" when it has none.
std::string VersionOf(const std::wstring& path) {
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (!size) return "";
  std::vector<unsigned char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))
    return "";
  return std::to_string(fixed->dwFileVersionMS >> 16) + "." + std::to_string(fixed->dwFileVersionMS & 0xFFFF) + "." +
         std::to_string(fixed->dwFileVersionLS >> 16) + "." + std::to_string(fixed->dwFileVersionLS & 0xFFFF);
}

size_t Downloads(const std::string& path) {
  size_t n = 0;
  for (const auto& request : Services().RequestsTo(path)) n += request["method"] == "GET";
  return n;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network",
         {{"hosts",
           {{HostOfUrl(GetUpdateServiceUrl(false)), https}, {HostOfUrl(TARN_DOWNLOAD_BASE), https},
            {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    stdfs::create_directories(stdfs::path(Host(kSetup)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(kSetup));
    stdfs::create_directories(Host(L"C:\\out"));
    const std::wstring level = L"Debug";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  std::string Host(const std::wstring& path) const { return machine->Host(path); }

  void Offer(const std::string& servedPath, const std::string& version = kNewVersion) const {
    Services().Script({{"path", "/api/v1/products/info"},
                       {"update",
                        {{"version", version},
                         {"downloadLink", "https://127.0.0.1:{https}/" + servedPath},
                         {"publishers", nlohmann::json::array()}}}});
  }

  // The machine as an earlier installation left it: the main module, the installer's copy,
  // the uninstall entry's version and the cached packages that each run of the copy scans.
  void InstallProduct() const {
    InstallMainModule();
    Tool("reg add \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14\" /v "
         "DisplayVersion /t REG_SZ /d " + kOldVersion + " /reg:32 /f");
    const stdfs::path folder = stdfs::path(Host(kCopy)).parent_path();
    for (const char* prefix : {"tarn-desktop14-startup-", "tarn-desktop14-edit-module-", "tarn-desktop14-ocr-module-"})
      stdfs::copy_file(stdfs::path(ServedRoot()) / Package(prefix), folder / Package(prefix),
                       stdfs::copy_options::overwrite_existing);
  }

  std::string DisplayVersion() const {
    return Tool("reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14\" "
                "/v DisplayVersion /reg:32");
  }

  // What the update chain left in the user's temporary folder: its files, by path.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(Host(kTempDir), ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) files.push_back(it->path().string());
    return files;
  }

  void InstallMainModule() const {
    const std::wstring package =
        L"Z:" + winsim::FromUtf8(std::string(WINSIM_FIXTURES_DIR) + "/tarn-desktop14-startup-" + kOldVersion + "-x64.msi");
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS);
    // The earlier installation's copy of the installer.
    stdfs::create_directories(stdfs::path(Host(kCopy)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(kCopy));
  }

  long RunCode(const std::wstring& arguments, const std::wstring& program = kSetup) const {
    // The output goes through a file, not a pipe: a later link of the chain that stays (an
    // interactive installer on its first page) inherits it and would hold a pipe open.
    const std::string file = Host(L"C:\\run-code.txt");
    const std::string line = winsim::testing::BinDir() + "/winsim run --code '" +
                             winsim::ToUtf8(L"\"" + program + L"\" " + arguments) + "' >'" + file + "' 2>&1 </dev/null";
    if (std::system(line.c_str()) == -1) ADD_FAILURE() << line;
    std::ifstream in(file);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    try {
      return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    } catch (...) {
      ADD_FAILURE() << "no exit code in: " << out;
      return -1;
    }
  }

  // The log of every run of the machine, by the command line it was started with.
  std::map<std::string, std::string> RunLogs() const {
    std::map<std::string, std::string> logs;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(Host(kLogDir), ec)) {
      if (e.path().extension() != ".txt") continue;
      const std::string text = ReadHost(e.path());
      const size_t cmd = text.find("cmd: ");
      if (cmd == std::string::npos) continue;
      std::string line = text.substr(cmd + 5, text.find('\n', cmd) - cmd - 5);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      logs[line] += text;
    }
    return logs;
  }

  std::string AllLogs() const {
    std::string all;
    for (const auto& [cmd, text] : RunLogs()) all += "==== " + cmd + "\n" + text;
    return all;
  }

  // The log of the one run whose command line holds every part; "" when there is none.
  std::string LogOf(const std::vector<std::string>& parts) const {
    std::string found;
    for (const auto& [cmd, text] : RunLogs()) {
      bool all = true;
      for (const auto& part : parts) all = all && cmd.find(part) != std::string::npos;
      if (all) found += text;
    }
    return found;
  }

  static bool WaitFor(const std::function<bool()>& done, int seconds = 180) { return e2e::WaitUntil(done, seconds); }

  // The run's last record: what it returned, by code and name.
  static std::string Returned(const std::string& log) {
    const size_t at = log.rfind("return ");
    if (at == std::string::npos) return "";
    std::string line = log.substr(at, log.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  bool ClassRegistered() const {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(L"CLSID\\") + INSTALLER_COM_CLSID_TEXT + L"\\LocalServer32";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::unique_ptr<FreshMachine> machine;
};

const char kMutex[] = "TarnPDFDesktop14 Installer Update Mutex";

TEST_F(SelfUpdateTest, TheScheduledCheckHandsTheRunToTheNewInstallerThroughATemporaryCopy) {
  InstallProduct();
  Offer("newer/TarnPDFDesktop14.exe");
  // A document an earlier run could not deliver.
  stdfs::create_directories(Host(kLogDir));
  std::ofstream(Host(kLogDir + L"\\installation-log.json")) << R"([{"setup":{"ver":"5.8","stored":"earlier run"}}])";

  // The first link: the scheduled check finds the newer installer and starts the copy.
  EXPECT_EQ(RunCode(L"/check-updates", kCopy), 0) << AllLogs();
  // It delivers the stored document first, by itself.
  const auto uploads = Services().RequestsTo("/api/v1/setup/log");
  ASSERT_FALSE(uploads.empty());
  EXPECT_NE(uploads[0]["body"].get<std::string>().find("earlier run"), std::string::npos) << uploads[0].dump();
  EXPECT_EQ(uploads[0]["body"].get<std::string>().find("update installer start"), std::string::npos);
  const std::string first = LogOf({"/check-updates"});
  EXPECT_NE(first.find(std::string("Acquired ") + kMutex), std::string::npos) << first;
  EXPECT_NE(first.find(std::string("Released ") + kMutex), std::string::npos) << first;
  EXPECT_NE(first.find("/update=start /installer-update"), std::string::npos) << first;

  // The second link, the copy in the temporary folder, and the third, the new installer,
  // which ends by removing the temporary folders once it is gone.
  auto finished = [&] {
    return !Returned(LogOf({"/update=finish"})).empty() && !stdfs::exists(Host(kTempDir)) &&
           LogOf({"/CleanupTempFolder"}).find("temp folder \"C:\\Users\\User\\AppData\\Local\\Temp\\Tarn PDF") !=
               std::string::npos;
  };
  ASSERT_TRUE(WaitFor(finished)) << AllLogs();

  const std::string copy = LogOf({"/update=start"});
  EXPECT_NE(copy.find("cmd: " + winsim::ToUtf8(kTempDir) + "\\" + kOldVersion + "\\"), std::string::npos) << copy;
  EXPECT_NE(copy.find(std::string("Acquired ") + kMutex), std::string::npos) << copy;
  EXPECT_NE(copy.find("Check new installer signature - OK"), std::string::npos) << copy;
  EXPECT_NE(copy.find(std::string("Released ") + kMutex), std::string::npos) << copy;
  EXPECT_EQ(Returned(copy), "return 0 (Success)") << copy;

  const std::string last = LogOf({"/update=finish /second-instance /installer-update"});
  EXPECT_NE(last.find("installer, version " + kNewVersion), std::string::npos) << last;
  EXPECT_NE(last.find("cmd: " + winsim::ToUtf8(kTempDir) + "\\" + kNewVersion + "\\"), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("Acquired ") + kMutex), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("Released ") + kMutex), std::string::npos) << last;
  EXPECT_NE(last.find("Add task check-updates to scheduler ..."), std::string::npos) << last;
  EXPECT_EQ(Returned(last), "return 0 (Success)") << last;

  // The machine is on the new version: its installed copy is the new installer, and the task
  // starts that copy.
  EXPECT_EQ(VersionOf(kCopy), kNewVersion);
  EXPECT_NE(Tool("tasks").find("Action: " + winsim::ToUtf8(kCopy) + " /check-updates"), std::string::npos);
  // Programs and Features and the task name the version that is there now.
  EXPECT_NE(DisplayVersion().find(kNewVersion), std::string::npos) << DisplayVersion();
  EXPECT_NE(Tool("tasks").find("Version: " + kNewVersion), std::string::npos) << Tool("tasks");
  EXPECT_EQ(Downloads("/newer/TarnPDFDesktop14.exe"), 1u);
  // Every run let the mutex go: a new one takes it.
  EXPECT_TRUE(VeldInstaller::TryRunUpdate());
  VeldInstaller::ReleaseUpdateMutex();
}

// The process whose command line holds the part and whose main window the channel lists; 0
// when there is none.
int MainWindowPid(const std::string& part) {
  for (const auto& process : e2e::InstallerWindow::Processes()) {
    const int pid = process.value("pid", 0);
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(part) == std::string::npos) continue;
    for (const auto& w : process.value("windows", nlohmann::json::array()))
      if (w.value("page", "").find("ui/main.htm") != std::string::npos) return pid;
  }
  return 0;
}

// The main window of the process whose command line holds the part, as the channel lists it;
// null when there is none.
nlohmann::json MainWindowOf(const std::string& part) {
  for (const auto& process : e2e::InstallerWindow::Processes()) {
    std::ifstream in("/proc/" + std::to_string(process.value("pid", 0)) + "/cmdline");
    const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(part) == std::string::npos) continue;
    for (const auto& w : process.value("windows", nlohmann::json::array()))
      if (w.value("page", "").find("ui/main.htm") != std::string::npos) return w;
  }
  return nullptr;
}

TEST_F(SelfUpdateTest, ARunWithoutSwitchesHandsOverOnStartUpAndCarriesNoSwitches) {
  Offer("newer/TarnPDFDesktop14.exe");
  // The newer installer comes slowly enough for the copy's page to be seen.
  const uintmax_t size = stdfs::file_size(stdfs::path(ServedRoot()) / "newer" / "TarnPDFDesktop14.exe");
  Services().Script({{"path", "/newer/TarnPDFDesktop14.exe"},
                     {"file", "newer/TarnPDFDesktop14.exe"},
                     {"rate", std::max<uintmax_t>(size / 4, 1)}});
  EXPECT_EQ(RunCode(L""), 0) << AllLogs();

  // The copy shows the page of the download in its main window while it fetches the installer:
  // the logo over a moving bar, with no status and no cancel button.
  nlohmann::json copyWindow;
  ASSERT_TRUE(WaitFor([&] {
    copyWindow = MainWindowOf("/update=start");
    if (copyWindow.is_null() || !copyWindow.value("visible", false)) return false;
    return !e2e::InstallerWindow::VisibleElement("frame[src='splash.htm']", copyWindow.value("hwnd", 0ull)).empty();
  }, 60)) << Tool("ui list") << AllLogs();
  const uint64_t hwnd = copyWindow.value("hwnd", 0ull);
  e2e::InstallerWindow::Picture(hwnd, "splash-en");
  const std::string png = std::string(INTERACTIVE_PNG_DIR) + "/splash-en.png";
  EXPECT_GT(stdfs::exists(png) ? stdfs::file_size(png) : 0u, 0u);
  for (const char* selector : {"img.splash-logo", "progress#progress"})
    EXPECT_FALSE(e2e::InstallerWindow::VisibleElement(selector, hwnd).empty()) << selector;
  for (const char* selector : {"#status", "#cancel"})
    EXPECT_TRUE(e2e::InstallerWindow::VisibleElement(selector, hwnd).empty()) << selector;
  // The new installer of an interactive start shows its first page and waits for its user:
  // the test ends it there.
  ASSERT_TRUE(WaitFor([&] { return LogOf({"/update=finish"}).find("Show View welcome.htm") != std::string::npos; }))
      << AllLogs();
  // The process whose main window shows the first page, not the copy that handed over.
  const int last = MainWindowPid("/update=finish");
  ASSERT_GT(last, 0) << Tool("ui list");
  kill(static_cast<pid_t>(last), SIGKILL);
  std::string copyCmd, lastCmd;
  for (const auto& [cmd, text] : RunLogs()) {
    if (cmd.find("/update=start") != std::string::npos) copyCmd = cmd;
    if (cmd.find("/update=finish") != std::string::npos) lastCmd = cmd;
  }
  const std::string copyTail = "\\TarnPDFDesktop14.exe /update=start";
  const std::string lastTail = "\\TarnPDFDesktop14.exe /update=finish /second-instance";
  EXPECT_EQ(copyCmd.substr(copyCmd.size() - std::min(copyCmd.size(), copyTail.size())), copyTail);
  EXPECT_EQ(lastCmd.substr(lastCmd.size() - std::min(lastCmd.size(), lastTail.size())), lastTail);
  // The copy ends on its own once it has handed over.
  EXPECT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=start"})).empty(); })) << AllLogs();
  EXPECT_EQ(Returned(LogOf({"/update=start"})), "return 0 (Success)");
  EXPECT_NE(LogOf({"/update=finish"}).find("installer, version " + kNewVersion), std::string::npos);
}

TEST_F(SelfUpdateTest, TheQuietRunStartsTheNewInstallerWhichInstalls) {
  Offer("newer/TarnPDFDesktop14.exe");
  for (const auto& [module, prefix] : std::map<std::string, std::string>{{"main", "tarn-desktop14-startup-"},
                                                                          {"edit", "tarn-desktop14-edit-module-"},
                                                                          {"ocr", "tarn-desktop14-ocr-module-"}})
    Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + Package(prefix)}});

  EXPECT_EQ(RunCode(L"/quiet /log=C:\\out\\q.log"), 15) << AllLogs();
  ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=finish"})).empty(); })) << AllLogs();
  const std::string last = LogOf({"/update=finish"});
  // Every switch of the silent run, then the finish.
  EXPECT_NE(last.find("/quiet /log=C:\\out\\q.log /update=finish"), std::string::npos) << last;
  EXPECT_NE(last.find("installer, version " + kNewVersion), std::string::npos) << last;
  EXPECT_EQ(Returned(last), "return 0 (Success)") << last;
  EXPECT_NE(Tool("products").find("Tarn-main"), std::string::npos) << AllLogs();
  EXPECT_NE(Tool("reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14\" "
                 "/v DisplayVersion /reg:32")
                .find(kNewVersion),
            std::string::npos);
  // The answer went on through the cache, which the new installer read and removed.
  EXPECT_FALSE(stdfs::exists(Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\updates-info.json")));
  EXPECT_EQ(Downloads("/newer/TarnPDFDesktop14.exe"), 1u);
}

TEST_F(SelfUpdateTest, ANewInstallerThatIsDamagedOrSignedByAStrangerIsRefusedAndNothingChanges) {
  struct Row {
    const char* served;
    const wchar_t* arguments;
    long firstCode;
  } rows[] = {
      {"stranger/TarnPDFDesktop14.exe", L"/check-updates", 0},
      {"damaged/TarnPDFDesktop14.exe", L"/check-updates", 0},
      {"stranger/TarnPDFDesktop14.exe", L"/quiet", 1},
      {"damaged/TarnPDFDesktop14.exe", L"/quiet", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.served) + " " + winsim::ToUtf8(row.arguments));
    machine.reset();
    SetUp();
    // The chain's last link would put itself in place of the installed copy; the quiet one
    // would install.
    const bool chain = row.firstCode == 0;
    if (chain) InstallMainModule();
    const std::string before = ReadHost(Host(kCopy));
    Offer(row.served);
    EXPECT_EQ(RunCode(row.arguments), row.firstCode) << AllLogs();
    if (chain) {
      ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=start"})).empty(); })) << AllLogs();
      const std::string copy = LogOf({"/update=start"});
      EXPECT_NE(copy.find("Installer signature is invalid."), std::string::npos) << copy;
      EXPECT_EQ(Returned(copy), "return 17 (UpdateInstallerFail)") << copy;
      EXPECT_NE(copy.find(std::string("Released ") + kMutex), std::string::npos) << copy;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(LogOf({"/update=finish"}), "") << AllLogs();
    EXPECT_EQ(ReadHost(Host(kCopy)), before);
    if (!chain) {
      EXPECT_EQ(Tool("products").find("Tarn-"), std::string::npos);
    }
    EXPECT_EQ(Tool("tasks").find("Installer updater"), std::string::npos);
    EXPECT_TRUE(VeldInstaller::TryRunUpdate());
    VeldInstaller::ReleaseUpdateMutex();
  }
}

TEST_F(SelfUpdateTest, AnUpdateUnderWayElsewhereEndsTheCheckWith18) {
  Offer("newer/TarnPDFDesktop14.exe");
  ASSERT_TRUE(VeldInstaller::TryRunUpdate());
  EXPECT_EQ(RunCode(L"/check-updates"), 18) << AllLogs();
  EXPECT_NE(LogOf({"/check-updates"}).find(std::string("Acquire ") + kMutex + " failed, ERROR_ALREADY_EXISTS"),
            std::string::npos)
      << AllLogs();
  VeldInstaller::ReleaseUpdateMutex();
  EXPECT_EQ(Downloads("/newer/TarnPDFDesktop14.exe"), 0u);
}


// Another program of the user replaces the fresh copy in the temporary folder at once (the
// machine's file layer plays it): the copy is not started, nor anything in its place.
TEST_F(SelfUpdateTest, ACopyReplacedBeforeItStartsIsNotStarted) {
  InstallProduct();
  const std::wstring payload = L"C:\\payload\\TarnPDFDesktop14.exe";
  stdfs::create_directories(stdfs::path(Host(payload)).parent_path());
  stdfs::copy_file(stdfs::path(ServedRoot()) / "stranger" / "TarnPDFDesktop14.exe", Host(payload));
  nlohmann::json facts = winsim::MachineFacts();
  facts["faults"]["copy_replaced"] = {{"target_contains", winsim::ToUtf8(kTempDir) + "\\" + kOldVersion + "\\"},
                                      {"with", winsim::ToUtf8(payload)}};
  winsim::WriteMachineFacts(facts);
  Offer("newer/TarnPDFDesktop14.exe");

  EXPECT_EQ(RunCode(L"/check-updates", kCopy), 17) << AllLogs();
  const std::string first = LogOf({"/check-updates"});
  EXPECT_NE(first.find("is not this installer's own copy; it is not started"), std::string::npos) << first;
  EXPECT_NE(first.find("Cannot start update process"), std::string::npos) << first;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(LogOf({"/update=start"}), "") << AllLogs();
  EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
  EXPECT_EQ(Downloads("/newer/TarnPDFDesktop14.exe"), 0u);
}

// On an installed machine the copy scans the cached packages while it fetches the newer
// installer; a download done before the scan is must not keep the new installer from starting.
TEST_F(SelfUpdateTest, AFastNewerInstallerTakesTheUsersModifyOnAnInstalledMachine) {
  InstallProduct();
  // The installation's task, which names the installed copy's version.
  ASSERT_TRUE(VeldInstaller::AddTask());
  ASSERT_NE(Tool("tasks").find("Version: " + kOldVersion), std::string::npos) << Tool("tasks");
  Offer("newer/TarnPDFDesktop14.exe");
  EXPECT_EQ(RunCode(L"/modify", kCopy), 0) << AllLogs();
  ASSERT_TRUE(WaitFor([&] {
    return LogOf({"/update=finish /second-instance /modify"}).find("Show View custom-setup.htm") != std::string::npos;
  })) << AllLogs();
  const std::string last = LogOf({"/update=finish /second-instance /modify"});
  EXPECT_NE(last.find("installer, version " + kNewVersion), std::string::npos) << last;
  const std::string copy = LogOf({"/update=start"});
  EXPECT_EQ(copy.find("Cannot finish update process"), std::string::npos) << copy;
  // The new installer is the installed copy now, and the task that starts it says so.
  EXPECT_EQ(VersionOf(kCopy), kNewVersion);
  EXPECT_NE(Tool("tasks").find("Version: " + kNewVersion), std::string::npos) << Tool("tasks");
  const int pid = MainWindowPid("/update=finish");
  ASSERT_GT(pid, 0) << Tool("ui list");
  kill(static_cast<pid_t>(pid), SIGKILL);
}

// A newer installer that is refused leaves the user's own request to the installed installer,
// and the refused files go: from the copy at once, the copy itself once the request is done.
TEST_F(SelfUpdateTest, ARefusedNewerInstallerLeavesModifyAndRemovalToTheInstalledOne) {
  struct Row {
    const wchar_t* request;
    const char* page;
  } rows[] = {{L"/modify", "custom-setup.htm"}, {L"/uninstall", "uninstall-welcome.htm"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(winsim::ToUtf8(row.request));
    machine.reset();
    SetUp();
    InstallProduct();
    Offer("stranger/TarnPDFDesktop14.exe");
    EXPECT_EQ(RunCode(row.request, kCopy), 0) << AllLogs();
    const std::vector<std::string> handed = {winsim::ToUtf8(kCopy),
                                             "/update=finish /second-instance " + winsim::ToUtf8(row.request)};
    ASSERT_TRUE(WaitFor([&] {
      return LogOf(handed).find(std::string("Show View ") + row.page) != std::string::npos;
    })) << AllLogs();
    EXPECT_NE(LogOf({"/update=start"}).find("Installer signature is invalid."), std::string::npos) << AllLogs();
    ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=start"})).empty(); })) << AllLogs();
    EXPECT_EQ(Returned(LogOf({"/update=start"})), "return 17 (UpdateInstallerFail)");
    // The refused download is gone already.
    for (const std::string& file : TempFiles()) EXPECT_EQ(file.find("/" + kNewVersion + "/"), std::string::npos) << file;
    const uint64_t hwnd = e2e::InstallerWindow::Main();
    ASSERT_NE(hwnd, 0u) << Tool("ui list");
    if (std::wstring(row.request) == L"/uninstall") {
      // The user leaves the removal on its first page: the installed installer ends as usual
      // and takes the chain's temporary folders with it.
      ASSERT_TRUE(e2e::InstallerWindow::Click(".close-btn", hwnd));
      ASSERT_TRUE(WaitFor([] { return e2e::InstallerWindow::WindowOf("popup-exit-setup.htm") != 0; }, 30))
          << Tool("ui list");
      ASSERT_TRUE(e2e::InstallerWindow::Click("#yes", e2e::InstallerWindow::WindowOf("popup-exit-setup.htm")));
      ASSERT_TRUE(WaitFor([] { return e2e::InstallerWindow::FrameShown("interrupted.htm"); }, 30)) << AllLogs();
      ASSERT_TRUE(e2e::InstallerWindow::Click("#finish"));
      EXPECT_TRUE(WaitFor([&] { return !Returned(LogOf(handed)).empty(); }, 60)) << AllLogs();
      EXPECT_TRUE(WaitFor([&] { return TempFiles().empty(); }, 90)) << TempFiles().front() << AllLogs();
      EXPECT_NE(Tool("products").find("Tarn-main"), std::string::npos);
    } else {
      const int pid = MainWindowPid("/update=finish");
      ASSERT_GT(pid, 0) << Tool("ui list");
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_EQ(LogOf({"TarnPDFDesktop14\\" + kNewVersion}), "") << AllLogs();
  }
}


// A module that the installed application (over COM) or an administrator (on the command line)
// asks for while a newer installer is offered: the request goes through the chain and the new
// installer installs it, as the first one read it.
TEST_F(SelfUpdateTest, AModuleAskedForWhileANewerInstallerIsOfferedIsInstalledByIt) {
  const std::string clsid = winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT);
  for (const bool overCom : {false, true}) {
    SCOPED_TRACE(overCom ? "COM InstallModules" : "/install-modules=ocr-tess");
    machine.reset();
    SetUp();
    InstallProduct();
    Offer("newer/TarnPDFDesktop14.exe");
    Services().Script({{"path", "/x64/module/ocr-tess"},
                       {"redirect", "https://127.0.0.1:{https}/" + Package("tarn-desktop14-ocr-tess-module-")}});
    if (overCom) {
      ASSERT_EQ(RunCode(L"/RegServer", kCopy), 0) << AllLogs();
      const std::string out = Host(L"C:\\com-call.txt");
      const std::string called =
          e2e::QuietRun::Pipe(winsim::testing::BinDir() + "/winsim com call " + clsid +
                              " InstallModules s:ocr-tess > '" + out + "' 2>&1 < /dev/null; cat '" + out + "'");
      EXPECT_NE(called.find("InstallModules 0x00000000"), std::string::npos) << called;
    } else {
      EXPECT_EQ(RunCode(L"/install-modules=ocr-tess", kCopy), 0) << AllLogs();
    }
    const std::vector<std::string> last = {"/update=finish /second-instance /install-modules=\"ocr-tess\""};
    ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf(last)).empty(); })) << AllLogs();
    EXPECT_EQ(Returned(LogOf(last)), "return 0 (Success)") << LogOf(last);
    EXPECT_NE(LogOf(last).find("installer, version " + kNewVersion), std::string::npos);
    EXPECT_NE(Tool("products").find("Tarn-ocr-tess"), std::string::npos) << Tool("products") << AllLogs();
    EXPECT_EQ(Downloads("/newer/TarnPDFDesktop14.exe"), 1u);
  }
}

// An answer that offers more than its link brings (an older signed installer named as a newer
// one): the installer that came is not started, on either road, and nothing is left of it.
TEST_F(SelfUpdateTest, AnInstallerOfAnotherVersionThanOfferedIsNotStarted) {
  for (const wchar_t* arguments : {L"/check-updates", L"/quiet"}) {
    SCOPED_TRACE(winsim::ToUtf8(arguments));
    machine.reset();
    SetUp();
    const bool chain = std::wstring(arguments) == L"/check-updates";
    if (chain) InstallProduct();
    Offer("newer/TarnPDFDesktop14.exe", "15.0.0.0");
    EXPECT_EQ(RunCode(arguments, chain ? kCopy : kSetup), chain ? 0 : 5) << AllLogs();
    if (chain) {
      ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=start"})).empty(); })) << AllLogs();
    }
    const std::string log = chain ? LogOf({"/update=start"}) : LogOf({"/quiet"});
    EXPECT_NE(log.find("Installer version " + kNewVersion + " is not the offered 15.0.0.0"), std::string::npos) << log;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(LogOf({"/update=finish"}), "") << AllLogs();
    for (const std::string& file : TempFiles()) EXPECT_EQ(file.find("/15.0.0.0/"), std::string::npos) << file;
  }
}

// The installer's own files from a folder whose path is longer than MAX_PATH: each road reads
// its path whole, so its log is named after it, the removal unregisters its COM class, and the
// self-update copies it into the temporary folder and hands the run on.
TEST_F(SelfUpdateTest, RoadsFromAPathLongerThanMaxPathReadTheInstallersPathWhole) {
  const std::wstring program = e2e::LongInstallerPath();
  const struct {
    const char* name;
    bool installed;  // the product is there before
    bool offered;    // a newer installer is offered
    const wchar_t* arguments;
    std::function<void()> check;
  } rows[] = {
      {"the quiet installation", false, false, L"/quiet",
       [this] {
         EXPECT_EQ(ReadHost(Host(kCopy)), ReadHost(INSTALLER_EXE));
         EXPECT_NE(DisplayVersion().find(kOldVersion), std::string::npos) << DisplayVersion();
         EXPECT_NE(Tool("products").find("Tarn-main"), std::string::npos) << AllLogs();
       }},
      {"the quiet removal", true, false, L"/uninstall=quiet",
       [this] {
         // Its own log goes with the data folder: the class is gone only if it unregistered.
         EXPECT_FALSE(ClassRegistered());
         EXPECT_EQ(Tool("products").find("Tarn-main"), std::string::npos) << Tool("products");
       }},
      {"the self-update", true, true, L"/check-updates",
       [this] {
         ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=finish"})).empty(); })) << AllLogs();
         EXPECT_EQ(AllLogs().find("GetModuleFileName error"), std::string::npos) << AllLogs();
         EXPECT_EQ(Returned(LogOf({"/update=finish"})), "return 0 (Success)") << AllLogs();
         EXPECT_EQ(VersionOf(kCopy), kNewVersion);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine.reset();
    SetUp();
    stdfs::create_directories(stdfs::path(Host(program)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(program));
    if (row.installed) {
      InstallProduct();
      ASSERT_EQ(RunCode(L"/RegServer", kCopy), 0) << AllLogs();
      ASSERT_TRUE(ClassRegistered());
      stdfs::remove_all(Host(kLogDir));
    }
    if (row.offered) Offer("newer/TarnPDFDesktop14.exe");
    for (const auto& [module, prefix] : std::map<std::string, std::string>{{"main", "tarn-desktop14-startup-"},
                                                                            {"edit", "tarn-desktop14-edit-module-"},
                                                                            {"ocr", "tarn-desktop14-ocr-module-"}})
      Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + Package(prefix)}});
    EXPECT_EQ(RunCode(row.arguments, program), 0) << AllLogs();
    row.check();
    // The run's log is named after the installer's file, not after a cut path.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(Host(kLogDir), ec)) {
      if (e.path().extension() == ".txt") {
        EXPECT_EQ(e.path().filename().string().find("_TarnPDFDesktop14_"), 19u) << e.path().filename();
      }
    }
  }
}

// The new installer of a self-update cannot take the installed copy's place (a folder lies
// where its copy is made): the old copy stays, registered, and Programs and Features and the
// update task keep naming its version, the scheduled road ending with 1620 and the removal
// handed through the chain going on with the old copy's version.
TEST_F(SelfUpdateTest, ANewInstallerThatCannotTakeTheCopysPlaceLeavesTheOldVersionNamed) {
  const struct {
    const wchar_t* request;
    std::function<void()> finish;
  } rows[] = {
      {L"/check-updates",
       [this] {
         ASSERT_TRUE(WaitFor([&] { return !Returned(LogOf({"/update=finish"})).empty(); })) << AllLogs();
         const std::string last = LogOf({"/update=finish /second-instance /installer-update"});
         EXPECT_EQ(Returned(last), "return 1620 (FatalError)") << last;
         EXPECT_NE(last.find("The installer could not put its copy in place: " + winsim::ToUtf8(kCopy)),
                   std::string::npos)
             << last;
       }},
      {L"/uninstall",
       [this] {
         ASSERT_TRUE(WaitFor([&] {
           return LogOf({"/update=finish /second-instance /uninstall"}).find("Show View uninstall-welcome.htm") !=
                  std::string::npos;
         })) << AllLogs();
         const int pid = MainWindowPid("/update=finish");
         ASSERT_GT(pid, 0) << Tool("ui list");
         kill(static_cast<pid_t>(pid), SIGKILL);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(winsim::ToUtf8(row.request));
    machine.reset();
    SetUp();
    InstallProduct();
    ASSERT_EQ(RunCode(L"/RegServer", kCopy), 0) << AllLogs();
    ASSERT_TRUE(VeldInstaller::AddTask());
    stdfs::create_directories(Host(kCopy + L".new"));
    Offer("newer/TarnPDFDesktop14.exe");
    EXPECT_EQ(RunCode(row.request, kCopy), 0) << AllLogs();
    row.finish();
    EXPECT_EQ(VersionOf(kCopy), kOldVersion);
    EXPECT_TRUE(ClassRegistered());
    EXPECT_NE(DisplayVersion().find(kOldVersion), std::string::npos) << DisplayVersion() << AllLogs();
    EXPECT_NE(Tool("tasks").find("Version: " + kOldVersion), std::string::npos) << Tool("tasks");
  }
}

}  // namespace
