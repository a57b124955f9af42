// The close-applications page's decisions: which hosts it lists and ends, what its worker does
// with the product's answer, and where the run goes afterwards.
#include "ClosePresenter.h"
#include "CloseView.h"
#include "ExtraMode.h"
#include "RunningAppChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace VeldInstaller;
using Options::ExtraMode_t;

namespace {

CloseView::FeatureTest Features(std::set<std::wstring> names) {
  return [names](const std::wstring& feature) { return names.count(feature) != 0; };
}

std::function<bool(int)> Running(std::set<int> kinds) {
  return [kinds](int kind) { return kinds.count(kind) != 0; };
}

TEST(ClosePageHostsTest, AnAddInHostIsListedAndEndedOnlyWhenItsFeatureIsInstalledAndItRuns) {
  // No product of either code: no host shows and none is ended.
  CloseView::HostList none = CloseView::ListHosts(nullptr, nullptr, Running({Word, Firefox}));
  EXPECT_TRUE(none.shown.empty());
  EXPECT_EQ(none.hidden.size(), 7u);
  EXPECT_TRUE(none.kills.empty());

  // Product A counts its x86 add-in: Word with only "word_feature_x86" is listed and ended.
  CloseView::HostList a = CloseView::ListHosts(Features({L"word_feature_x86", L"excel_feature"}), nullptr,
                                               Running({Word, Firefox}));
  EXPECT_EQ(a.shown, std::vector<std::string>{"#MSWord"});
  EXPECT_EQ(a.kills, std::vector<int>{Word});

  // Product B knows only the plain features; it is passed over last and decides what shows,
  // while what A's pass found is ended as well.
  CloseView::HostList both = CloseView::ListHosts(Features({L"word_feature_x86"}),
                                                  Features({L"word_feature_x86", L"firefox_feature"}),
                                                  Running({Word, Firefox}));
  EXPECT_EQ(both.shown, std::vector<std::string>{"#Firefox"});
  EXPECT_EQ(both.kills, (std::vector<int>{Word, Firefox}));

  // Installed but not running, or running without the add-in: neither.
  CloseView::HostList idle = CloseView::ListHosts(nullptr, Features({L"outlook_feature"}), Running({Excel}));
  EXPECT_TRUE(idle.shown.empty());
  EXPECT_TRUE(idle.kills.empty());
}

TEST(ClosePageContinuationTest, TheRunGoesOnByItsModeAndThePageUnderTheClosePage) {
  struct Row {
    int mode;
    const char* page;
    bool autoClose;
    bool welcomeDue;
    CloseContinuation::Kind kind;
    const char* next;
    bool check;
  };
  const Row rows[] = {
      {ExtraMode_t::AutoUpdate, "popup-silent.htm", true, false, CloseContinuation::MoveToTray, "", true},
      {ExtraMode_t::AutoUpdate, "", false, false, CloseContinuation::MoveToTray, "", false},
      // The install view under the page: always with the check.
      {ExtraMode_t::Update, "popup-silent.htm", false, false, CloseContinuation::DoInstall, "", true},
      {ExtraMode_t::Modify, "custom-setup.htm", true, false, CloseContinuation::ShowView, "modifing.htm", true},
      {ExtraMode_t::Remove, "custom-setup.htm", false, false, CloseContinuation::ShowView, "removing.htm", false},
      {ExtraMode_t::Remove, "uninstall-offer.htm", true, false, CloseContinuation::ShowView, "removing.htm", true},
      {ExtraMode_t::Repair, "uninstall-welcome.htm", true, false, CloseContinuation::ShowView, "repairing.htm", true},
      {ExtraMode_t::Modify, "uninstall-welcome.htm", true, false, CloseContinuation::ShowView, "custom-setup.htm",
       true},
      {ExtraMode_t::None, "uninstall-welcome.htm", true, true, CloseContinuation::ShowView, "uninstall-welcome.htm",
       true},
      {ExtraMode_t::Update, "close-applications.htm", true, false, CloseContinuation::DoInstall, "", true},
      {ExtraMode_t::None, "close-applications.htm", false, false, CloseContinuation::DoInstall, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + " " + row.page);
    bool asked = false;
    const CloseContinuation next = ClosePresenter::ChooseContinuation(row.mode, row.page, row.autoClose, [&] {
      asked = true;
      return row.welcomeDue;
    });
    EXPECT_EQ(next.kind, row.kind);
    EXPECT_EQ(next.page, row.next);
    EXPECT_EQ(next.checkRunning, row.check);
    // The installed product's state is read only where no earlier row decides.
    EXPECT_EQ(asked, (row.mode == ExtraMode_t::None || row.mode == ExtraMode_t::Update) &&
                         std::string(row.page) != "popup-silent.htm");
  }
}

// A page that records what the worker hands it; continuations are kept, not run.
class RecordingCloseView : public ICloseView {
 public:
  bool IsInvokeRequired() override { return true; }
  void Invoke(boost::function<void()>) override { ++continuations; }
  void HideWaitLoader() override { ++loaderHidden; }
  std::atomic<int> continuations{0}, loaderHidden{0};
};

struct ClosingRecord {
  std::mutex lock;
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
};

AppCloser RecordingCloser(ClosingRecord& record, bool appRunning, std::function<bool()> stop) {
  AppCloser closer;
  closer.killApp = [&record](int kind) {
    record.Add("kill " + std::to_string(kind));
    return true;
  };
  closer.isAppRunning = [appRunning] { return appRunning; };
  closer.stopUserApps = [&record, stop] {
    record.Add("stop");
    return stop();
  };
  return closer;
}

TEST(ClosePageWorkerTest, TheProductsAnswerDecidesWhetherThePageStaysOrTheRunGoesOn) {
  struct Row {
    const char* name;
    bool autoClose;
    bool appRunning;
    std::function<bool()> stop;
    std::vector<std::string> calls;
    int continuations;
    int loaderHidden;
  };
  const Row rows[] = {
      {"closed", true, true, [] { return false; }, {"kill 8", "kill 3", "stop"}, 1, 0},
      {"declined: the page stays", true, true, [] { return true; }, {"kill 8", "kill 3", "stop"}, 0, 1},
      {"only hosts", true, false, [] { return true; }, {"kill 8", "kill 3"}, 1, 0},
      {"by hand: nothing is closed", false, true, [] { return false; }, {}, 1, 0},
      {"a failure keeps the user on the page", true, true,
       []() -> bool { throw std::runtime_error("no apartment"); }, {"kill 8", "kill 3", "stop"}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingCloseView view;
    ClosingRecord record;
    ClosePresenter presenter;
    presenter.SetView(&view);
    presenter.SetCloser(RecordingCloser(record, row.appRunning, row.stop));
    presenter.StopAppsAndContinue(row.autoClose, {CreatorApp, Word});
    ASSERT_TRUE(presenter.WaitForWorker(10000));
    EXPECT_EQ(record.calls, row.calls);
    EXPECT_EQ(view.continuations.load(), row.continuations);
    EXPECT_EQ(view.loaderHidden.load(), row.loaderHidden);
  }
}

TEST(ClosePageWorkerTest, AWorkerEndingAfterThePageWentReachesNothing) {
  RecordingCloseView view;
  ClosingRecord record;
  ClosePresenter presenter;
  presenter.SetView(&view);
  std::atomic<bool> release{false};
  presenter.SetCloser(RecordingCloser(record, true, [&] {
    while (!release.load()) std::this_thread::yield();
    return false;
  }));
  presenter.StopAppsAndContinue(true, {});
  presenter.Stop();
  release.store(true);
  ASSERT_TRUE(presenter.WaitForWorker(10000));
  EXPECT_EQ(view.continuations.load(), 0);
  EXPECT_EQ(view.loaderHidden.load(), 0);
}

}  // namespace
