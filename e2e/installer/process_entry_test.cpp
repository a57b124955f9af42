// The installer's roads through the real executable in machines of its own: each road's exit
// code, its log file and records, the single instance, the registration run, and the COM server
// started by a client of its class.
#include "ComIdentifiers.h"
#include "fresh_machine.h"
#include "installer_window.h"
#include "settings_test_support.h"

#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/ui_automation.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::wstring kLogDir = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs";

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output of a shell command.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string Winsim(const std::string& arguments) {
  return Shell(winsim::testing::BinDir() + "/winsim " + arguments + " 2>&1");
}

class ProcessEntryTest : public ::testing::Test {
 protected:
  explicit ProcessEntryTest(nlohmann::json facts = nlohmann::json::object()) : machine_(facts) {}

  void SetUp() override {
    stdfs::create_directories(stdfs::path(Host(kInstaller)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(kInstaller));
    SetLogLevel(L"Debug");
  }

  std::string Host(const std::wstring& path) const { return machine_.Host(path); }

  static void SetLogLevel(const std::wstring& level) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  void ClearLogs() const {
    std::error_code ec;
    stdfs::remove_all(Host(kLogDir), ec);
  }

  std::vector<stdfs::path> LogFiles() const {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // The run logs; the analytics queue and its copies lie beside them as .json files.
    for (const auto& e : stdfs::directory_iterator(Host(kLogDir), ec))
      if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The one log file the last run wrote (the folder is cleared before each run).
  std::string RunLog() const {
    auto files = LogFiles();
    if (files.size() != 1) return "<" + std::to_string(files.size()) + " log files>";
    return ReadHost(files.front().string());
  }

  // The text of a log file of this machine that holds the marker; empty when none does.
  std::string LogWith(const std::string& marker) const {
    for (const auto& f : LogFiles()) {
      std::string text = ReadHost(f.string());
      if (text.find(marker) != std::string::npos) return text;
    }
    return "";
  }

  // The full exit code, as `winsim run --code` prints it.
  long RunCode(const std::wstring& arguments, const std::wstring& program = kInstaller) const {
    std::string line = winsim::ToUtf8(L"\"" + program + L"\" " + arguments);
    std::string out = Winsim("run --code '" + line + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    try {
      return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    } catch (...) {
      ADD_FAILURE() << "no exit code in: " << out;
      return -1;
    }
  }

  // Starts the installer without waiting.
  PROCESS_INFORMATION Start(const std::wstring& arguments, const std::wstring& program = kInstaller) const {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    return pi;
  }

  // A copy of the installer carrying another settings document; the copy has lost its signature.
  void CarrySettings(const std::wstring& program, const std::string& document) const {
    stdfs::create_directories(stdfs::path(Host(program)).parent_path());
    stdfs::copy_file(Host(kInstaller), Host(program));
    HANDLE update = BeginUpdateResourceW(program.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(UpdateResourceW(update, L"SETTINGS", MAKEINTRESOURCEW(10005), 1024, const_cast<char*>(document.data()),
                                static_cast<DWORD>(document.size())));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  }

  // An interactive start's log once it holds the marker (then the run is ended), else its log
  // after 30 seconds.
  std::string InteractiveLogWith(const std::string& marker) const {
    PROCESS_INFORMATION pi = Start(L"");
    std::string log;
    for (int i = 0; i < 300 && (log = LogWith(marker)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (log.empty()) log = RunLog();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return log;
  }

  FreshMachine machine_;
};

// Records in the order given, each after the one before.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& records) {
  size_t at = 0;
  for (const auto& r : records) {
    size_t found = log.find(r, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << r << "\nlog:\n" << log;
    if (found != std::string::npos) at = found + r.size();
  }
}

const std::vector<std::string> kShutdown = {"Shutdown GUI ...", "Shutdown Opts ...", "Shutdown Stat ...",
                                            "Shutdown HTTP ...", "Finished Tarn PDF Desktop 14 installer"};

TEST_F(ProcessEntryTest, EveryRoadEndsWithItsCodeAndLogsItsRecords) {
  std::string shipped = settings_test::ShippedResource("settings.json");
  ASSERT_FALSE(shipped.empty());
  std::string damaged = shipped;
  damaged.replace(damaged.find("\"regular\""), 9, "\"large\"");
  CarrySettings(L"C:\\Damaged\\TarnPDFDesktop14.exe", damaged);
  CarrySettings(L"C:\\Unsigned\\TarnPDFDesktop14.exe", shipped);
  stdfs::create_directories(Host(L"C:\\Users\\User\\AppData\\Local\\Temp\\TarnPDFDesktop14"));

  struct Row {
    std::wstring program;
    std::wstring arguments;
    long code;
    std::vector<std::string> records;
    std::string queued = "";  // what the run left for the analytics service to get later
  } rows[] = {
      {kInstaller, L"-build C:\\Out\\Configured.exe", 1, {"[E]", "Build failed, code 1"}},
      {kInstaller, L"/CleanupTempFolder", 0, {"Remove temp folder"}},
      {kInstaller, L"/CleanupTempFolder /ParentProcessId=4000000", 0,
       {"[W]", "Failed to check for parent process PID:4000000, 87"}},
      {kInstaller, L"/CleanupTempFolder /ParentProcessId=12ab", 0, {"Bad parent process id: 12ab"}},
      {kInstaller, L"/call-rescan-plugins", 0, {"Rescan plug-ins requested"}},
      {kInstaller, L"/extract_download_params", 0, {"staring Tarn PDF Desktop 14 installer, version"}},
      {L"C:\\Damaged\\TarnPDFDesktop14.exe", L"/QUIET", 16, {"staring"}},
      {L"C:\\Unsigned\\TarnPDFDesktop14.exe", L"/quiet /log=C:\\Out\\quiet.txt", 1,
       {"CheckSignature C:\\Unsigned\\TarnPDFDesktop14.exe", "Bad Signature"},
       R"("description":"Installer signature is invalid.","exitCode":1,"exitCodeDesc":"InstallerBadSign")"},
      // No download server on this machine: the main module cannot be fetched.
      {kInstaller, L"/quiet", 6,
       {"CheckSignature", "Downloading module main", "Downloading module main failed: ", "Downloading main failed, code: 6"}},
      {kInstaller, L"/check-updates", 3,
       {"Sending statistic failed, StatImpl not initialized, InstallerMode: undefined"}},
      {kInstaller, L"/RegServer", 0, {"return 0 (Success)"}},
      {kInstaller, L"/UnregServer", 0, {"return 0 (Success)"}},
  };
  stdfs::create_directories(Host(L"C:\\Out"));
  for (const auto& row : rows) {
    SCOPED_TRACE(winsim::ToUtf8(row.program + L" " + row.arguments));
    ClearLogs();
    EXPECT_EQ(RunCode(row.arguments, row.program), row.code);
    // A quiet run registers the installer's installed copy, whose run writes a log of its own.
    std::string log = LogFiles().size() > 1 ? LogWith(winsim::ToUtf8(L"cmd: " + row.program + L" " + row.arguments))
                                            : RunLog();
    std::vector<std::string> expected = row.records;
    expected.insert(expected.end(), kShutdown.begin(), kShutdown.end());
    ExpectInOrder(log, expected);
    if (!row.queued.empty()) {
      EXPECT_NE(ReadHost(Host(kLogDir + L"\\installation-log.json")).find(row.queued), std::string::npos);
    }
    // Each record: severity, time, thread, then tag, file and line, function.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[[DIWE]\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[0x[0-9a-f]{8}\]\[inst\]\[\w+\.cpp:\d+\]\[wWinMain\]: )")))
        << log;
  }
  EXPECT_EQ(ReadHost(Host(L"C:\\Out\\quiet.txt")), "Installer signature is invalid.");
  EXPECT_FALSE(stdfs::exists(Host(L"C:\\Users\\User\\AppData\\Local\\Temp\\TarnPDFDesktop14")));
}

TEST_F(ProcessEntryTest, LogFileIsNamedByStartExecutableAndProcessAndFollowsTheLevel) {
  // Info: the start records of an ordinary run appear, those of a service run do not.
  SetLogLevel(L"Info");
  ClearLogs();
  PROCESS_INFORMATION pi = Start(L"/quiet");
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(\d{4}\.\d\d\.\d\d_\d\d\.\d\d\.\d\d_TarnPDFDesktop14_)" +
                                          std::to_string(pi.dwProcessId) + R"(\.txt)")))
      << files[0];
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::string log = ReadHost(files[0].string());
  ExpectInOrder(log, {"[I]", "staring Tarn PDF Desktop 14 installer, version 14.", "[I]", "cmd: ",
                      "[I]", "Finished Tarn PDF Desktop 14 installer"});
  EXPECT_EQ(log.find("[D]"), std::string::npos);
  EXPECT_EQ(log.find("Shutdown GUI"), std::string::npos);

  ClearLogs();
  EXPECT_EQ(RunCode(L"/call-rescan-plugins"), 0);
  log = RunLog();
  EXPECT_NE(log.find("Rescan plug-ins requested"), std::string::npos);
  EXPECT_EQ(log.find("staring"), std::string::npos);
  EXPECT_EQ(log.find("Finished"), std::string::npos);

  // A name outside the table, such as the right word in lower case, leaves only errors.
  SetLogLevel(L"debug");
  ClearLogs();
  EXPECT_EQ(RunCode(L"-build C:\\Out\\Configured.exe"), 1);
  log = RunLog();
  EXPECT_NE(log.find("[E]"), std::string::npos);
  EXPECT_EQ(log.find("[I]"), std::string::npos);
}

TEST_F(ProcessEntryTest, LogFolderKeepsTheFilesOfEarlierRunsAndEveryOtherFile) {
  // At Info level the logger's own limit is 20 MiB and 50 files; what it finds here is not its own.
  SetLogLevel(L"Info");
  stdfs::create_directories(Host(kLogDir));
  std::vector<std::string> earlier;
  for (int i = 0; i < 60; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "/2020.01.01_00.00.%02d_TarnPDFDesktop14_%d.txt", i, 1000 + i);
    earlier.push_back(Host(kLogDir) + name);
    std::ofstream(earlier.back()) << "old run\r\n";
  }
  const std::string queued = Host(kLogDir) + "/installation-log.json";
  std::ofstream(queued) << R"({"queued":true})";
  const std::string msiLog = Host(kLogDir) + "/MSI_main_install.log";
  std::ofstream(msiLog) << std::string(25u << 20, 'x');

  EXPECT_EQ(RunCode(L"/call-rescan-plugins"), 0);
  for (const auto& file : earlier) EXPECT_TRUE(stdfs::exists(file)) << file;
  EXPECT_EQ(ReadHost(queued), R"({"queued":true})");
  EXPECT_EQ(stdfs::file_size(msiLog), 25u << 20);
  EXPECT_EQ(LogFiles().size(), 61u);
  EXPECT_NE(LogWith("Rescan plug-ins requested"), "");
}

TEST_F(ProcessEntryTest, ALogFolderThatCannotBeWrittenLosesTheRecordsButNotTheRun) {
  stdfs::create_directories(Host(kLogDir));
  ASSERT_EQ(Shell("chattr +i '" + Host(kLogDir) + "' 2>&1; echo $?"), "0\n");
  struct Writable {
    std::string folder;
    ~Writable() { Shell("chattr -i '" + folder + "'"); }
  } writable{Host(kLogDir)};
  // The run ends by itself with its own exit code; no crash is reported.
  PROCESS_INFORMATION pi = Start(L"/call-rescan-plugins");
  const bool ended = WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(pi.hProcess, 1);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 0u);
  for (const auto& e : stdfs::directory_iterator(Host(L"C:\\Setup")))
    EXPECT_NE(e.path().extension(), ".dmp") << e.path();
  EXPECT_TRUE(stdfs::is_empty(Host(kLogDir)));
}

TEST_F(ProcessEntryTest, RegistrationWritesAndRemovesTheClassAndTypeLibrary) {
  const std::string clsid = winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT);
  const std::string libid = winsim::ToUtf8(INSTALLER_COM_LIBID_TEXT);
  const std::string iid = winsim::ToUtf8(INSTALLER_COM_IID_TEXT);
  const std::string appid = winsim::ToUtf8(INSTALLER_COM_APPID_TEXT);

