// The automatic update's work thread as far as it decides without packages: the runs that end
// before any download, a second start or a resume while a run works, a stop of a thread that
// does not end, and the progress records that reach the main window. The downloads and
// installations run against real packages and services in the end-to-end tests.
#include "AutoUpdater.h"
#include "IMainFarme.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"
#include "fresh_machine.h"
#include "options_stub.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace VeldInstaller;
using namespace std::chrono_literals;

namespace {

class FakeOptions : public options_test::OptionsStub {
 public:
  uint32_t installed = 0, outOfDate = 0;
  std::wstring version;
  // When set, the out-of-date question waits until the test lets it go (interruptible).
  bool hold = false;
  std::chrono::seconds holdFor{60};

  uint32_t GetInstalledModulesCached() override { return installed; }
  uint32_t GetOutOfDateModules(uint32_t, bool, bool, Config::FileVersion*, bool) override {
    if (hold) {
      std::unique_lock<std::mutex> guard(lock);
      entered = true;
      changed.notify_all();
      const auto end = std::chrono::steady_clock::now() + holdFor;
      while (hold && std::chrono::steady_clock::now() < end) {
        guard.unlock();
        boost::this_thread::sleep_for(boost::chrono::milliseconds(20));
        guard.lock();
      }
    }
    return outOfDate;
  }
  std::wstring GetPackageVersion() override { return version; }
  void SetModuleError(const std::wstring& name, const std::wstring& text) override {
    std::lock_guard<std::mutex> guard(lock);
    errors[name] = text;
  }
  void ClearModuleErrors() override {
    std::lock_guard<std::mutex> guard(lock);
    ++clears;
    errors.clear();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, 10s, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    hold = false;
  }

  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  std::map<std::wstring, std::wstring> errors;
  int clears = 0;
};

class FakeFrame : public IMainFarme {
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

