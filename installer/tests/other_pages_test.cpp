// The popups and pages that end or interrupt a run: the forced close question, the proxy test,
// the crash report form, the error details and the interrupted page; the popups also drawn in
// English, German and Japanese for a look.
#include "BugReportView.h"
#include "DetailErrorView.h"
#include "ForceClosePresenter.h"
#include "ForceCloseView.h"
#include "InterruptedView.h"
#include "OptionsImpl.h"
#include "TestingProxyPresenter.h"
#include "TestingProxyView.h"
#include "ViewHolderImpl.h"
#include "frame_page_support.h"

#include <winsim/sciter_window.h>
#include <winsim/strings.h>

#include <filesystem>
#include <thread>
#include <map>

namespace {

using namespace VeldInstaller;
using frame_pages::FakeMainFrame;
using frame_pages::ModuleErrorOptions;

class OtherPagesTest : public frame_pages::FramePageTest {};

// The languages the pictures are drawn in: the catalogue's index and the pictures' suffix.
const std::pair<int, const char*> kPictured[] = {{0, "en"}, {2, "de"}, {7, "ja"}};

TEST_F(OtherPagesTest, TheForcedCloseQuestionAnswersTwoToKeepTheApplicationAndTwelveToCloseIt) {
  const struct {
    const char* control;
    int result;
  } cases[] = {{"#close-x", 2}, {"#BtnCancel", 2}, {"#BtnClose", 12}};
  for (const auto& c : cases) {
    auto view = std::make_shared<ForceCloseView>(L"ui/popup-force-close.htm", Context());
    ForceClosePresenter presenter(view);
    EXPECT_EQ(presenter.GetResult(), -1);
    winsim::sciter::ClickElement(First(view->GetHwnd(), c.control));
    EXPECT_EQ(presenter.GetResult(), c.result) << c.control;
  }
  for (const auto& [locale, language] : kPictured) {
    ForceCloseView view(L"ui/popup-force-close.htm", InLanguage(locale));
    Draw(view.GetHwnd(), std::string("popup-force-close-") + language, 422, 220);
  }
}

class RecordingProxyView : public ITestingProxyView {
 public:
  void SetCloseCallback(const std::function<void()>& callback) override { close = callback; }
  void SetShowCallback(const std::function<void()>& callback) override { shown = callback; }
  void Close() override { ++closed; }
  void ShowResult(const std::wstring& message, bool success) override { results.emplace_back(message, success); }
  std::function<void()> close, shown;
  int closed = 0;
  std::vector<std::pair<std::wstring, bool>> results;
};

TEST_F(OtherPagesTest, TheProxyTestShowsItsResultOnThePopupsThreadAndDropsALateOne) {
  {
    TestingProxyView view(L"ui/popup-testing.htm", Context());
    HWND hwnd = view.GetHwnd();
    EXPECT_TRUE(Visible(hwnd, "#testing-text"));
    // From the test thread the result is posted to the popup's window.
    std::thread([&view] { view.ShowResult(L"Test failed", false); }).join();
    EXPECT_TRUE(Visible(hwnd, "#testing-text"));
    EXPECT_EQ(view.PendingTasks(), 1u);
    Pump();
    EXPECT_EQ(view.PendingTasks(), 0u);
    EXPECT_FALSE(Visible(hwnd, "#testing-text"));
    EXPECT_FALSE(Visible(hwnd, ".loader-view"));
    EXPECT_TRUE(Visible(hwnd, ".test-failed", true));
    EXPECT_FALSE(Visible(hwnd, ".test-success", true));
  }
  auto view = std::make_shared<RecordingProxyView>();
  {
    TestingProxyPresenter presenter(view);
    TestingProxyPresenter::ReportResult(view, true);
    ASSERT_EQ(view->results.size(), 1u);
    EXPECT_TRUE(view->results[0].second);
    view->close();  // the close button
    EXPECT_EQ(view->closed, 1);
  }
  std::weak_ptr<ITestingProxyView> gone;
  {
    auto shortLived = std::make_shared<RecordingProxyView>();
    gone = shortLived;
  }
  TestingProxyPresenter::ReportResult(gone.lock(), true);  // nothing to show it on

  for (const auto& [locale, language] : kPictured) {
    TestingProxyView popup(L"ui/popup-testing.htm", InLanguage(locale));
    Draw(popup.GetHwnd(), std::string("popup-testing-") + language, 422, 300);
    popup.ShowResult(L"", true);
    Draw(popup.GetHwnd(), std::string("popup-testing-succeeded-") + language, 422, 300);
  }
}

// The form's buttons as the view signals them; what becomes of the dump when the form goes is the
// presenter's (the crash handler's rule), shown end to end.
TEST_F(OtherPagesTest, TheCrashFormSignalsSendWithTheDescriptionOrDontSendAndItsCloseButtonSignalsNeither) {
  memory_->files[L"ui/no-box.htm"] = "<html><body><button #send-report>S</button></body></html>";
  const struct {
    const char* control;
    std::vector<std::wstring> sent;
    int dropped;
  } cases[] = {{"#send-report", {L"I clicked install"}, 0}, {"#not-send-report", {}, 1}, {"#close-x", {}, 0}};
  for (const auto& c : cases) {
    BugReportView view(L"ui/critical-error-popup.htm", Context());
    std::vector<std::wstring> sent;
    int dropped = 0;
    view.ConnectSend([&](const std::wstring& text) { sent.push_back(text); });
    view.ConnectDontSend([&] { ++dropped; });
    winsim::sciter::TypeText(First(view.GetHwnd(), "#descriptions"), L"I clicked install");
    winsim::sciter::ClickElement(First(view.GetHwnd(), c.control));
    EXPECT_EQ(sent, c.sent) << c.control;
    EXPECT_EQ(dropped, c.dropped) << c.control;
  }
  // A form without its description box sends nothing.
  BugReportView broken(L"ui/no-box.htm", Context());
  int sent = 0;
  broken.ConnectSend([&](const std::wstring&) { ++sent; });
  winsim::sciter::ClickElement(First(broken.GetHwnd(), "#send-report"));
  EXPECT_EQ(sent, 0);

  for (const auto& [locale, language] : kPictured) {
    BugReportView view(L"ui/critical-error-popup.htm", InLanguage(locale));
    Draw(view.GetHwnd(), std::string("critical-error-popup-") + language, 422, 280);
  }
}

TEST_F(OtherPagesTest, ErrorDetailsListTheFailedModulesInPageOrderAndFinishEndsTheRun) {
  options_->SetModuleError(L"ocr-tess", L"Version doesn't match");
  options_->SetModuleError(L"main", L"Signature <b>invalid</b>");
  DetailErrorView view(L"error-details.html", Context());
  HWND hwnd = ShowFrame(view, L"error-details.html");
  view.OnShow();
  EXPECT_TRUE(ItemVisible(hwnd, "#main"));
  EXPECT_EQ(cppQuery::ElementSet(First(hwnd, "#main")).GetText(), L"Signature <b>invalid</b>");
  EXPECT_FALSE(ItemVisible(hwnd, "#edit"));
  EXPECT_FALSE(ItemVisible(hwnd, "#ocr"));
  EXPECT_TRUE(ItemVisible(hwnd, "#ocr-tess"));
  EXPECT_EQ(cppQuery::ElementSet(First(hwnd, "#ocr-tess")).GetText(), L"Version doesn't match");
  EXPECT_EQ(LogCount("Errors not found"), 0u);
  Draw(hwnd, "error-details-en");

  // Nothing failed: one item says so, and a second showing does not add another.
  options_->errors.clear();
  view.OnShow();
  view.OnShow();
  size_t notFound = 0;
  SciterSelectElements(Root(hwnd), ".errors-list > li", [](HELEMENT, LPVOID p) -> BOOL {
    ++*static_cast<size_t*>(p);
    return FALSE;
  }, &notFound);
  EXPECT_EQ(notFound, 6u);  // the four module items and the two "not found" items, the first hidden

  winsim::sciter::ClickElement(First(hwnd, "#next"));
  EXPECT_EQ(frame_->closed, 1);

  DetailErrorView german(L"error-details.html", Context());
  options_->SetModuleError(L"edit", L"Fehler beim Herunterladen");
  HWND de = ShowFrame(german, L"error-details.html", 2);
  german.OnShow();
  Draw(de, "error-details-de");
}

TEST_F(OtherPagesTest, FinishOnTheInterruptedPageEndsTheInstaller) {
  InterruptedView view(L"interrupted.htm", Context());
  HWND hwnd = ShowFrame(view, L"interrupted.htm");
  view.OnShow();
  winsim::sciter::ClickElement(First(hwnd, "#finish"));
  EXPECT_EQ(frame_->closed, 1);
  EXPECT_EQ(LogCount("Run application ..."), 0u);
  Draw(hwnd, "interrupted-en");
  InterruptedView german(L"interrupted.htm", Context());
  Draw(ShowFrame(german, L"interrupted.htm", 2), "interrupted-de");
}

}  // namespace
