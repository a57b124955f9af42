// The installed copy of the installer and the temporary folders of the self-update chain,
// through the real executable in machines of their own.
#include "ComIdentifiers.h"
#include "fresh_machine.h"
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kSetup = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::wstring kCopy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
const std::wstring kLogDir = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs";
const std::wstring kTemp = L"C:\\Users\\User\\AppData\\Local\\Temp\\";
// What the update's finishing run logs once its copy and registration step is done.
const std::string kAfterCopyStep = "Try acquire TarnPDFDesktop14 Installer Update Mutex";

std::string ReadHost(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InstallerCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(stdfs::path(Host(kSetup)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, Host(kSetup));
    std::wstring level = L"Debug";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  std::string Host(const std::wstring& path) const { return machine_.Host(path); }

  // Every run's log of this machine, oldest first.
  std::string AllLogs() const {
    std::vector<stdfs::path> files;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(Host(kLogDir), ec))
      if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
      return stdfs::last_write_time(a) < stdfs::last_write_time(b);
    });
    std::string all;
    for (const auto& f : files) all += ReadHost(f);
    return all;
  }

  // With a record to wait for, the run is ended once its log holds it (or the time is up).
  DWORD Run(const std::wstring& program, const std::wstring& arguments, DWORD waitMs, bool terminate = false,
            const std::string& until = "") const {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    DWORD code = STILL_ACTIVE;
    bool ended = false;
    if (until.empty()) {
      ended = WaitForSingleObject(pi.hProcess, waitMs) == WAIT_OBJECT_0;
    } else {
      for (DWORD waited = 0; waited < waitMs && !ended && AllLogs().find(until) == std::string::npos; waited += 100)
        ended = WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
    }
    if (!ended && terminate) TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, terminate ? 10000 : 0);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }

  void InstallMainModule() const {
    std::wstring package =
        L"Z:" + winsim::FromUtf8(std::string(WINSIM_FIXTURES_DIR) + "/tarn-desktop14-startup-14.0.355.3101-x64.msi");
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS);
  }

  bool ClassRegistered() const {
    HKEY key = nullptr;
    std::wstring path = std::wstring(L"CLSID\\") + INSTALLER_COM_CLSID_TEXT + L"\\LocalServer32";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  FreshMachine machine_;
};

size_t Find(const std::string& log, const std::string& text, size_t from = 0) { return log.find(text, from); }

TEST_F(InstallerCopyTest, UpdateFinishPutsTheSignedCopyInPlaceUnregisteringTheOldOneFirst) {
  InstallMainModule();
  // An earlier installation's copy, registered.
  stdfs::create_directories(stdfs::path(Host(kCopy)).parent_path());
  stdfs::copy_file(INSTALLER_EXE, Host(kCopy));
  ASSERT_EQ(Run(kCopy, L"/RegServer", 60000), 0u);
  ASSERT_TRUE(ClassRegistered());
  stdfs::remove_all(Host(kLogDir));

  // The road runs on into the user interface, which this test has no use for: it is ended once
  // the copy's step is behind it.
  Run(kSetup, L"/update=finish", 60000, true, kAfterCopyStep);
  std::string log = AllLogs();
  size_t check = Find(log, "CheckSignature C:\\Setup\\TarnPDFDesktop14.exe");
  // The new copy is made beside the old one before anything of the old one is touched.
  size_t copy = Find(log, "Copy current module to " + winsim::ToUtf8(kCopy) + ".new", check);
  size_t unreg = Find(log, "call \"" + winsim::ToUtf8(kCopy) + "\" /UnregServer", copy);
  // The copy's own run of the unregistration, in its own log.
  size_t unregRun = Find(log, "return 0 (Success)", Find(log, "cmd: " + winsim::ToUtf8(kCopy) + " /UnregServer"));
  size_t replace = Find(log, "Replace " + winsim::ToUtf8(kCopy), unreg);
  size_t reg = Find(log, "call \"" + winsim::ToUtf8(kCopy) + "\" /RegServer", replace);
  EXPECT_NE(check, std::string::npos) << log;
  EXPECT_NE(copy, std::string::npos) << log;
  EXPECT_NE(unreg, std::string::npos) << log;
  EXPECT_NE(unregRun, std::string::npos) << log;
  EXPECT_NE(replace, std::string::npos) << log;
  EXPECT_NE(reg, std::string::npos) << log;
  EXPECT_TRUE(ClassRegistered());
  EXPECT_EQ(ReadHost(Host(kCopy)), ReadHost(Host(kSetup)));
  EXPECT_FALSE(stdfs::exists(Host(kCopy + L".new")));
}

