// The application update that a self-update or the installed application hands to the real
// executable ("/app-update" with the automatic mode), in machines with an older release of the
// product installed: the out-of-date modules come from the fake download server, the main
// module first, the tray balloon shows the run, and the run ends once the update has ended or
// its user stopped it from the balloon.
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

const std::string kOld = "14.0.300.1";

void PreInstall(const QuietRun& run, const std::string& file) {
  const std::wstring package = L"C:\\out\\" + winsim::FromUtf8(file);
  stdfs::create_directories(stdfs::path(run.Host(package)).parent_path());
  stdfs::copy_file(WINSIM_FIXTURES_DIR "/" + file, run.Host(package), stdfs::copy_options::overwrite_existing);
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS) << file;
}

// The release that the updates replace: its main module and the edit module.
void PreInstallOlderRelease(const QuietRun& run) {
  PreInstall(run, "main-features-" + kOld + "-x64.msi");
  PreInstall(run, "tarn-desktop14-edit-module-" + kOld + "-x64.msi");
}

std::string Version(const std::string& product) { return e2e::FindProduct(product).version; }

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  return at == std::string::npos ? text.size() + 1 : at;
}

// The run's last analytics document: the service gets them in arrays.
nlohmann::json LastDocument(const QuietRun& run) {
  const nlohmann::json documents = run.AnalyticsDocuments();
  if (documents.empty()) return nlohmann::json::object();
  return documents.back().is_array() ? documents.back().back() : documents.back();
}

// "download main success, install main success, ..." of the document.
std::string Events(const nlohmann::json& document) {
  std::string out;
  if (!document.contains("setup")) return out;
  for (const char* kind : {"download", "install"})
    for (const auto& item : document["setup"]["event"].value(kind, nlohmann::json::array()))
      out += (out.empty() ? "" : ", ") + std::string(kind) + " " + item.value("name", "") + " " + item.value("status", "");
  return out;
}

// "description (code)" of the document's installer error; "" without one.
std::string InstallerError(const nlohmann::json& document) {
  if (!document.contains("setup") || !document["setup"]["event"].contains("installerError")) return "";
  const nlohmann::json& error = document["setup"]["event"]["installerError"];
  return error.value("description", "") + " (" + error.value("errorCode", "") + ")";
}

std::string InstallerMode(const nlohmann::json& document) {
  return document.contains("setup") ? document["setup"]["event"]["installer"].value("mode", "") : "";
}

