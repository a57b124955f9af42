// The install presenter's run: the order in which it hands out the modules, how a failure or a
// stop ends that, the wait of later requests for the main module, what ends a run and how the
// progress reaches the page. The module work itself is scripted here; the run against real
// packages and services is an end-to-end test.
#include "DownloadProgress.h"
#include "IMainFarme.h"
#include "IProductIntegration.h"
#include "InstallPresenter.h"
#include "InstallProgress.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"
#include "fresh_machine.h"
#include "options_stub.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace VeldInstaller;
using Options::ExtraMode_t;
using namespace std::chrono_literals;

namespace {

class FakeOptions : public options_test::OptionsStub {
 public:
  uint32_t installed = 0, wanted = 0, outOfDate = 0, errorCount = 0;
  bool optional = false;
  std::vector<uint32_t> storedWanted;
  uint32_t GetInstalledModules() override { return installed; }
  uint32_t GetInstalledModulesCached() override { return installed; }
  uint32_t GetModulesToInstall() override { return wanted; }
  void SetModulesToInstall(uint32_t modules) override {
    storedWanted.push_back(modules);
    wanted = modules;
  }
  uint32_t GetOutOfDateModules(uint32_t modules, bool, bool, Config::FileVersion*, bool) override {
    return outOfDate & (modules | 0x80000000u);
  }
  uint32_t GetModuleErrorCount() override { return errorCount; }
  bool HasOptionalModules() override { return optional; }
  std::wstring version;
  std::wstring GetPackageVersion() override { return version; }
  void SetPackageVersion(const std::wstring& v) override { version = v; }
  // Called as a module is handed out, before its worker starts.
  std::function<void(const std::wstring&)> onRemoveError;
  void RemoveModuleError(const std::wstring& name) override {
    if (onRemoveError) onRemoveError(name);
  }
};

// Holds the threads that arrive at it until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> guard(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  bool WaitArrived(int count = 1) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class FakeFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t kind) override {
    std::lock_guard<std::mutex> guard(lock);
    balloons.push_back(kind);
  }
  void CloseBalloon() override {}
  bool IsClosing() const override { return closing; }
  void Close() override { ++closed; }
  void SetCurrentModeLabel(const Action& action) override {
    std::lock_guard<std::mutex> guard(lock);
    actions.push_back(action);
  }
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }

  std::vector<Balloon_t> Balloons() {
    std::lock_guard<std::mutex> guard(lock);
    return balloons;
  }
  std::mutex lock;
  std::vector<Balloon_t> balloons;
  std::vector<Action> actions;
  std::atomic<bool> closing{false};
  std::atomic<int> closed{0};
};

class RecordingView : public IInstallView {
 public:
  void SetCurrentModeLabel(const Action& action) override { actions.push_back(action); }
  void Stop() override {}
  void Close() override { ++closed; }
  std::vector<Action> actions;
  std::atomic<int> closed{0};
};

// Module work that takes a little time and fails where a test says; downloads and
// installations write one event each at their start and end.
class ScriptedPresenter : public InstallPresenter {
 public:
  ~ScriptedPresenter() override { StopAndWaitAll(); }

  std::set<uint32_t> failDownload, failInstall;
  std::function<void(uint32_t)> onDownload, onInstall;
  std::vector<uint32_t> Removed() {
    std::lock_guard<std::mutex> guard(lock_);
    return removed_;
  }

  // Counts as running module work, as the real workers do.
  struct Busy {
    explicit Busy(ScriptedPresenter& p) : presenter(p) { ++presenter.m_ActiveWorkers; }
    ~Busy() {
      --presenter.m_ActiveWorkers;
      presenter.NotifyStateChanged();
    }
    ScriptedPresenter& presenter;
  };

