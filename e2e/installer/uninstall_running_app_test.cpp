// The product's application running while the real executable starts on an installed product:
// an update ends only the instances that hold no work of their user's, and a removal from the
// uninstall entry closes the application first, carefully, and by force only on its user's word;
// so do a removal, a modification and a repair when the application was opened only after the
// window came up.
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/files.h>
#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/shlink.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

using e2e::InstallerWindow;
using e2e::WaitUntil;

const std::wstring kAppFolder = L"C:\\Program Files\\Tarn PDF Desktop 14\\";
const std::wstring kDesktopLink = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const std::string kEntry = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program a shortcut of the machine starts.
std::wstring LinkTarget(const std::wstring& link) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::wstring target;
  IShellLinkW* shellLink = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&shellLink)))) {
    IPersistFile* file = nullptr;
    shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    wchar_t path[MAX_PATH] = {0};
    if (file && SUCCEEDED(file->Load(link.c_str(), STGM_READ))) shellLink->GetPath(path, MAX_PATH, nullptr, 0);
    target = path;
    if (file) file->Release();
    shellLink->Release();
  }
  CoUninitialize();
  return target;
}

// A value of the uninstall entry as `winsim reg query` prints it; "" when absent.
std::string EntryValue(const std::string& name) {
  const std::string out = e2e::QuietRun::Tool("reg query \"" + kEntry + "\" /v " + name + " /reg:32");
  const std::string marker = "REG_SZ    ";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return std::string();
  std::string value = out.substr(at + marker.size());
  return value.substr(0, value.find('\n'));
}

// The lines of `winsim products` that name a product.
std::string Products() {
  std::istringstream lines(e2e::QuietRun::Tool("products"));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != ' ') out += line + "\n";
  return out;
}

class RunningAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<e2e::QuietRun>();
    run->ServeModules();
  }
  void TearDown() override {
    installer.End();
    for (PROCESS_INFORMATION& pi : apps) {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    run.reset();
  }

  // The older release, as an earlier installation left it.
  void InstallOlderRelease() {
    const std::wstring old = L"C:\\Old\\tarn-desktop14-startup-14.0.300.1-x64.msi";
    stdfs::create_directories(stdfs::path(run->Host(old)).parent_path());
    stdfs::copy_file(std::string(WINSIM_FIXTURES_DIR) + "/main-features-14.0.300.1-x64.msi", run->Host(old));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(old.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
  }

  // A program of the product folder, as the user or the product starts it, once it runs; its index.
  size_t StartApp(const std::wstring& name, const std::wstring& switches) {
    const size_t before = Running();
    const size_t app = Start(L"\"" + kAppFolder + name + L"\" --stay " + switches);
    EXPECT_TRUE(WaitUntil([&] { return Running() > before; }, 20)) << Requests();
    return app;
  }
  bool Alive(size_t app) const { return WaitForSingleObject(apps[app].hProcess, 0) == WAIT_TIMEOUT; }
  std::string Requests() const { return run->ReadFile(kAppFolder + L"requests.txt"); }
  size_t Running() const {
    std::istringstream in(Requests());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind("running", 0) == 0;
    return count;
  }

  // Starts a command line of the machine; its index among the started processes.
  size_t Start(const std::wstring& commandLine) {
    std::wstring line = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    apps.push_back(pi);
    return apps.size() - 1;
  }

  std::unique_ptr<e2e::QuietRun> run;
  InstallerWindow installer;
  std::vector<PROCESS_INFORMATION> apps;
};

// Before the update's first page the tray program and the instance that runs for updates are
// ended; the user's own instance is left, and the close page asks for it.
TEST_F(RunningAppTest, AnUpdateEndsTheBackgroundInstancesAndLeavesTheUsersOwn) {
  ASSERT_NO_FATAL_FAILURE(InstallOlderRelease());
  const size_t silent = StartApp(L"tarn.exe", L"--update-silent");
  const size_t tray = StartApp(L"tray-app.exe", L"");
  const size_t own = StartApp(L"tarn.exe", L"");
  ASSERT_TRUE(Alive(silent) && Alive(tray) && Alive(own));

  installer.Start();
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << run->RunLog();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(silent) && !Alive(tray); }, 10));
  EXPECT_TRUE(Alive(own));

  ASSERT_TRUE(InstallerWindow::Click("#Next"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("close-applications.htm"); })) << run->RunLog();
  EXPECT_TRUE(InstallerWindow::Shown("#mainapp", InstallerWindow::Main()));
  EXPECT_TRUE(Alive(own));
}