TEST(AutoUpdateExeTest, TheAutomaticApplicationUpdateBringsTheModulesUpToDateMainFirst) {
  struct Row {
    const char* name;
    const char* mainFolder;  // where the main link leads in the served folder
    const wchar_t* arguments;
    const char* logged;
    bool restarted;  // the application is started again at the end
  };
  const Row rows[] = {
      {"plain, the application was running", "", L"/app-update=1 /app-was-running",
       "Saving app-config.json on update on success ...", true},
      {"the main package asks for a restart", "reboot/", L"/app-update=1",
       "After error ERROR_SUCCESS_REBOOT_REQUIRED (3010).", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuietRun run;
    // A path's scripts answer in the order they came: the row's main link first.
    run.ServeModule("main", row.mainFolder + QuietRun::Package(QuietRun::PrefixOf("main")));
    run.ServeModules();
    PreInstallOlderRelease(run);
    ASSERT_EQ(Version("Tarn-main"), kOld);

    EXPECT_EQ(run.Run(row.arguments), 0) << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-ocr"), "");  // not installed before, not added by an update
    EXPECT_NE(log.find("AutoUpdate application, mode = 1"), std::string::npos) << log;
    EXPECT_LT(Find(log, "installed: main"), Find(log, "Install begin: edit")) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_NE(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_NE(log.find("ShowBalloon type:AutoUpdate src:ui/popup-auto-update.htm"), std::string::npos) << log;
    // Each updated module keeps the package it came from as its source for a later repair.
    for (const char* module : {"main", "edit"})
      EXPECT_EQ(run.InstallationValue(winsim::FromUtf8(module)),
                L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\" +
                    winsim::FromUtf8(QuietRun::Package(QuietRun::PrefixOf(module))))
          << module;
    // The application that ran when the update was asked for runs again afterwards.
    EXPECT_EQ(log.find("run application C:\\Program Files\\Tarn PDF Desktop 14\\") != std::string::npos, row.restarted)
        << log;
    EXPECT_EQ(QuietRun::Tool("tray").find("icon"), std::string::npos) << QuietRun::Tool("tray");

    const nlohmann::json document = LastDocument(run);
    EXPECT_EQ(InstallerMode(document), "auto update app") << document.dump(1);
    EXPECT_EQ(Events(document),
              "download main success, download edit success, install main success, install edit success")
        << document.dump(1);
    EXPECT_EQ(InstallerError(document), "") << document.dump(1);

    // The user's repair from Programs and Features afterwards finds every module's source.
    if (!row.restarted) continue;
    e2e::InstallerWindow repair;
    repair.Start(L"/uninstall");
    ASSERT_TRUE(e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("uninstall-welcome.htm"); }, 120))
        << run.RunLog();
    ASSERT_TRUE(e2e::InstallerWindow::Click("#repair"));
    ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find("Repair result:") != std::string::npos; }, 180))
        << run.RunLog();
    ASSERT_TRUE(e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("repairing-finished.htm"); }, 60))
        << run.RunLog();
    EXPECT_EQ(run.RunLog().find("Failed to repair"), std::string::npos) << run.RunLog();
    repair.End();
  }
}

// The installer as its user sees it in the tray: its windows through the automation channel.
class TrayRun : public e2e::InstallerWindow {
 public:
  explicit TrayRun(const std::wstring& arguments) { Start(arguments); }
  bool Started() const { return Pid() != 0; }
};

// The balloon's close asks whether to go on in the background; "no" stops the update wherever it
// is, the interruption balloon follows and its finish ends the run. Nothing is left half done: the
// older release stays as it was.
TEST(AutoUpdateExeTest, TheBalloonsCloseStopsTheRunAtEachStage) {
  struct Row {
    const char* name;
    std::function<void(QuietRun&)> serve;
    const char* stopAfter;   // the log record from which the stage runs
    const char* balloon;     // the page of the balloon that shows then
    const char* logged;
    const char* error;       // the analytics installer error
    const char* notBefore;   // a log record that comes only after the stop ("" for none)
  };
  const Row rows[] = {
      {"during the main package's transfer",
       [](QuietRun& run) {
         const std::string main = QuietRun::Package(QuietRun::PrefixOf("main"));
         QuietRun::ServeSlowly(main, 8);
         run.ServeModules();
       },
       "Query module name from url", "popup-auto-update.htm", "Download modules cancelled.",
       "Download modules cancelled. (420)", ""},
      {"before the main package's transfer, while the server names the file",
       [](QuietRun& run) {
         const std::string main = QuietRun::Package(QuietRun::PrefixOf("main"));
         // The run's own question comes first; the package scan may ask it too, at the same time,
         // and either answer may come later. Every question after the first is slow, so the
         // download's always is, whichever of the run's two came first.
         const std::string to = "https://127.0.0.1:{https}/" + main;
         QuietRun::Services().Script(nlohmann::json::array(
             {{{"path", "/x64/module/main"}, {"method", "HEAD"}, {"times", 1}, {"redirect", to}},
              {{"path", "/x64/module/main"}, {"method", "HEAD"}, {"delay_ms", 30000}, {"redirect", to}}}));
         run.ServeModules();
       },
       "Query module name from url", "popup-auto-update.htm", "Download modules cancelled.",
       "Download modules cancelled. (420)", "Module name is"},
      {"during the main package's installation",
       [](QuietRun& run) {
         run.ServeModule("main", "slow/" + QuietRun::Package(QuietRun::PrefixOf("main")));
         run.ServeModules();
       },
       "Install begin: main", "popup-auto-update.htm", "Install modules cancelled.", "Install modules cancelled. (420)",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuietRun run;
    row.serve(run);
    PreInstallOlderRelease(run);

    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find(row.stopAfter) != std::string::npos; }))
        << run.RunLog();
    ASSERT_TRUE(TrayRun::ClickIn(row.balloon, ".close-btn")) << QuietRun::Tool("ui list") << run.RunLog();
    ASSERT_TRUE(TrayRun::ClickIn("popup-continue-in-background.htm", "#no")) << QuietRun::Tool("ui list") << run.RunLog();
    ASSERT_TRUE(TrayRun::ClickIn("popup-interrupted.htm", "#finish")) << QuietRun::Tool("ui list") << run.RunLog();
    // Stopped by its user: the run ends as a cancelled one.
    EXPECT_EQ(tray.WaitForExit(), 420) << run.RunLog();

    const std::string log = run.RunLog();
    EXPECT_NE(log.find("Stopping AutoUpdater ..."), std::string::npos) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    if (*row.notBefore) {
      EXPECT_LT(Find(log, "Stopping AutoUpdater ..."), Find(log, row.notBefore)) << log;
    }
    EXPECT_EQ(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_EQ(Version("Tarn-main"), kOld) << log;
    EXPECT_EQ(Version("Tarn-edit"), kOld) << log;
    const nlohmann::json document = LastDocument(run);
    EXPECT_EQ(InstallerMode(document), "auto update app") << document.dump(1);
    EXPECT_EQ(InstallerError(document), row.error) << document.dump(1);
  }
}