  std::mutex lock;
  std::vector<Balloon_t> balloons;
  std::vector<Action> actions;
};

class AutoUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
    Options::OptionsImpl::SetInstance(options);
    ViewHolderImpl::Instance().SetMainFrame(frame);
  }
  void TearDown() override {
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
  }
  std::string LogText() const {
    std::ifstream in(machine.Host(logger->GetCurrentFileName()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  winsim::testing::FreshMachine machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<FakeOptions> options = std::make_shared<FakeOptions>();
  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>();
};

// Nothing installed, nothing out of date or no answer: the run ends with the failed flag, the
// main module's error entry and the Progress balloon, before anything is fetched.
TEST_F(AutoUpdaterTest, RunsWithNothingToFetchEndAsFailuresWithTheirTexts) {
  struct Row {
    const char* name;
    uint32_t installed, outOfDate;
    const wchar_t* version;
    const wchar_t* entry;
    const char* logged;
  };
  const Row rows[] = {
      {"nothing installed", 0, 0x1, L"", L"Update warning. Already up to date.", "Update warning. Already up to date."},
      {"all current, with a package version", 3, 0, L"14.0.355.3101",
       L"Update warning. Already up to date. Cannot update to v.14.0.355.3101",
       "Update warning. Already up to date. Cannot update to v.14.0.355.3101"},
      {"no answer", 3, 0x80000000u, L"", L"Update error. Cannot get out of date modules.",
       "Update error. Cannot get out of date modules."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options->installed = row.installed;
    options->outOfDate = row.outOfDate;
    options->version = row.version;
    options->errors.clear();
    frame->balloons.clear();
    AutoUpdater updater;
    updater.DoWorkThrd();
    EXPECT_TRUE(updater.IsFailed());
    EXPECT_FALSE(updater.IsWaiting());
    EXPECT_EQ(options->errors[L"main"], row.entry);
    EXPECT_EQ(frame->balloons, std::vector<Balloon_t>{Balloon_t::Progress});
    EXPECT_NE(LogText().find(row.logged), std::string::npos) << LogText();
    EXPECT_TRUE(updater.GetPackageMap().empty());
  }
  EXPECT_EQ(LogText().find("Downloading modules"), std::string::npos);
}

// A second start and a resume while a run works change nothing of that run; once it has
// ended, a resume clears the flags and the error list and runs again.
TEST_F(AutoUpdaterTest, ASecondStartOrAResumeWaitsASecondAndLeavesTheRunningWorkAlone) {
  options->installed = 1;
  options->outOfDate = 0;
  options->hold = true;
  AutoUpdater updater;
  updater.DoWork();
  options->WaitEntered();
  const auto start = std::chrono::steady_clock::now();
  updater.DoWork();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_NE(LogText().find("Auto update thread already in progress ..."), std::string::npos);
  updater.Resume(false);
  EXPECT_EQ(options->clears, 0);
  EXPECT_TRUE(updater.IsWorking());

  options->Release();
  for (int i = 0; i < 500 && updater.IsWorking(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(updater.IsWorking());
  EXPECT_TRUE(updater.IsFailed());  // already up to date

  updater.Resume(true);
  EXPECT_EQ(options->clears, 1);
  for (int i = 0; i < 500 && updater.IsWorking(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(updater.IsWorking());
}

// A work thread that does not end within 10 seconds of a stop is interrupted, and the stop
// returns without waiting for it again.
TEST_F(AutoUpdaterTest, AStopWaitsTenSecondsThenInterruptsTheWorkThread) {
  options->installed = 1;
  options->outOfDate = 1;
  options->hold = true;
  auto updater = std::make_unique<AutoUpdater>();
  updater->DoWork();
  options->WaitEntered();
  const auto start = std::chrono::steady_clock::now();
  updater->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
  const std::string log = LogText();
  EXPECT_NE(log.find("Wait for work thread "), std::string::npos);
  EXPECT_NE(log.find("Interrupt work-thread "), std::string::npos);
  updater.reset();  // the destructor waits for the interrupted thread
  EXPECT_NE(LogText().find("auto update thread interrupted"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("Downloading modules"), std::string::npos);
}

TEST_F(AutoUpdaterTest, ProgressRecordsReachTheMainWindowWhileThereIsOne) {
  AutoUpdater updater;
  updater.OnDownloadProgress(40, 4096.0, 10240.0, Action::DownloadingEdit);
  updater.OnInstallProgress(130, Action::InstallingOcr);
  updater.SetInstalledState(L"ocr-tess");
  updater.SetInstalledState(L"not-a-module");
  ASSERT_EQ(frame->actions.size(), 3u);
  const Action& download = frame->actions[0];
  EXPECT_EQ(download.id, Action::DownloadingEdit);
  EXPECT_EQ(download.downloadPercent, 40u);
  EXPECT_EQ(download.installPercent, 0u);
  EXPECT_EQ(download.done, 4096u);
  EXPECT_EQ(download.total, 10240u);
  EXPECT_EQ(frame->actions[1].id, Action::InstallingOcr);
  EXPECT_EQ(frame->actions[1].installPercent, 100u);  // capped
  EXPECT_EQ(frame->actions[2].id, Action::OcrTessInstalled);
  EXPECT_EQ(frame->actions[2].installPercent, 100u);
  EXPECT_EQ(frame->actions[2].moduleName, L"Installed");

  ViewHolderImpl::Instance().SetMainFrame(nullptr);
  updater.OnDownloadProgress(50, 1.0, 2.0, Action::DownloadingMain);
  EXPECT_EQ(frame->actions.size(), 3u);  // dropped without a main window
}

}  // namespace

namespace {

// The view holder makes one updater per process: a second request only shows the balloon, and
// the close-applications page's continue (MoveToTray) runs the update again.
TEST_F(AutoUpdaterTest, TheViewHolderKeepsOneUpdaterAndMoveToTrayResumesIt) {
  options->installed = 0;
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  ASSERT_FALSE(holder.GetAutoUpdater());
  holder.Update(1);
  std::shared_ptr<AutoUpdater> updater = holder.GetAutoUpdater();
  ASSERT_TRUE(updater);
  EXPECT_EQ(options->GetExtraMode(), Options::ExtraMode_t::AutoUpdate);
  for (int i = 0; i < 500 && updater->IsWorking(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(updater->IsFailed());  // nothing installed: already up to date

  holder.AutoUpdate(2);
  EXPECT_EQ(holder.GetAutoUpdater(), updater);
  EXPECT_NE(LogText().find("AutoUpdate application is already in progress ... "), std::string::npos);

  holder.MoveToTray(true);
  EXPECT_EQ(options->clears, 1);
  for (int i = 0; i < 500 && updater->IsWorking(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(updater->IsWorking());
}

}  // namespace
