// The self-update page of the temporary copy: the shipped splash, the status and cancel of a
// page that has them, and how every outcome of the copy's work ends the run.
#include "CommandLineArgs.h"
#include "IMainFarme.h"
#include "IUpdater.h"
#include "UpdateInstallerView.h"
#include "ViewHolderImpl.h"
#include "page_test_support.h"

#include <winsim/machine.h>
#include <winsim/sciter_host.h>
#include <winsim/strings.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using namespace VeldInstaller;

// The copy's work as the page sees it: it ends as the test says, or waits for a cancel.
class FakeUpdater : public IUpdater {
 public:
  enum class Outcome { Started, HeldElsewhere, Fails, Throws, WaitsForCancel };
  explicit FakeUpdater(Outcome o) : outcome(o) {}

  bool IsNewVersionAvailable(bool) override { return true; }
  void BeginUpdateInstaller(const std::wstring&) override {}
  bool EndUpdateInstaller() override {
    switch (outcome) {
      case Outcome::Started: return true;
      case Outcome::HeldElsewhere: return true;  // nothing started; the updater says so only to analytics
      case Outcome::Fails: throw UpdateError(L"Download link is empty", L"The link is empty, translated");
      case Outcome::Throws: throw std::runtime_error("unexpected");
      case Outcome::WaitsForCancel: {
        std::unique_lock<std::mutex> hold(lock);
        started = true;
        wake.notify_all();
        wake.wait(hold, [this] { return cancelled; });
        throw UpdateError(L"Download cancelled", L"The download was cancelled, translated");
      }
    }
    return false;
  }
  void CancelUpdate() override {
    std::lock_guard<std::mutex> hold(lock);
    cancelled = true;
    wake.notify_all();
  }
  InstallerExitCode BeginUpdateInstallerForQuietMode() override { return DownloadInstallerFail; }
  InstallerExitCode EndUpdateInstallerForQuietMode() override { return RunNewInstallerFail; }

  Outcome outcome;
  std::mutex lock;
  std::condition_variable wake;
  bool started = false;
  bool cancelled = false;
};

class RecordingFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t) override {}
  void CloseBalloon() override {}
  bool IsClosing() const override { return closed.load(); }
  void Close() override { closed.store(true); }
  void SetCurrentModeLabel(const Action&) override {}
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> f) override { f(); }
  std::atomic<bool> closed{false};
};

class UpdateInstallerPageTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // Every error box is answered at once, as a user closes it.
    nlohmann::json facts = winsim::MachineFacts();
    facts["ui"]["messageBox"]["answer"] = 1;
    winsim::WriteMachineFacts(facts);
    ViewHolderImpl::Instance().SetMainFrame(frame);
    ViewHolderImpl::Instance().SetRunResult(0);
  }
  void TearDown() override {
    SetUpdater(nullptr);
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    ViewHolderImpl::Instance().SetRunResult(0);
    PageTest::TearDown();
  }

  std::string Shipped() {
    auto item = memory_->Load(L"ui/splash.htm");
    return item ? std::string(reinterpret_cast<const char*>(item->GetData()), item->GetSize()) : std::string();
  }

  static std::wstring TextOf(HELEMENT he) {
    std::wstring text;
    SciterGetElementTextCB(
        he, [](LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }, &text);
    return text;
  }

  bool WaitClosed() {
    for (int i = 0; i < 500 && !frame->closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return frame->closed.load();
  }

  std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
};

TEST_F(UpdateInstallerPageTest, TheShippedPageIsTheMovingBarUnderTheLogo) {
  const std::string html = Shipped();
  ASSERT_FALSE(html.empty());
  HWND hwnd = KitWindow(html, L"app://base/ui/splash.htm", 640, 340);
  HELEMENT progress = First(hwnd, "progress#progress");
  ASSERT_NE(progress, nullptr);
  bool hasValue = false;
  SciterGetAttributeByNameCB(
      progress, "value", [](LPCWSTR, UINT, LPVOID p) { *static_cast<bool*>(p) = true; }, &hasValue);
  EXPECT_FALSE(hasValue);  // no value: a moving bar
  EXPECT_NE(First(hwnd, "img[src='images/logo.svg']"), nullptr);
  EXPECT_EQ(First(hwnd, "#status"), nullptr);
  EXPECT_EQ(First(hwnd, "#cancel"), nullptr);

  // Nothing to show the status in: the texts go nowhere, and the page still works.
  SetUpdater(std::make_shared<FakeUpdater>(FakeUpdater::Outcome::Started));
  UpdateInstallerView page(L"splash.htm", Context(true));
  page.SetHwnd(hwnd);
  page.OnShow();
  EXPECT_TRUE(WaitClosed());

  // The picture of the page, for the eye.
  auto document = winsim::sciter::LoadDocument(html, L"app://base/ui/splash.htm", [this](const std::wstring& url) {
    const std::wstring prefix = L"app://base/";
    auto item = url.rfind(prefix, 0) == 0 ? memory_->Load(url.substr(prefix.size())) : nullptr;
    return item ? std::optional<std::string>(std::string(reinterpret_cast<const char*>(item->GetData()), item->GetSize()))
                : std::nullopt;
  });
  const std::string png = ::testing::TempDir() + "splash.png";
  ASSERT_EQ(winsim::sciter::RenderToPng(document, 640, 340, png), SCDOM_OK);
  std::cout << "splash page: " << png << std::endl;
}