// The product's application, started from its installed folder as its user starts it.
class RunningApp : public e2e::InstallerWindow {
 public:
  RunningApp(const QuietRun& run, const std::wstring& switches) : run_(run) {
    StartCommand(L"\"" + kAppFolder + L"tarn.exe\" --stay " + switches);
    // It serves its object once it has noted its start.
    started_ = Running() && e2e::WaitUntil([&] { return Requests().find("running") != std::string::npos; }, 20);
  }
  bool Started() const { return started_; }
  std::string Requests() const { return run_.ReadFile(kAppFolder + L"requests.txt"); }

  static inline const std::wstring kAppFolder = L"C:\\Program Files\\Tarn PDF Desktop 14\\";

 private:
  const QuietRun& run_;
  bool started_ = false;
};

// The update finds the product's application running before the main module's installation:
// nothing is installed, the tray gives way to the close-applications page in the main window,
// and once its user has let the application close, the update runs again from the tray, main
// module first, and starts the application again at its end. Unsaved work is never closed
// without the user's answer: the refusal keeps the page and the old release.
TEST(AutoUpdateExeTest, TheRunningApplicationIsClosedOnThePageAndStartedAgainAfterTheUpdate) {
  struct Row {
    const char* name;
    const wchar_t* appSwitches;
    bool unsaved;
  };
  const Row rows[] = {
      {"the application closes when asked", L"", false},
      {"the application holds unsaved work", L"--unsaved", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuietRun run;
    run.ServeModules();
    PreInstallOlderRelease(run);
    RunningApp app(run, row.appSwitches);
    ASSERT_TRUE(app.Started()) << app.Requests();

    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([] { return TrayRun::FrameShown("close-applications.htm"); }, 120))
        << QuietRun::Tool("ui list") << run.RunLog();
    const uint64_t main = TrayRun::WindowOf("main.htm");
    {
      const std::string log = run.RunLog();
      EXPECT_NE(log.find("Downloading main complete."), std::string::npos) << log;
      EXPECT_EQ(log.find("Install begin:"), std::string::npos) << log;
      EXPECT_EQ(log.find("Show Completed view ..."), std::string::npos) << log;
    }
    EXPECT_TRUE(TrayRun::Shown("#mainapp", main));
    EXPECT_EQ(QuietRun::Tool("tray").find("icon"), std::string::npos) << QuietRun::Tool("tray");
    EXPECT_EQ(TrayRun::WindowOf("popup-auto-update.htm"), 0u) << QuietRun::Tool("ui list");
    EXPECT_EQ(Version("Tarn-main"), kOld);

    if (row.unsaved) {
      // Its user cancels the save question: the page stays and nothing is installed.
      ASSERT_TRUE(TrayRun::ClickIn("main.htm", "#next"));
      ASSERT_TRUE(e2e::WaitUntil([&] { return app.Requests().find("StopUserApps carefully") != std::string::npos; }))
          << app.Requests();
      ASSERT_TRUE(e2e::WaitUntil([&] { return !TrayRun::ClosePageWaiting(main); }, 30)) << run.RunLog();
      EXPECT_TRUE(TrayRun::FrameShown("close-applications.htm"));
      EXPECT_TRUE(app.Running());
      EXPECT_EQ(Version("Tarn-main"), kOld);
      EXPECT_EQ(run.RunLog().find("Install begin:"), std::string::npos);
      // The next careful close runs out of time; the user's FORCE CLOSE ends the application.
      ASSERT_TRUE(TrayRun::ClickIn("main.htm", "#next"));
      ASSERT_TRUE(TrayRun::ClickIn("popup-force-close.htm", "#BtnClose")) << QuietRun::Tool("ui list") << run.RunLog();
      ASSERT_TRUE(e2e::WaitUntil([&] { return !app.Running(); }, 30)) << app.Requests();
      EXPECT_NE(app.Requests().find("StopUserApps force"), std::string::npos) << app.Requests();
    } else {
      ASSERT_TRUE(TrayRun::ClickIn("main.htm", "#next"));
      ASSERT_TRUE(e2e::WaitUntil([&] { return !app.Running(); }, 30)) << app.Requests();
      EXPECT_EQ(app.Requests().find("force"), std::string::npos) << app.Requests();
    }

    EXPECT_EQ(tray.WaitForExit(180), 0) << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << log;
    EXPECT_LT(Find(log, "installed: main"), Find(log, "Install begin: edit")) << log;
    EXPECT_NE(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_NE(log.find("run application C:\\Program Files\\Tarn PDF Desktop 14\\"), std::string::npos) << log;
    const nlohmann::json document = LastDocument(run);
    EXPECT_EQ(InstallerError(document), "") << document.dump(1);
    EXPECT_NE(Events(document).find("install main success, install edit success"), std::string::npos)
        << document.dump(1);
  }
}

// The balloon's close holds the run while its question is open: the transfer takes no more
// bytes and Windows Installer waits at its next message; "yes" lets the run go on where it was,
// and it ends as a plain update does.
TEST(AutoUpdateExeTest, TheCloseQuestionPausesTheRunAndItsAnswerResumesIt) {
  struct Row {
    const char* name;
    std::function<void(QuietRun&)> serve;
    const char* holdAfter;  // the log record from which the stage runs
    const char* doneAfter;  // the log record that ends it
    nlohmann::json facts = nullptr;  // the machine's for the run, once the older release is in
  };
  const std::string main = QuietRun::Package(QuietRun::PrefixOf("main"));
  const Row rows[] = {
      {"during the main package's transfer",
       [&](QuietRun& run) {
         QuietRun::ServeSlowly(main, 15);
         run.ServeModules();
       },
       "Query module name from url", "Downloading main complete."},
      // The engine is slowed for the run only, to some 20 s for the main package: long enough to
      // be held in the middle, short enough to finish once let go.
      {"during the main package's installation", [&](QuietRun& run) { run.ServeModules(); },
       "Install begin: main", "Install end: main", {{"faults", {{"msi_progress_delay_ms", 45}}}}},
  };
  const std::wstring partial = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\" + winsim::FromUtf8(main);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuietRun run;
    row.serve(run);
    PreInstallOlderRelease(run);
    if (!row.facts.is_null()) run.SetFacts(row.facts);

    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find(row.holdAfter) != std::string::npos; }))
        << run.RunLog();
    // The balloon may still be on its way when the stage begins.
    auto shown = [&] { return TrayRun::Text("#progress-text", TrayRun::WindowOf("popup-auto-update.htm")); };
    ASSERT_TRUE(e2e::WaitUntil([&] { return shown().find("% complete") != std::string::npos; })) << shown();
    ASSERT_TRUE(TrayRun::ClickIn("popup-auto-update.htm", ".close-btn")) << QuietRun::Tool("ui list") << run.RunLog();
    ASSERT_TRUE(e2e::WaitUntil([] { return TrayRun::WindowOf("popup-continue-in-background.htm") != 0; }))
        << QuietRun::Tool("ui list");
    ASSERT_NE(run.RunLog().find("PauseActive true"), std::string::npos) << run.RunLog();
    // Held: the bytes on the disk and the balloon's percentage stay where they were.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uintmax_t bytes = stdfs::exists(run.Host(partial)) ? stdfs::file_size(run.Host(partial)) : 0;
    const std::string before = shown();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(stdfs::exists(run.Host(partial)) ? stdfs::file_size(run.Host(partial)) : 0, bytes);
    EXPECT_EQ(shown(), before);
    EXPECT_NE(before.find("% complete"), std::string::npos) << before;
    EXPECT_EQ(run.RunLog().find(row.doneAfter), std::string::npos) << run.RunLog();
    // Held in the middle of the upgrade, the older release may already be gone; the new one is
    // not there before the end.
    if (row.facts.is_null()) {
      EXPECT_EQ(Version("Tarn-main"), kOld);
    } else {
      EXPECT_NE(Version("Tarn-main"), QuietRun::kVersion);
    }

    ASSERT_TRUE(TrayRun::ClickIn("popup-continue-in-background.htm", "#yes")) << QuietRun::Tool("ui list");
    EXPECT_EQ(tray.WaitForExit(300), 0) << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_NE(log.find("PauseActive false"), std::string::npos) << log;
    EXPECT_EQ(log.find("modules cancelled."), std::string::npos) << log;
    EXPECT_NE(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << log;
    EXPECT_EQ(InstallerError(LastDocument(run)), "");
  }
}