// What the machine's next start carries out: (source, target) pairs, "" a deletion.
std::vector<std::pair<std::wstring, std::wstring>> Pending() { return winsim::PendingFileRenameOperations(); }

// The running application's image, renamed aside by Windows Installer and left to the next
// start: its deletion, then its session folder's, under C:\Config.Msi. Its path; "" when the
// machine's next start has no such deletion.
std::wstring ImageLeftToTheRestart() {
  const auto pending = Pending();
  std::string listed;
  for (const auto& [from, to] : pending) listed += winsim::ToUtf8(from) + " -> " + winsim::ToUtf8(to) + "\n";
  for (size_t i = 0; i + 1 < pending.size(); ++i) {
    const std::wstring aside = pending[i].first.substr(4);
    if (aside.rfind(L"C:\\Config.Msi\\", 0) != 0) continue;
    EXPECT_TRUE(pending[i].second.empty()) << listed;
    EXPECT_EQ(pending[i + 1].first, L"\\??\\" + aside.substr(0, aside.find_last_of(L'\\'))) << listed;
    EXPECT_TRUE(pending[i + 1].second.empty()) << listed;
    return aside;
  }
  ADD_FAILURE() << "no image left to the next start in:\n" << listed;
  return L"";
}

// The user's application runs while a quiet update replaces the main module: Windows Installer
// renames the running image aside and asks for a restart (3010), which the run counts as
// success as the Parts do, with its records; the machine's next start finishes the work.
TEST_F(RunningAppTest, AQuietUpdateOverTheRunningApplicationFinishesAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(InstallOlderRelease());
  const size_t app = StartApp(L"tarn.exe", L"--stay-long");
  EXPECT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  const std::string log = run->RunLog();
  EXPECT_TRUE(Has(log, "After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version =" +
                           std::string(e2e::QuietRun::kVersion) + " Done!"))
      << log;
  EXPECT_TRUE(Has(log, "Install failed with error: MSI Warning 3010: ")) << log;
  EXPECT_EQ(e2e::FindProduct("Tarn-main").version, e2e::QuietRun::kVersion) << Products();
  EXPECT_TRUE(Alive(app));
  const std::wstring aside = ImageLeftToTheRestart();
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(stdfs::exists(run->Host(aside)));
  EXPECT_TRUE(stdfs::exists(run->Host(kAppFolder + L"tarn.exe")));

  const std::string rebooted = e2e::QuietRun::Tool("reboot");
  EXPECT_TRUE(Has(rebooted, "deleted " + winsim::ToUtf8(aside))) << rebooted;
  EXPECT_EQ(WaitForSingleObject(apps[app].hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(Pending().empty());
  // The new release's application starts after the restart.
  StartApp(L"tarn.exe", L"");
}

// The quiet removal from the uninstall entry while the user's application runs: the products
// go, the running image waits aside for the next start (3010 from msiexec, a complete removal),
// and the run ends with 0.
TEST_F(RunningAppTest, AQuietRemovalUnderTheRunningApplicationLeavesItsImageToTheNextStart) {
  ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  const size_t app = StartApp(L"tarn.exe", L"--stay-long");
  const std::string uninstall = EntryValue("UninstallString");
  ASSERT_TRUE(Has(uninstall, "\" /uninstall")) << uninstall;
  const size_t removal = Start(winsim::FromUtf8(uninstall) + L"=quiet");
  ASSERT_EQ(WaitForSingleObject(apps[removal].hProcess, 300000), WAIT_OBJECT_0) << run->RunLog();
  DWORD code = 1;
  GetExitCodeProcess(apps[removal].hProcess, &code);
  EXPECT_EQ(code, 0u) << run->RunLog();
  EXPECT_EQ(Products(), "") << Products();
  EXPECT_EQ(EntryValue("UninstallString"), "");
  EXPECT_FALSE(stdfs::exists(run->Host(kAppFolder + L"tarn.exe")));
  EXPECT_TRUE(Alive(app));
  const std::wstring aside = ImageLeftToTheRestart();
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(stdfs::exists(run->Host(aside)));

  e2e::QuietRun::Tool("reboot");
  EXPECT_EQ(WaitForSingleObject(apps[app].hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(stdfs::exists(run->Host(aside)));
  EXPECT_TRUE(Pending().empty());
}

// After a quiet installation, in the user's language, the application started from its
// shortcut; the removal starts from the uninstall entry as Programs and Features starts it.
class UninstallRunningAppTest : public RunningAppTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RunningAppTest::SetUp();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
    const std::wstring language = winsim::FromUtf8(GetParam());
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", REG_SZ, language.c_str(),
                    static_cast<DWORD>((language.size() + 1) * sizeof(wchar_t)));
  }

  // The user's application, from the desktop shortcut's target; it stays while asked nothing.
  size_t StartFromShortcut(const std::wstring& switches) {
    const std::wstring target = LinkTarget(kDesktopLink);
    EXPECT_EQ(target, kAppFolder + L"tarn.exe");
    const size_t before = Running();
    const size_t app = Start(L"\"" + target + L"\" --stay " + switches);
    EXPECT_TRUE(WaitUntil([&] { return Running() > before; }, 20)) << Requests();
    return app;
  }

  // From the uninstall entry through the welcome and offer pages to the close page.
  void ToTheClosePage() {
    const std::string uninstall = EntryValue("UninstallString");
    ASSERT_TRUE(Has(uninstall, "\" /uninstall")) << uninstall;
    installer.StartCommand(winsim::FromUtf8(uninstall));
    ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("uninstall-welcome.htm"); })) << run->RunLog();
    ASSERT_TRUE(InstallerWindow::Click("#remove"));
    ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("uninstall-offer.htm"); })) << run->RunLog();
    ASSERT_TRUE(InstallerWindow::Click("#next"));
    ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("close-applications.htm"); })) << run->RunLog();
    const uint64_t main = InstallerWindow::Main();
    EXPECT_TRUE(InstallerWindow::Shown("#mainapp", main));
    EXPECT_TRUE(InstallerWindow::Shown("#header-text[status=remove]", main));
  }

  // The removal ran to its end with nothing of the product left, and the run ends with 0.
  void ExpectRemoved() {
    ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("removing-finished.htm"); }, 180)) << run->RunLog();
    EXPECT_EQ(Products(), "") << Products();
    EXPECT_EQ(EntryValue("UninstallString"), "");
    EXPECT_FALSE(stdfs::exists(run->Host(kAppFolder + L"tarn.exe")));
    EXPECT_FALSE(stdfs::exists(run->Host(kAppFolder + L"tray-app.exe")));
    EXPECT_FALSE(stdfs::exists(run->Host(kDesktopLink)));
    ASSERT_TRUE(InstallerWindow::Click("#finish"));
    EXPECT_EQ(installer.WaitForExit(), 0) << run->RunLog();
  }
};