  InstallerExitCode DownloadModuleByIdAndInstall(uint32_t module, bool installAfterDownload) override {
    if (IsStopped()) {
      const InstallerExitCode result = InstallPresenter::DownloadModuleByIdAndInstall(module, installAfterDownload);
      Record("cancelled " + Name(module) + " " + std::to_string(result));
      return result;
    }
    Busy busy(*this);
    Record("download " + Name(module));
    if (onDownload) onDownload(module);
    std::this_thread::sleep_for(20ms);
    if (failDownload.count(module)) {
      m_FailedModules |= module;
      m_ModulesInProgress &= ~module;
      Record("download failed " + Name(module));
      return DownloadModuleFail;
    }
    Record("downloaded " + Name(module));
    StartInstallThread(module, L"C:\\Downloads\\package.msi");
    return Success;
  }

  InstallerExitCode InstallModule(uint32_t module, std::wstring) override {
    if (IsStopped()) {
      m_ModulesInProgress &= ~module;
      return Cancel;
    }
    Busy busy(*this);
    Record("install " + Name(module));
    if (onInstall) onInstall(module);
    std::this_thread::sleep_for(40ms);
    m_ModulesInProgress &= ~module;
    if (failInstall.count(module)) {
      m_FailedModules |= module;
      Record("install failed " + Name(module));
      return InstallModuleFail;
    }
    SetInstalledState(module, false);
    Record("installed " + Name(module));
    return InstallModuleSuccess;
  }

  void MarkInProgress(uint32_t modules) { m_ModulesInProgress |= modules; }
  // What a retry does first: the run may go on.
  void Resume() { m_Stopped.store(false); }
  void MarkFailed(uint32_t modules) { m_FailedModules |= modules; }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  std::vector<std::string> Downloads() {
    std::vector<std::string> downloads;
    for (const std::string& e : Events())
      if (e.rfind("download ", 0) == 0 && e.rfind("download failed ", 0) != 0) downloads.push_back(e.substr(9));
    return downloads;
  }

 protected:
  void UninstallModuleByName(const std::wstring& name) override {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> guard(lock_);
    removed_.push_back(name == L"main" ? 1 : name == L"edit" ? 2 : name == L"ocr" ? 4 : 8);
  }
  void ApplyFeatureStates() override {
    if (onFeatures) onFeatures();
  }

 public:
  std::function<void()> onFeatures;

 private:
  static std::string Name(uint32_t module) {
    return module == 1 ? "main" : module == 2 ? "edit" : module == 4 ? "ocr" : module == 8 ? "ocr-tess" : "?";
  }
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;
  std::vector<std::string> events_;
  std::vector<uint32_t> removed_;
};

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetInstallerFolders();
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
    options = std::make_shared<FakeOptions>();
    Options::OptionsImpl::SetInstance(options);
    frame = std::make_shared<FakeFrame>();
    ViewHolderImpl::Instance().SetMainFrame(frame);
    ViewHolderImpl::Instance().SetUpdateRun(false);
  }
  void TearDown() override {
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    ViewHolderImpl::Instance().SetUpdateRun(false);
    Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    detail::ResetInstallerFolders();
  }

  std::string LogText() const {
    const std::wstring file = logger->GetCurrentFileName();
    if (file.empty()) return std::string();
    winsim::filesystem::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }

  winsim::testing::FreshMachine machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<FakeOptions> options;
  std::shared_ptr<FakeFrame> frame;
};