// The older release as its installation recorded it: each module's package is its repair source.
void RecordOlderSources() {
  for (const auto& [module, file] : {std::pair<std::wstring, std::string>{L"main", "main-features-" + kOld + "-x64.msi"},
                                     {L"edit", "tarn-desktop14-edit-module-" + kOld + "-x64.msi"}}) {
    const std::wstring path = L"C:\\out\\" + winsim::FromUtf8(file);
    // Where the 32-bit installer keeps them.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, module.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// The user's repair from Programs and Features: true when it finished.
bool RepairFinishes(const QuietRun& run) {
  e2e::InstallerWindow repair;
  repair.Start(L"/uninstall");
  if (!e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("uninstall-welcome.htm"); }, 120)) return false;
  if (!e2e::InstallerWindow::Click("#repair")) return false;
  if (!e2e::WaitUntil([&] { return run.RunLog().find("Repair result:") != std::string::npos; }, 180)) return false;
  const bool finished = e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("repairing-finished.htm"); }, 30);
  repair.End();
  return finished && run.RunLog().find("Failed to repair") == std::string::npos;
}

// A main package that fails, or that Windows Installer ends with a warning: the balloon turns to
// its error once, its close ends the run (nothing runs any more to go on with) with the failure's
// code, the older release stays whole, and a repair afterwards finds each module's source.
TEST(AutoUpdateExeTest, AFailedUpdateShowsOneErrorEndsWithItsCodeAndLeavesARepairableRelease) {
  for (const char* folder : {"fails/", "warns/"}) {
    SCOPED_TRACE(folder);
    QuietRun run;
    run.ServeModule("main", folder + QuietRun::Package(QuietRun::PrefixOf("main")));
    run.ServeModules();
    PreInstallOlderRelease(run);
    RecordOlderSources();

    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find("Install modules error.") != std::string::npos; }, 180))
        << run.RunLog();
    ASSERT_TRUE(e2e::WaitUntil([] {
      return TrayRun::Shown("body[view-state=\"error\"]", TrayRun::WindowOf("popup-auto-update.htm"));
    })) << QuietRun::Tool("ui list") << run.RunLog();
    // A moment for a second balloon that would follow.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(TrayRun::ClickIn("popup-auto-update.htm", ".close-btn")) << QuietRun::Tool("ui list");
    EXPECT_EQ(tray.WaitForExit(), 8) << QuietRun::Tool("ui list") << run.RunLog();
    // One balloon showed the error, and its close asked nothing.
    const std::string log = run.RunLog();
    size_t errors = 0;
    for (size_t at = log.find("ShowBalloon type:Failed"); at != std::string::npos;
         at = log.find("ShowBalloon type:Failed", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(log.find("Install modules error. InstallModuleFail"), std::string::npos) << log;
    EXPECT_EQ(InstallerError(LastDocument(run)), "Install modules error. (8)");
    EXPECT_EQ(Version("Tarn-main"), kOld);
    EXPECT_EQ(Version("Tarn-edit"), kOld);
    EXPECT_EQ(run.InstallationValue(L"main"), L"C:\\out\\main-features-" + winsim::FromUtf8(kOld) + L"-x64.msi");
    EXPECT_TRUE(RepairFinishes(run)) << run.RunLog();
  }
}