TEST_P(UninstallRunningAppTest, TheApplicationIsClosedCarefullyBeforeTheRemoval) {
  const size_t app = StartFromShortcut(L"");
  ASSERT_NO_FATAL_FAILURE(ToTheClosePage());
  InstallerWindow::Picture(InstallerWindow::Main(), std::string("uninstall-close-applications-") + GetParam());
  EXPECT_TRUE(Alive(app));

  ASSERT_TRUE(InstallerWindow::Click("#next"));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(app); }, 30)) << Requests();
  EXPECT_TRUE(Has(Requests(), "StopUserApps carefully")) << Requests();
  EXPECT_FALSE(Has(Requests(), "force")) << Requests();
  ASSERT_NO_FATAL_FAILURE(ExpectRemoved());
}

// Unsaved work: the refusal keeps the page and the application; the next try runs out of time,
// and only the user's FORCE CLOSE ends it before the removal goes on.
TEST_P(UninstallRunningAppTest, UnsavedWorkIsClosedByForceOnlyOnTheUsersAnswer) {
  const size_t app = StartFromShortcut(L"--unsaved");
  ASSERT_NO_FATAL_FAILURE(ToTheClosePage());

  ASSERT_TRUE(InstallerWindow::Click("#next"));
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "StopUserApps carefully"); })) << Requests();
  ASSERT_TRUE(WaitUntil([] { return !InstallerWindow::ClosePageWaiting(); }, 30)) << run->RunLog();
  EXPECT_TRUE(InstallerWindow::FrameShown("close-applications.htm"));
  EXPECT_TRUE(Alive(app));
  EXPECT_EQ(Products().empty(), false);

  ASSERT_TRUE(InstallerWindow::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-force-close.htm") != 0; })) << run->RunLog();
  EXPECT_TRUE(Alive(app));
  EXPECT_FALSE(Has(Requests(), "force")) << Requests();
  ASSERT_TRUE(InstallerWindow::Click("#BtnClose", InstallerWindow::WindowOf("popup-force-close.htm")));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(app); }, 30)) << Requests();
  EXPECT_TRUE(Has(Requests(), "StopUserApps force")) << Requests();
  ASSERT_NO_FATAL_FAILURE(ExpectRemoved());
}

INSTANTIATE_TEST_SUITE_P(Languages, UninstallRunningAppTest, ::testing::Values("en", "de"));