  EXPECT_EQ(RunCode(L"/REGSERVER"), 0);
  std::string cls = Winsim("reg query 'HKCR\\CLSID\\" + clsid + "' /s /reg:32");
  EXPECT_NE(cls.find("Installer Class"), std::string::npos) << cls;
  EXPECT_NE(cls.find("\"C:\\Setup\\TarnPDFDesktop14.exe\""), std::string::npos) << cls;
  EXPECT_NE(cls.find("ServerExecutable    REG_SZ    C:\\Setup\\TarnPDFDesktop14.exe"), std::string::npos) << cls;
  EXPECT_NE(cls.find("Enabled    REG_DWORD    0x1"), std::string::npos) << cls;
  EXPECT_NE(cls.find("@C:\\Setup\\TarnPDFDesktop14.exe,-501"), std::string::npos) << cls;
  EXPECT_NE(cls.find(libid), std::string::npos) << cls;
  EXPECT_NE(cls.find("Programmable"), std::string::npos) << cls;
  std::string lib = Winsim("reg query 'HKCR\\TypeLib\\" + libid + "' /s /reg:32");
  EXPECT_NE(lib.find("VeldInstallerCom"), std::string::npos) << lib;
  EXPECT_NE(lib.find("win32"), std::string::npos) << lib;
  std::string itf = Winsim("reg query 'HKCR\\Interface\\" + iid + "' /s /reg:32");
  EXPECT_NE(itf.find("IInstaller"), std::string::npos) << itf;
  std::string app = Winsim("reg query 'HKLM\\SOFTWARE\\Classes\\AppID\\" + appid + "' /reg:32");
  EXPECT_NE(app.find("AccessPermission    REG_BINARY"), std::string::npos) << app;
  EXPECT_NE(app.find("LaunchPermission    REG_BINARY"), std::string::npos) << app;