// The wizard's own update road (a start without switches on a machine with an older release):
// a newer main package that fails leaves the older main module with its own package as its repair
// source, so that a repair afterwards finishes. (The road removes the out-of-date modules before
// the main package, and the value of each with them.)
TEST(AutoUpdateExeTest, AFailedUpdateThroughTheWizardLeavesARepairableRelease) {
  QuietRun run;
  run.ServeModule("main", "fails/" + QuietRun::Package(QuietRun::PrefixOf("main")));
  run.ServeModules();
  PreInstallOlderRelease(run);
  RecordOlderSources();

  e2e::InstallerWindow wizard;
  wizard.Start(L"");
  ASSERT_TRUE(e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("welcome.htm"); }, 120)) << run.RunLog();
  // The update's welcome page: its NEXT updates the product.
  ASSERT_TRUE(e2e::InstallerWindow::Click("#Next")) << e2e::InstallerWindow::Windows();
  ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find("Failed to install main") != std::string::npos; }, 180))
      << run.RunLog();
  ASSERT_TRUE(e2e::WaitUntil([] {
    return e2e::InstallerWindow::Shown("body[view-state=\"error\"]", e2e::InstallerWindow::WindowOf("popup-silent.htm"));
  })) << QuietRun::Tool("ui list") << run.RunLog();
  ASSERT_TRUE(e2e::InstallerWindow::Click("#error-details", e2e::InstallerWindow::WindowOf("popup-silent.htm")));
  ASSERT_TRUE(e2e::WaitUntil([] { return e2e::InstallerWindow::FrameShown("error-details.html"); })) << run.RunLog();
  EXPECT_NE(e2e::InstallerWindow::Text("#main", e2e::InstallerWindow::Main()).find("MSI Error 1603"), std::string::npos)
      << e2e::InstallerWindow::Text("#main", e2e::InstallerWindow::Main());
  ASSERT_TRUE(e2e::InstallerWindow::Click("#next"));
  EXPECT_EQ(wizard.WaitForExit(), 8) << run.RunLog();

  EXPECT_EQ(Version("Tarn-main"), kOld);
  EXPECT_EQ(run.InstallationValue(L"main"), L"C:\\out\\main-features-" + winsim::FromUtf8(kOld) + L"-x64.msi");
  EXPECT_EQ(Version("Tarn-edit"), "");
  EXPECT_EQ(run.InstallationValue(L"edit"), L"");
  EXPECT_TRUE(RepairFinishes(run)) << run.RunLog();
}