TEST_F(UpdateInstallerPageTest, EveryOutcomeClosesTheWindowAndOnlyAnUpdateErrorShowsTheBox) {
  const struct {
    FakeUpdater::Outcome outcome;
    int result;
    bool box;
    const char* logged;
  } cases[] = {
      {FakeUpdater::Outcome::Started, 0, false, nullptr},
      {FakeUpdater::Outcome::HeldElsewhere, 0, false, nullptr},
      {FakeUpdater::Outcome::Fails, 17, true, "[operator ()]: Download link is empty"},
      {FakeUpdater::Outcome::Throws, 17, false, "[operator ()]: Update installer error."},
  };
  HWND hwnd = KitWindow(Shipped(), L"app://base/ui/splash.htm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    frame->closed.store(false);
    const size_t boxes = LogCount("Error popup closed");
    SetUpdater(std::make_shared<FakeUpdater>(c.outcome));
    UpdateInstallerView page(L"splash.htm", Context(true));
    page.SetHwnd(hwnd);
    page.OnShow();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ViewHolderImpl::Instance().RunResult(), c.result);
    EXPECT_EQ(LogCount("Error popup closed") - boxes, c.box ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(LogCount(c.logged), 1u) << LogText();
    }
  }
  EXPECT_EQ(LogCount("UpdateInstallerPresenter::UpdateInstaller thread"), 4u);
  EXPECT_EQ(LogCount("[WriteDownloaderParam]: save origin downloader params ..."), 4u);
}

TEST_F(UpdateInstallerPageTest, APageWithStatusAndCancelShowsBothTextsAndCancelEndsTheDownload) {
  HWND hwnd = KitWindow(
      "<html><body><div #status></div><button #cancel>Cancel</button><progress #progress/></body></html>",
      L"app://base/ui/splash.htm");
  auto updater = std::make_shared<FakeUpdater>(FakeUpdater::Outcome::WaitsForCancel);
  SetUpdater(updater);
  UpdateInstallerView page(L"splash.htm", Context(true));
  page.SetHwnd(hwnd);
  ASSERT_EQ(SciterAttachEventHandler(First(hwnd, "body"), GuiFramework::HtmlFrameView::ElementProc, &page), SCDOM_OK);
  page.OnShow();
  EXPECT_EQ(TextOf(First(hwnd, "#status")), L"Downloading a new version. Please wait...");
  {
    std::unique_lock<std::mutex> hold(updater->lock);
    ASSERT_TRUE(updater->wake.wait_for(hold, std::chrono::seconds(5), [&] { return updater->started; }));
  }
  winsim::sciter::ClickElement(First(hwnd, "#cancel"));
  EXPECT_EQ(TextOf(First(hwnd, "#status")), L"Canceling...");
  ASSERT_TRUE(WaitClosed());
  EXPECT_TRUE(updater->cancelled);
  EXPECT_EQ(ViewHolderImpl::Instance().RunResult(), 17);
  EXPECT_EQ(LogCount("Error popup closed"), 1u);
  EXPECT_EQ(LogCount("[operator ()]: Download cancelled"), 1u);
}

// Which temporary copies go on without the page: the automatic and forced application updates
// and the scheduled installer update; every other copy shows it.
TEST(UpdateInstallerPageChoice, TheCopysSwitchesDecideWhetherThePageIsShown) {
  const struct {
    const wchar_t* switches;
    bool quiet;
  } rows[] = {
      {L"/update=start", false},
      {L"/update", false},
      {L"/update=start /app-update=1", true},
      {L"/update=start /app-update=2", true},
      {L"/update=start /app-update=4", false},
      {L"/update=start /app-update=5", true},
      {L"/update=start /app-update=", false},
      {L"/update=start /installer-update", true},
      {L"/update=start /installer-update /app-update=x", true},
      {L"/update=start /installer-update /app-update=4", false},
      {L"/update=start /modify /app-was-running", false},
  };
  for (const auto& row : rows) {
    const CommandLineArgs args(std::wstring(L"\"C:\\Temp\\TarnPDFDesktop14.exe\" ") + row.switches);
    EXPECT_EQ(ViewHolderImpl::IsQuietSelfUpdateCopy(args), row.quiet) << winsim::ToUtf8(row.switches);
  }
}

}  // namespace