// An operation on the installed product, from the uninstall entry to its completed page.
struct LateAppRow {
  const char* name;
  const char* entry;                                      // the entry's value the run starts from
  std::vector<std::pair<const char*, const char*>> road;  // each page and the click on it
  const char* heading;                                    // of the close page
  const char* completed;
  const char* leave;                                      // the completed page's way out
  bool removed;                                           // nothing of the product stays
};

void PrintTo(const LateAppRow& row, std::ostream* out) { *out << row.name; }

class LateAppTest : public RunningAppTest, public ::testing::WithParamInterface<LateAppRow> {
 protected:
  void SetUp() override {
    RunningAppTest::SetUp();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  }
};

// The application is opened, with a document it has not saved, after the window came up: the
// operation the user then starts looks for it again and goes through the close page's road (a
// careful close, refused; then the forced-close question, and nothing forced before its answer).
TEST_P(LateAppTest, AnApplicationOpenedAfterTheWindowCameUpIsClosedBeforeTheOperation) {
  const LateAppRow& row = GetParam();
  const std::string products = Products();
  installer.StartCommand(winsim::FromUtf8(EntryValue(row.entry)));
  ASSERT_TRUE(WaitUntil([&] { return InstallerWindow::FrameShown(row.road.front().first); })) << run->RunLog();
  const size_t app = StartApp(L"tarn.exe", L"--unsaved");
  for (const auto& [page, click] : row.road) {
    ASSERT_TRUE(WaitUntil([page = page] { return InstallerWindow::FrameShown(page); })) << page << run->RunLog();
    ASSERT_TRUE(InstallerWindow::Click(click)) << page << " " << click;
  }
  ASSERT_TRUE(WaitUntil([&] {
    return InstallerWindow::FrameShown("close-applications.htm") || InstallerWindow::FrameShown(row.completed);
  })) << run->RunLog();
  ASSERT_TRUE(InstallerWindow::FrameShown("close-applications.htm")) << "gone on with the application open";
  const uint64_t main = InstallerWindow::Main();
  EXPECT_TRUE(InstallerWindow::Shown("#mainapp", main));
  EXPECT_TRUE(InstallerWindow::Shown(std::string("#header-text[status=") + row.heading + "]", main));
  EXPECT_EQ(Products(), products);

  ASSERT_TRUE(InstallerWindow::Click("#next"));
  ASSERT_TRUE(WaitUntil([&] { return Has(Requests(), "StopUserApps carefully"); })) << Requests();
  ASSERT_TRUE(WaitUntil([] { return !InstallerWindow::ClosePageWaiting(); }, 30)) << run->RunLog();
  EXPECT_TRUE(InstallerWindow::FrameShown("close-applications.htm"));
  EXPECT_TRUE(Alive(app));
  EXPECT_EQ(Products(), products);

  ASSERT_TRUE(InstallerWindow::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::WindowOf("popup-force-close.htm") != 0; })) << run->RunLog();
  EXPECT_TRUE(Alive(app));
  EXPECT_FALSE(Has(Requests(), "force")) << Requests();
  EXPECT_EQ(Products(), products);
  ASSERT_TRUE(InstallerWindow::Click("#BtnClose", InstallerWindow::WindowOf("popup-force-close.htm")));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(app); }, 30)) << Requests();
  EXPECT_TRUE(Has(Requests(), "StopUserApps force")) << Requests() << run->RunLog();

  ASSERT_TRUE(WaitUntil([&] { return InstallerWindow::FrameShown(row.completed); }, 180)) << run->RunLog();
  EXPECT_EQ(Products(), row.removed ? "" : products);
  EXPECT_EQ(stdfs::exists(run->Host(kAppFolder + L"tarn.exe")), !row.removed);
  EXPECT_EQ(EntryValue("UninstallString").empty(), row.removed);
  ASSERT_TRUE(InstallerWindow::Click(row.leave));
  EXPECT_EQ(installer.WaitForExit(), 0) << run->RunLog();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LateAppTest,
    ::testing::Values(
        LateAppRow{"Remove", "UninstallString", {{"uninstall-welcome.htm", "#remove"}, {"uninstall-offer.htm", "#next"}},
                   "remove", "removing-finished.htm", "#finish", true},
        LateAppRow{"Modify", "ModifyPath", {{"custom-setup.htm", "#next"}}, "install", "modyfing-finished.htm", "#run",
                   false},
        LateAppRow{"Repair", "UninstallString", {{"uninstall-welcome.htm", "#repair"}}, "repair",
                   "repairing-finished.htm", "#run", false}),
    [](const ::testing::TestParamInfo<LateAppRow>& info) { return std::string(info.param.name); });

}  // namespace