// The machine restarts while the new main package installs: the restart rolls the interrupted
// installation back, so that the next automatic update finds the older release whole and brings
// it up to date, and a repair afterwards finishes.
TEST(AutoUpdateExeTest, ARestartDuringTheUpdateLeavesAReleaseTheNextRunUpdates) {
  QuietRun run;
  run.ServeModules();
  PreInstallOlderRelease(run);
  RecordOlderSources();
  run.SetFacts({{"faults", {{"msi_progress_delay_ms", 45}}}});
  {
    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([&] { return run.RunLog().find("Install begin: main") != std::string::npos; }, 180))
        << run.RunLog();
    // Well inside the main package's session: its rollback script is there and files are placed.
    auto inProgress = [] {
      return QuietRun::Tool("reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress\" "
                            "/v RollbackScript /reg:64")
                 .find("Config.Msi") != std::string::npos;
    };
    ASSERT_TRUE(e2e::WaitUntil(inProgress, 60)) << run.RunLog();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(inProgress()) << run.RunLog();
    const std::string restarted = QuietRun::Tool("reboot");
    EXPECT_NE(restarted.find("rolled back 1 interrupted installation(s)"), std::string::npos) << restarted;
    EXPECT_FALSE(tray.Running());
  }
  EXPECT_EQ(Version("Tarn-main"), kOld);
  EXPECT_EQ(Version("Tarn-edit"), kOld);
  EXPECT_NE(QuietRun::Tool("products").find(kOld), std::string::npos);
  EXPECT_EQ(run.InstallationValue(L"main"), L"C:\\out\\main-features-" + winsim::FromUtf8(kOld) + L"-x64.msi");

  run.SetFacts(nlohmann::json::object());
  TrayRun again(L"/app-update=1");
  ASSERT_TRUE(again.Started());
  EXPECT_EQ(again.WaitForExit(300), 0) << run.RunLog();
  EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << run.RunLog();
  EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << run.RunLog();
  EXPECT_TRUE(RepairFinishes(run)) << run.RunLog();
}