TEST_F(PresenterTest, TheMainModuleGoesFirstAndAloneThenOneDownloadAtATime) {
  ScriptedPresenter presenter;
  presenter.DownloadAndInstallModules(15);
  // The last installation may still run when the orchestration returns.
  for (int i = 0; i < 200 && presenter.GetActiveWorkers() != 0; ++i) std::this_thread::sleep_for(10ms);
  const std::vector<std::string> events = presenter.Events();
  EXPECT_EQ(presenter.Downloads(), (std::vector<std::string>{"main", "edit", "ocr", "ocr-tess"}));
  // The main module is installed before any other download starts.
  EXPECT_LT(IndexOf(events, "installed main"), IndexOf(events, "download edit"));
  // Downloads never overlap; each installation follows its download.
  for (const char* name : {"main", "edit", "ocr", "ocr-tess"}) {
    EXPECT_LT(IndexOf(events, std::string("downloaded ") + name), IndexOf(events, std::string("install ") + name));
    EXPECT_LT(IndexOf(events, std::string("install ") + name), events.size()) << name;
  }
  for (const auto& [first, next] : {std::pair<const char*, const char*>{"edit", "ocr"}, {"ocr", "ocr-tess"}}) {
    EXPECT_LT(IndexOf(events, std::string("downloaded ") + first), IndexOf(events, std::string("download ") + next));
    EXPECT_LT(IndexOf(events, std::string("installed ") + first), IndexOf(events, std::string("install ") + next));
  }
  EXPECT_EQ(presenter.GetModulesInProgress(), 0u);
  EXPECT_EQ(presenter.GetActiveWorkers(), 0);
}