TEST_F(InstallerCopyTest, TheCopyItselfOnlyRegistersWhenElevationIsNotEnabled) {
  InstallMainModule();
  stdfs::create_directories(stdfs::path(Host(kCopy)).parent_path());
  stdfs::copy_file(INSTALLER_EXE, Host(kCopy));
  // The copy runs under another letter case of its own path: it is the same file.
  std::wstring upper = L"C:\\PROGRAMDATA\\TARN PDF DESKTOP 14\\INSTALLATION\\TARNPDFDESKTOP14.EXE";
  Run(upper, L"/update=finish", 60000, true, kAfterCopyStep);
  std::string log = AllLogs();
  EXPECT_EQ(Find(log, "/UnregServer"), std::string::npos) << log;
  EXPECT_EQ(Find(log, "Copy current module to"), std::string::npos) << log;
  EXPECT_NE(Find(log, "Reg installer COM ..."), std::string::npos) << log;
  EXPECT_TRUE(ClassRegistered());

  // Now registered with elevation on: the next run leaves the registration as it is.
  stdfs::remove_all(Host(kLogDir));
  Run(upper, L"/update=finish", 60000, true, kAfterCopyStep);
  EXPECT_EQ(Find(AllLogs(), "Reg installer COM"), std::string::npos) << AllLogs();
}

TEST_F(InstallerCopyTest, CleanupRemovesBothTemporaryFoldersWithoutFollowingLinks) {
  // What lies outside the temporary folder and is reached only through a link there.
  stdfs::create_directories(Host(L"C:\\Keep"));
  std::ofstream(Host(L"C:\\Keep\\document.txt")) << "keep";
  for (const wchar_t* name : {L"TarnPDFDesktop14", L"Tarn PDF Desktop 14"}) {
    stdfs::create_directories(Host(kTemp + name + L"\\sub"));
    std::ofstream(Host(kTemp + name + L"\\sub\\file.bin")) << "x";
  }
  stdfs::create_directory_symlink(Host(L"C:\\Keep"), Host(kTemp + L"TarnPDFDesktop14\\sub\\link"));

  EXPECT_EQ(Run(kSetup, L"/CleanupTempFolder", 60000), 0u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Host(kTemp + L"TarnPDFDesktop14"))));
  EXPECT_FALSE(stdfs::exists(Host(kTemp + L"Tarn PDF Desktop 14")));
  EXPECT_EQ(ReadHost(Host(L"C:\\Keep\\document.txt")), "keep");
  std::string log = AllLogs();
  EXPECT_NE(Find(log, "Remove temp folder \"" + winsim::ToUtf8(kTemp) + "TarnPDFDesktop14\""), std::string::npos) << log;
  EXPECT_NE(Find(log, "Remove temp folder \"" + winsim::ToUtf8(kTemp) + "Tarn PDF Desktop 14\""), std::string::npos)
      << log;

  // Nothing left: two "not found" records.
  stdfs::remove_all(Host(kLogDir));
  EXPECT_EQ(Run(kSetup, L"/CleanupTempFolder", 60000), 0u);
  log = AllLogs();
  EXPECT_NE(Find(log, "Not found temp folder \"" + winsim::ToUtf8(kTemp) + "TarnPDFDesktop14\""), std::string::npos);
  EXPECT_NE(Find(log, "Not found temp folder \"" + winsim::ToUtf8(kTemp) + "Tarn PDF Desktop 14\""), std::string::npos)
      << log;
}

TEST_F(InstallerCopyTest, CleanupWithAParentWaitsForItToEnd) {
  stdfs::create_directories(Host(kTemp + L"TarnPDFDesktop14"));
  stdfs::create_directories(Host(L"C:\\Tools"));
  stdfs::copy_file(winsim::testing::BinDir() + "/winsim_test_child", Host(L"C:\\Tools\\child.exe"));
  // A parent that lives for two seconds.
  std::wstring parentLine = L"\"C:\\Tools\\child.exe\" sleep 2000";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION parent = {};
  ASSERT_TRUE(CreateProcessW(nullptr, parentLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &parent));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(kSetup, L"/CleanupTempFolder /ParentProcessId=" + std::to_wstring(parent.dwProcessId), 60000), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(stdfs::exists(Host(kTemp + L"TarnPDFDesktop14")));
  CloseHandle(parent.hProcess);
  CloseHandle(parent.hThread);
}

// ---- Roads whose copy cannot be placed ------------------------------------------------------

using e2e::InstallerWindow;

// The command line that the installer's COM class starts; "" when the class is not registered.
std::wstring ClassServer() {
  const std::wstring path = std::wstring(L"CLSID\\") + INSTALLER_COM_CLSID_TEXT + L"\\LocalServer32";
  wchar_t value[2048] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), nullptr, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, value,
                   &size) != ERROR_SUCCESS)
    return L"";
  return value;
}