// With nothing out of date the balloon says so in its error state and changes nothing; its user
// leaves through the close, which asks nothing (nothing runs), and the run ends as up to date.
// Run twice: the second run finds the first one's location cache and still asks the geo-IP
// service again, as an update run long after the installation must.
TEST(AutoUpdateExeTest, ACurrentInstallationIsLeftAsItIs) {
  QuietRun run;
  run.ServeModules();
  PreInstall(run, "main-features-" + std::string(QuietRun::kVersion) + "-x64.msi");
  size_t lookups = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    TrayRun tray(L"/app-update=1");
    ASSERT_TRUE(tray.Started());
    ASSERT_TRUE(e2e::WaitUntil([] { return TrayRun::WindowOf("popup-silent.htm") != 0; })) << run.RunLog();
    ASSERT_TRUE(e2e::WaitUntil([&] {
      return run.RunLog().find("ShowBalloon type:Failed for extra mode:8") != std::string::npos;
    })) << run.RunLog();
    ASSERT_TRUE(TrayRun::ClickIn("popup-silent.htm", ".close-btn")) << QuietRun::Tool("ui list");
    EXPECT_EQ(tray.WaitForExit(), 9) << QuietRun::Tool("ui list") << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_NE(log.find("Update warning. Already up to date."), std::string::npos) << log;
    EXPECT_EQ(log.find("Install begin:"), std::string::npos) << log;
    EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion);
    const nlohmann::json document = LastDocument(run);
    EXPECT_EQ(InstallerError(document), "Update warning. Already up to date. (9)") << document.dump(1);

    const size_t now = QuietRun::Services().RequestsTo("/ipservice.asmx").size();
    EXPECT_GT(now, lookups);
    lookups = now;
    EXPECT_TRUE(stdfs::exists(run.Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\installer-cache")));
  }
}

}  // namespace