TEST_F(PresenterTest, FailuresSkipsAndMasksOfTheOrchestration) {
  struct Row {
    const char* name;
    uint32_t mask;
    std::set<uint32_t> failDownload, failInstall;
    uint32_t inProgress, failedBefore;
    std::vector<std::string> downloads;
    std::vector<std::string> records;
  };
  const Row rows[] = {
      {"main fails to download", 15, {1}, {}, 0, 0, {"main"}, {"Finished DownloadModules, failedConf:0x00000001"}},
      {"main fails to install", 15, {}, {1}, 0, 0, {"main"}, {"Finished DownloadModules, failedConf:0x00000001"}},
      {"edit fails, the others are still tried", 15, {2}, {}, 0, 0, {"main", "edit", "ocr", "ocr-tess"},
       {"Finished DownloadModules, conf:0x0000000f"}},
      {"main already in progress", 1, {}, {}, 1, 0, {}, {"Finished DownloadModules, conf:0x00000001"}},
      {"an earlier failure", 6, {}, {}, 0, 1, {}, {"Finished DownloadModules, failedConf:0x00000001"}},
      {"bit 16 starts nothing but is printed", 0x13, {}, {}, 0, 0, {"main", "edit"},
       {"Starting DownloadModules, conf:0x00000013", "Finished DownloadModules, conf:0x00000013"}},
      {"empty mask", 0, {}, {}, 0, 0, {}, {"Starting DownloadModules, conf:0x00000000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t logStart = LogText().size();
    {
      ScriptedPresenter presenter;
      presenter.failDownload = row.failDownload;
      presenter.failInstall = row.failInstall;
      presenter.MarkInProgress(row.inProgress);
      presenter.MarkFailed(row.failedBefore);
      presenter.DownloadAndInstallModules(row.mask);
      EXPECT_EQ(presenter.Downloads(), row.downloads);
    }
    const std::string log = LogText().substr(logStart);
    for (const std::string& record : row.records) EXPECT_NE(log.find(record), std::string::npos) << record << log;
    if (row.mask == 0) {
      EXPECT_EQ(Count(log, "DownloadModules"), 2u) << log;
    }
  }
}

TEST_F(PresenterTest, AStopDuringTheMainModuleCancelsTheOthersWithoutDownloading) {
  ScriptedPresenter presenter;
  presenter.onDownload = [&](uint32_t module) {
    if (module == 1) presenter.StopAll();
  };
  presenter.DownloadAndInstallModules(15);
  EXPECT_EQ(presenter.Downloads(), std::vector<std::string>{"main"});
  const std::vector<std::string> events = presenter.Events();
  for (const char* name : {"edit", "ocr", "ocr-tess"})
    EXPECT_NE(std::find(events.begin(), events.end(), std::string("cancelled ") + name + " 420"), events.end())
        << name;
  EXPECT_EQ(std::find(events.begin(), events.end(), "install main"), events.end());
  EXPECT_EQ(Count(LogText(), "Canceled DownloadModules ..."), 3u);
  // A retry on this presenter starts them again.
  EXPECT_EQ(presenter.GetModulesInProgress(), 0u);
}

TEST_F(PresenterTest, LaterRequestsWaitForTheMainModuleAndGiveUpWhenItFails) {
  {
    ScriptedPresenter presenter;
    presenter.DownloadModulesWithMainWait(2 | 4);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(presenter.Downloads().empty());
    EXPECT_GE(Count(LogText(), "Waiting for something ..."), 1u);
    presenter.SetInstalledState(1, false);
    for (int i = 0; i < 200 && presenter.Downloads().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(presenter.Downloads(), (std::vector<std::string>{"edit", "ocr"}));
  }
  {
    // A main module that failed is not going to be installed by this run.
    ScriptedPresenter presenter;
    presenter.failDownload = {1};
    presenter.DownloadModulesWithMainWait(2);
    presenter.DownloadAndInstallModules(1);
    for (int i = 0; i < 200 && LogText().find("dropped") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(LogText().find("DownloadModulesWithMainWait: the main module will not be installed, 0x00000002 dropped"),
              std::string::npos);
    EXPECT_EQ(presenter.Downloads(), std::vector<std::string>{"main"});
  }
}

TEST_F(PresenterTest, UnwantedModulesAreRemovedOneAfterAnotherMainLast) {
  options->installed = 1 | 2 | 4;
  options->wanted = 4;
  {
    ScriptedPresenter presenter;
    presenter.UninstallModules();
    for (int i = 0; i < 200 && presenter.Removed().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(presenter.Removed(), (std::vector<uint32_t>{2, 1}));
  }
  const std::string log = LogText();
  EXPECT_LT(log.find("starting uninstall edit ..."), log.find("starting uninstall main ..."));
  EXPECT_EQ(log.find("starting uninstall ocr ..."), std::string::npos);
}

TEST_F(PresenterTest, WhatARunFetchesFromTheInstalledWantedAndOutOfDateModules) {
  struct Row {
    const char* name;
    ExtraMode_t mode;
    uint32_t installed, wanted, outOfDate;
    std::vector<std::string> downloads;
    const char* record;  // expected in the log
    std::vector<Balloon_t> balloons;
    ExtraMode_t modeAfter;
  };
  const Row rows[] = {
      {"fresh installation", ExtraMode_t::Install, 0, 15, 0, {"main", "edit", "ocr", "ocr-tess"},
       "DownloadModules, config:0x0000000f", {}, ExtraMode_t::Install},
      {"update: main out of date", ExtraMode_t::Update, 1 | 4, 1 | 2, 1, {"main", "edit"},
       "DownloadModules, config:0x00000003", {}, ExtraMode_t::Update},
      {"update: everything current", ExtraMode_t::Update, 1 | 2, 1 | 2, 0, {},
       "Installation warning. Already up to date. Cannot update v.14.0.355.3101", {Balloon_t::Completed},
       ExtraMode_t::None},
      {"installation: everything current", ExtraMode_t::Install, 1, 1, 0, {}, "", {}, ExtraMode_t::None},
      {"modules asked for: nothing to do", ExtraMode_t::InstallModules, 1, 1, 0, {}, "Show Completed view ...",
       {Balloon_t::Completed}, ExtraMode_t::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options->installed = row.installed;
    options->wanted = row.wanted;
    options->outOfDate = row.outOfDate;
    options->extraMode = row.mode;
    options->SetPackageVersion(L"14.0.355.3101");
    frame->balloons.clear();
    const size_t logStart = LogText().size();
    {
      ScriptedPresenter presenter;
      presenter.CheckInstalledModules();
      presenter.StopAll();
      EXPECT_EQ(presenter.Downloads(), row.downloads);
    }
    const std::string log = LogText().substr(logStart);
    if (*row.record) {
      EXPECT_NE(log.find(row.record), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("DownloadModules"), std::string::npos) << log;
    }
    EXPECT_EQ(frame->Balloons(), row.balloons);
    EXPECT_EQ(options->GetExtraMode(), row.modeAfter);
  }
}

TEST_F(PresenterTest, TheOutcomeOfARun) {
  using RunBalloon = InstallPresenter::RunBalloon;
  struct Row {
    const char* name;
    InstallPresenter::RunFacts facts;
    bool defaults, shortcuts, close, mainFailed;
    RunBalloon balloon;
  };
  auto first = [](bool main, uint32_t failed, uint32_t show, uint32_t app, uint32_t modules) {
    InstallPresenter::RunFacts f;
    f.mainInstalled = main;
    f.failedModules = failed;
    f.showFlags = show;
    f.appFlags = app;
    f.modulesToInstall = modules;
    f.hasView = true;
    return f;
  };
  auto update = [](ExtraMode_t mode, uint32_t errors, uint32_t failed) {
    InstallPresenter::RunFacts f;
    f.updateRun = true;
    f.extraMode = mode;
    f.moduleErrorTexts = errors;
    f.failedModules = failed;
    f.mainInstalled = true;
    f.hasView = true;
    return f;
  };
  const Row rows[] = {
      {"main alone, run the application", first(true, 0, 0, 0x20, 1), true, false, true, false, RunBalloon::None},
      {"main and edit, run the application", first(true, 0, 0, 0x20, 3), true, false, false, false,
       RunBalloon::Completed},
      {"e-mail collection window", first(true, 0, 4, 0x20, 3), false, false, true, false, RunBalloon::None},
      {"edit failed after main", first(true, 2, 0, 0x20, 3), false, false, false, false, RunBalloon::Progress},
      {"main failed", first(false, 1, 0, 0x20, 3), false, false, false, false, RunBalloon::Progress},
      {"main ended without being installed", first(false, 0, 0, 0x20, 3), false, false, false, true,
       RunBalloon::Progress},
      {"update without error texts", update(ExtraMode_t::Update, 0, 0), false, true, false, false,
       RunBalloon::Completed},
      {"modules asked for, error texts, nothing failed", update(ExtraMode_t::InstallModules, 1, 0), false, false,
       false, false, RunBalloon::None},
      {"modules asked for, edit failed", update(ExtraMode_t::InstallModules, 1, 2), false, false, false, false,
       RunBalloon::Progress},
      {"automatic update", update(ExtraMode_t::AutoUpdate, 0, 0), false, false, true, false, RunBalloon::None},
      {"update that had nothing to do", update(ExtraMode_t::None, 0, 0), false, false, true, false,
       RunBalloon::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InstallPresenter::RunEnd end = InstallPresenter::DecideRunEnd(row.facts);
    EXPECT_TRUE(end.end);
    EXPECT_EQ(end.defaultSettings, row.defaults);
    EXPECT_EQ(end.recreateShortcuts, row.shortcuts);
    EXPECT_EQ(end.closeView, row.close);
    EXPECT_EQ(end.mainFailed, row.mainFailed);
    EXPECT_EQ(end.balloon, row.balloon);
  }
}

// The checker on its thread: it waits while module work runs, decides once the work ends (woken
// by it, not a second later), and ends early on a closing window.
TEST_F(PresenterTest, TheCheckerDecidesOnceTheWorkEndsAndStopsWithTheWindow) {
  ViewHolderImpl::Instance().SetUpdateRun(true);
  options->extraMode = ExtraMode_t::InstallModules;
  {
    ScriptedPresenter presenter;
    RecordingView view;
    presenter.SetView(&view);
    presenter.StartModifyFeatures(L"edit");  // not the main module: nothing starts
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(LogText().find("ThreadChecker tick"), std::string::npos);
    std::chrono::steady_clock::time_point released;
    {
      ScriptedPresenter::Busy busy(presenter);
      presenter.StartModifyFeatures(L"main");
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(frame->Balloons().empty());
      EXPECT_GE(Count(LogText(), "Waiting for something ..."), 1u);
      released = std::chrono::steady_clock::now();
    }
    for (int i = 0; i < 300 && frame->Balloons().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms);
    EXPECT_EQ(frame->Balloons(), std::vector<Balloon_t>{Balloon_t::Completed});
  }
  frame->balloons.clear();
  {
    ScriptedPresenter presenter;
    frame->closing = true;
    presenter.StartModifyFeatures(L"main");
    std::this_thread::sleep_for(100ms);
  }
  frame->closing = false;
  EXPECT_TRUE(frame->Balloons().empty());
  EXPECT_NE(LogText().find("ThreadChecker finished"), std::string::npos);
}

TEST_F(PresenterTest, ProgressRecordsAndInstalledStates) {
  RecordingView view;
  DownloadProgress download(&view);
  InstallProgress install(&view);
  download.OcrTess(42, 2.9, 10.7);
  install.Edit(130);
  install.Main(-5);
  ASSERT_EQ(view.actions.size(), 3u);
  EXPECT_EQ(view.actions[0].id, Action::DownloadingOcrTess);
  EXPECT_EQ(view.actions[0].downloadPercent, 42u);
  EXPECT_EQ(view.actions[0].done, 2u);
  EXPECT_EQ(view.actions[0].total, 10u);
  EXPECT_EQ(view.actions[1].id, Action::InstallingEdit);
  EXPECT_EQ(view.actions[1].installPercent, 100u);
  EXPECT_EQ(view.actions[2].installPercent, 0u);
  // After a stop the objects no longer reach the page.
  download.SetView(nullptr);
  install.SetView(nullptr);
  download.Main(50, 1, 2);
  install.Ocr(50);
  EXPECT_EQ(view.actions.size(), 3u);

  InstallPresenter presenter;
  presenter.StopAll();  // nothing prepared yet: only the flag
  EXPECT_TRUE(presenter.IsStopped());
  presenter.SetInstalledState(1, false);
  EXPECT_TRUE(presenter.IsMainInstalled());
  EXPECT_TRUE(frame->actions.empty());
  presenter.SetInstalledState(2, true);
  ASSERT_EQ(frame->actions.size(), 1u);
  EXPECT_EQ(frame->actions[0].id, Action::EditInstalled);
  EXPECT_EQ(frame->actions[0].installPercent, 100u);
  EXPECT_EQ(frame->actions[0].moduleName, L"Installed");
  EXPECT_EQ(presenter.CountRequestedModules(), 0u);
}

bool WaitForText(const std::function<std::string()>& log, const std::string& what) {
  for (int i = 0; i < 2000 && log().find(what) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  return log().find(what) != std::string::npos;
}

// An installation that takes its time even after a stop, and says when it has ended.
std::atomic<bool> slowInstallEnded{false};
class SlowInstallPresenter : public ScriptedPresenter {
 public:
  ~SlowInstallPresenter() override { StopAndWaitAll(); }
  // What the destructor does first, with the presenter still there to look at afterwards.
  void StopAndWait() { StopAndWaitAll(); }
  InstallerExitCode InstallModule(uint32_t, std::wstring) override {
    std::this_thread::sleep_for(300ms);
    slowInstallEnded = true;
    return InstallModuleSuccess;
  }
};

// The presenter goes only once every thread it started has ended, also the threads that its
// threads start while it goes: the feature change's checker and a worker's installation.
TEST_F(PresenterTest, EveryThreadThePresenterStartedEndsBeforeItGoes) {
  {
    auto presenter = std::make_unique<ScriptedPresenter>();
    ScriptedPresenter* held = presenter.get();
    Gate features;
    presenter->onFeatures = [&] { features.Arrive(); };
    presenter->StartModifyFeatures(L"main");
    ASSERT_TRUE(features.WaitArrived());
    std::thread gone([&] { presenter.reset(); });
    // The destructor has stopped the run and waits for the feature change.
    for (int i = 0; i < 500 && !held->IsStopped(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    features.Open();
    gone.join();
    EXPECT_EQ(LogText().find("Start m_CheckerThrd ..."), std::string::npos) << LogText();
  }
  {
    slowInstallEnded = false;
    auto presenter = std::make_unique<SlowInstallPresenter>();
    Gate download;
    presenter->onDownload = [&](uint32_t) { download.Arrive(); };
    presenter->SetInstalledState(1, false);
    presenter->DownloadModulesWithMainWait(2);
    ASSERT_TRUE(download.WaitArrived());
    std::atomic<bool> endedBeforeTheWaitReturned{false};
    std::thread ending([&] {
      presenter->StopAndWait();
      endedBeforeTheWaitReturned = slowInstallEnded.load();
    });
    // The stop gives the held worker its 5 s, then goes on to wait for the threads it knows.
    ASSERT_TRUE(WaitForText([this] { return LogText(); }, "Interrupt download-thread")) << LogText();
    std::this_thread::sleep_for(200ms);
    // Past its last stop test, the worker starts the edit module's installation.
    download.Open();
    ending.join();
    EXPECT_TRUE(endedBeforeTheWaitReturned);
  }
}

// The run and a later request can hand out the same module at the same moment: only one of
// them takes it.
TEST_F(PresenterTest, TwoOrchestrationsAtOnceTakeAModuleOnce) {
  ScriptedPresenter presenter;
  Gate handing;
  std::atomic<int> handed{0};
  options->onRemoveError = [&](const std::wstring&) {
    if (handed++ == 0) handing.Arrive();
  };
  std::thread first([&] { presenter.DownloadAndInstallModules(2); });
  ASSERT_TRUE(handing.WaitArrived());
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    presenter.DownloadAndInstallModules(2);
    secondDone = true;
  });
  // The second orchestration skips edit, or hands it out as well, while the first holds.
  for (int i = 0; i < 300 && !secondDone && handed < 2; ++i) std::this_thread::sleep_for(10ms);
  handing.Open();
  first.join();
  second.join();
  for (int i = 0; i < 200 && presenter.GetActiveWorkers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(presenter.Downloads(), std::vector<std::string>{"edit"});
  options->onRemoveError = nullptr;
}

// A worker that the stop ends while it waits for the previous module's installation has not
// installed its module: a retry takes it again.
TEST_F(PresenterTest, AWorkerStoppedWhileItWaitsForThePreviousInstallationIsTakenByARetry) {
  ScriptedPresenter presenter;
  Gate editInstall;
  presenter.onInstall = [&](uint32_t module) {
    if (module == 2) editInstall.Arrive();
  };
  std::thread run([&] { presenter.DownloadAndInstallModules(2 | 4); });
  ASSERT_TRUE(editInstall.WaitArrived());
  ASSERT_TRUE(WaitForText([this] { return LogText(); }, "Wait for prev m_InstallThrd")) << LogText();
  std::thread stop([&] { presenter.StopAll(); });
  ASSERT_TRUE(WaitForText([this] { return LogText(); }, "Interrupt download-thread")) << LogText();
  editInstall.Open();
  stop.join();
  run.join();
  EXPECT_EQ(presenter.GetModulesInProgress() & 4, 0u);
  presenter.Resume();
  presenter.DownloadAndInstallModules(4);
  for (int i = 0; i < 200 && presenter.GetActiveWorkers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(presenter.Downloads(), (std::vector<std::string>{"edit", "ocr", "ocr"}));
}

}  // namespace