const std::string kCopyNotPlaced = "The installer could not put its copy in place: " + winsim::ToUtf8(kCopy);

// The error balloon's details page gives the main module's error; its NEXT ends the run.
void ExpectTheMainModulesError(const e2e::QuietRun& run) {
  uint64_t balloon = 0;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    balloon = InstallerWindow::WindowOf("popup-silent.htm");
    return balloon && InstallerWindow::Shown("body[view-state=\"error\"]", balloon);
  }, 180)) << InstallerWindow::Windows() << run.RunLog();
  ASSERT_TRUE(InstallerWindow::Click("#error-details", balloon));
  ASSERT_TRUE(e2e::WaitUntil([] { return InstallerWindow::FrameShown("error-details.html"); })) << run.RunLog();
  const std::string text = InstallerWindow::Text("#main", InstallerWindow::Main());
  EXPECT_NE(text.find(kCopyNotPlaced), std::string::npos) << text;
  ASSERT_TRUE(InstallerWindow::Click("#next"));
}

// The start-up's error popup says it; its close ends the run.
void ExpectTheErrorPopup(const e2e::QuietRun& run) {
  uint64_t popup = 0;
  ASSERT_TRUE(e2e::WaitUntil([&] { return (popup = InstallerWindow::WindowOf("popup-common-error.htm")) != 0; }, 120))
      << InstallerWindow::Windows() << run.RunLog();
  EXPECT_NE(InstallerWindow::Text("body", popup).find(kCopyNotPlaced), std::string::npos)
      << InstallerWindow::Text("body", popup);
  ASSERT_TRUE(InstallerWindow::Click("#close", popup));
}

// An installed product whose copy this installer (a file of its own, C:\Setup) cannot replace: a
// folder lies where the new copy is made. Each road that would put its copy in place ends with
// 1620, its record and its analytics error, shows the error where its user looks, and changes
// nothing: the products, and the old copy, which stays registered for the uninstall entry.
TEST(InstalledCopyRoadsTest, ARoadWhoseCopyCannotBePlacedSaysSoAndKeepsTheOldCopy) {
  const struct {
    const char* name;
    const wchar_t* arguments;
    std::function<void(const e2e::QuietRun&)> user;  // from the start to the end of the run
  } roads[] = {
      {"modify", L"/modify",
       [](const e2e::QuietRun& run) {
         ASSERT_TRUE(e2e::WaitUntil([] { return InstallerWindow::FrameShown("custom-setup.htm"); }, 120)) << run.RunLog();
         ASSERT_TRUE(InstallerWindow::Click("#next"));
         ExpectTheMainModulesError(run);
       }},
      {"repair", L"/uninstall",
       [](const e2e::QuietRun& run) {
         ASSERT_TRUE(e2e::WaitUntil([] { return InstallerWindow::FrameShown("uninstall-welcome.htm"); }, 120))
             << run.RunLog();
         ASSERT_TRUE(InstallerWindow::Click("#repair"));
         ExpectTheMainModulesError(run);
       }},
      {"a module the application asks for", L"/install-modules=ocr-tess", ExpectTheErrorPopup},
      {"the self-update's last installer, on the user's modify", L"/update=finish /second-instance /modify",
       ExpectTheErrorPopup},
      {"the self-update's last installer, scheduled", L"/update=finish /second-instance /installer-update", nullptr},
      {"a quiet installation over the product", L"/quiet", nullptr},
  };
  e2e::QuietRun run;
  run.ServeModules();
  ASSERT_EQ(run.Run(L"/quiet"), 0) << run.RunLog();
  const std::vector<std::string> products = e2e::InstalledProducts();
  const std::string copy = ReadHost(run.Host(kCopy));
  stdfs::create_directories(run.Host(kCopy + L".new"));
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    stdfs::remove_all(run.Host(kLogDir));
    e2e::QuietRun::Services().Reset();
    run.ServeModules();
    InstallerWindow installer;
    installer.Start(road.arguments);
    if (road.user) road.user(run);
    EXPECT_EQ(installer.WaitForExit(120), 1620) << InstallerWindow::Windows() << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_NE(log.find(kCopyNotPlaced), std::string::npos) << log;
    EXPECT_EQ(e2e::AnalyticsInstallerError(run.AnalyticsDocuments()), kCopyNotPlaced)
        << run.AnalyticsDocuments().dump(1);
    EXPECT_EQ(e2e::InstalledProducts(), products) << e2e::QuietRun::Tool("products");
    EXPECT_EQ(ReadHost(run.Host(kCopy)), copy);
    EXPECT_TRUE(e2e::HasUninstallEntry());
    EXPECT_NE(ClassServer().find(kCopy), std::wstring::npos) << winsim::ToUtf8(ClassServer());
  }
}

}  // namespace