  EXPECT_EQ(RunCode(L"/unregserver"), 0);
  EXPECT_NE(Winsim("reg query 'HKCR\\CLSID\\" + clsid + "' /reg:32").find("ERROR"), std::string::npos);
  EXPECT_NE(Winsim("reg query 'HKCR\\TypeLib\\" + libid + "' /reg:32").find("ERROR"), std::string::npos);
  EXPECT_NE(Winsim("reg query 'HKCR\\Interface\\" + iid + "' /reg:32").find("ERROR"), std::string::npos);
  // The application id keeps its permissions: its script removes nothing.
  app = Winsim("reg query 'HKLM\\SOFTWARE\\Classes\\AppID\\" + appid + "' /reg:32");
  EXPECT_NE(app.find("AccessPermission    REG_BINARY"), std::string::npos) << app;
}

TEST_F(ProcessEntryTest, SecondInstanceEndsWith18AndCallersOfAnotherUserAreRefused) {
  const std::string clsid = winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT);
  ASSERT_EQ(RunCode(L"/RegServer"), 0);
  // A server started by COM is a running instance: it holds the single-instance mutex.
  ClearLogs();
  PROCESS_INFORMATION server = Start(L"-Embedding");
  // The class object is published once the user interface has been prepared.
  for (int i = 0; i < 300 && LogWith("-Embedding mode ...").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(LogWith("-Embedding mode ...").empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(RunCode(L""), 18);
  ExpectInOrder(LogWith("is already launched"),
                {"The installer process TarnPDFDesktop14.exe is already launched and in progress, so exit",
                 "return 18 (InstallerAlreadyLaunched)"});
  // A path that merely contains the word does not switch the rule off.
  EXPECT_EQ(RunCode(L"/log=C:\\updates\\run.txt"), 18);

  // Another user of the host is not admitted by the application id.
  std::string other = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + winsim::testing::BinDir() +
                            "/winsim com call " + clsid + " Update i:1 2>&1");
  EXPECT_NE(other.find("create 0x80070005"), std::string::npos) << other;

  // The server's own user is: its call reaches the object, and its leaving ends the server, to
  // which it asked for nothing.
  std::string mine = Winsim("com call " + clsid + " Nothing");
  EXPECT_NE(mine.find("Nothing 0x80020006"), std::string::npos) << mine;
  EXPECT_EQ(WaitForSingleObject(server.hProcess, 15000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(server.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(server.hThread);
  CloseHandle(server.hProcess);
}

// Shcore.dll's SetProcessDpiAwareness (Windows 8.1 and later) makes the interactive process aware
// of each monitor's DPI.
TEST_F(ProcessEntryTest, AnInteractiveStartIsAwareOfEachMonitorsDpi) {
  ClearLogs();
  std::string log = InteractiveLogWith("DPI awareness");
  ExpectInOrder(log, {"[D]", "[ViewHolderImpl.cpp:", "[Prepare]: DPI awareness per monitor set"});
}

// Damaged settings outside a quiet run: the error popup, with no main window to own it, and the
// statistics' record; the scheduled update check is a run of the user's session as well.
TEST_F(ProcessEntryTest, DamagedSettingsShowTheErrorPopupAndEndWith16) {
  std::string damaged = settings_test::ShippedResource("settings.json");
  damaged.replace(damaged.find("\"regular\""), 9, "\"large\"");
  CarrySettings(L"C:\\Damaged\\TarnPDFDesktop14.exe", damaged);
  for (const wchar_t* arguments : {L"", L"/check-updates"}) {
    SCOPED_TRACE(winsim::ToUtf8(arguments));
    ClearLogs();
    std::error_code ec;
    stdfs::remove(Host(kLogDir + L"\\installation-log.json"), ec);
    std::wstring line = L"\"C:\\Damaged\\TarnPDFDesktop14.exe\" " + std::wstring(arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    uint64_t popup = 0;
    EXPECT_TRUE(e2e::WaitUntil([&] { return (popup = e2e::InstallerWindow::WindowOf("popup-common-error.htm")) != 0; }, 30))
        << Winsim("ui list") << RunLog();
    EXPECT_EQ(e2e::InstallerWindow::Text("#message", popup), "Installer file is damaged.\n");
    EXPECT_EQ(e2e::InstallerWindow::Main(), 0u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(e2e::InstallerWindow::Click("#close", popup));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0) << RunLog();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 16u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_NE(ReadHost(Host(kLogDir + L"\\installation-log.json"))
                  .find(R"("description":"Installer file is damaged.","exitCode":16,"exitCodeDesc":"BadAppConfig")"),
              std::string::npos)
        << ReadHost(Host(kLogDir + L"\\installation-log.json"));
  }
}

class OldWindowsTest : public ProcessEntryTest {
 protected:
  OldWindowsTest()
      : ProcessEntryTest({{"os",
                           {{"major", 6}, {"minor", 0}, {"build", 6002}, {"product_type", 1},
                            {"display_name", "Windows Vista Business"}}}}) {}
};

TEST_F(OldWindowsTest, QuietRunOnWindowsVistaIsRefusedWith2) {
  stdfs::create_directories(Host(L"C:\\Out"));
  ClearLogs();
  EXPECT_EQ(RunCode(L"/quiet /log=C:\\Out\\vista.txt"), 2);
  std::string log = RunLog();
  ExpectInOrder(log, {"[W]", "The application can not be run on "});
  EXPECT_NE(ReadHost(Host(L"C:\\Out\\vista.txt")).find("The application can not be run on"), std::string::npos);
}

// The product's main module, installed as an earlier run left it.
void InstallMainModule() {
  const std::wstring package =
      L"Z:" + winsim::FromUtf8(std::string(WINSIM_FIXTURES_DIR) + "/tarn-desktop14-startup-14.0.355.3101-x64.msi");
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS);
}

// The text of the common error popup once it has come, after a user's close of it.
std::string CloseErrorPopup() {
  uint64_t popup = 0;
  if (!e2e::WaitUntil([&] { return (popup = e2e::InstallerWindow::WindowOf("popup-common-error.htm")) != 0; }, 60))
    return "<no popup>";
  const std::string text = e2e::InstallerWindow::Text("#message", popup);
  return e2e::InstallerWindow::Click("#close", popup) ? text : "<not closed> " + text;
}

// The exit code of a started process once it has ended (STILL_ACTIVE when it has not in 30 s).
DWORD ExitCodeOf(PROCESS_INFORMATION& pi) {
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The runs without a window (the quiet removal, the scheduled update's last link) are refused
// on an old Windows as every other run: the popup says why, nothing is removed or registered,
// and the run ends with 2.
TEST_F(OldWindowsTest, TheQuietRemovalAndTheInstallerUpdateAreRefusedFirst) {
  InstallMainModule();
  for (const wchar_t* arguments : {L"/uninstall=quiet", L"/update=finish /installer-update"}) {
    SCOPED_TRACE(winsim::ToUtf8(arguments));
    ClearLogs();
    PROCESS_INFORMATION pi = Start(arguments);
    EXPECT_NE(CloseErrorPopup().find("Windows 7 or later is required"), std::string::npos) << RunLog();
    EXPECT_EQ(ExitCodeOf(pi), 2u) << RunLog();
    EXPECT_NE(Winsim("products").find("Tarn-main"), std::string::npos) << RunLog();
    EXPECT_EQ(Winsim("tasks").find("Installer updater"), std::string::npos);
  }
}

// From a copy whose signature is broken the quiet removal is refused as the first page refuses
// every run of it: the error, the interrupted page, and 1; the product stays.
TEST_F(ProcessEntryTest, TheQuietRemovalFromABrokenCopyIsRefused) {
  InstallMainModule();
  // Its resources written again: the program runs as before, its signature has gone.
  const std::wstring broken = L"C:\\Broken\\TarnPDFDesktop14.exe";
  CarrySettings(broken, settings_test::ShippedResource("settings.json"));
  ClearLogs();
  PROCESS_INFORMATION pi = Start(L"/uninstall=quiet", broken);
  EXPECT_NE(CloseErrorPopup().find("Signature is invalid."), std::string::npos) << RunLog();
  EXPECT_TRUE(e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("interrupted.htm"); }, 30)) << RunLog();
  EXPECT_TRUE(e2e::InstallerWindow::Click("#finish"));
  EXPECT_EQ(ExitCodeOf(pi), 1u) << RunLog();
  EXPECT_NE(Winsim("products").find("Tarn-main"), std::string::npos) << RunLog();
}

// Before Windows 8 the system's DPI is the one the process takes, through User32.dll's older call.
TEST_F(OldWindowsTest, AnInteractiveStartOnVistaIsAwareOfTheSystemsDpi) {
  ClearLogs();
  std::string log = InteractiveLogWith("DPI awareness");
  ExpectInOrder(log, {"[D]", "[ViewHolderImpl.cpp:", "[Prepare]: DPI awareness of the system set"});
}

}  // namespace
