// The popups and pages that end or interrupt a run: the forced close question, the proxy test,
// the crash report form, the error details and the interrupted page; each also drawn in English
// and German for a look.
#include "BugReportView.h"
#include "DetailErrorView.h"
#include "ForceClosePresenter.h"
#include "ForceCloseView.h"
#include "IMainFarme.h"
#include "InterruptedView.h"
#include "OptionsImpl.h"
#include "TestingProxyPresenter.h"
#include "TestingProxyView.h"
#include "ViewHolderImpl.h"
#include "options_stub.h"
#include "page_test_support.h"

#include <winsim/sciter_window.h>
#include <winsim/strings.h>

#include <filesystem>
#include <map>

namespace {

using namespace VeldInstaller;

class ModuleErrorOptions : public options_test::OptionsStub {
 public:
  void SetModuleError(const std::wstring& name, const std::wstring& text) override { errors[name] = text; }
  std::wstring GetModuleError(const std::wstring& name) override {
    auto found = errors.find(name);
    return found == errors.end() ? std::wstring() : found->second;
  }
  std::map<std::wstring, std::wstring> errors;
};

class FakeMainFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t) override {}
  void CloseBalloon() override {}
  bool IsClosing() const override { return closed > 0; }
  void Close() override { ++closed; }
  void SetCurrentModeLabel(const Action&) override {}
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }
  int closed = 0;
};

class OtherPagesTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    options_ = std::make_shared<ModuleErrorOptions>();
    Options::OptionsImpl::SetInstance(options_);
    ViewHolderImpl::Instance().SetMainFrame(frame_);
  }
  void TearDown() override {
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  // A context whose texts are in the language of the locale number (0 English, 2 German).
  GuiFramework::ViewContext InLanguage(int locale) {
    GuiFramework::ViewContext c = Context(true);
    c.localizer->Load(storage_);
    c.localizer->SetLocaleId(locale);
    return c;
  }
  // A frame page of the program's own files in a kit window, localised, with the view's handler.
  HWND ShowFrame(GuiFramework::HtmlFrameView& view, const std::wstring& page, int locale = 0) {
    auto item = memory_->resources->Load(L"ui/" + page);
    EXPECT_TRUE(item) << winsim::ToUtf8(page);
    std::string html(reinterpret_cast<const char*>(item->GetData()), item->GetSize());
    HWND hwnd = CreateWindowExW(0, L"PageTestHost", L"", WS_POPUP, 0, 0, 640, 420, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(hwnd);
    SciterSetCallback(hwnd, &OtherPagesTest::ServeFile, this);
    const std::wstring url = L"app://base/ui/" + page;
    SciterLoadHtml(hwnd, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), url.c_str());
    auto context = InLanguage(locale);
    HELEMENT root = Root(hwnd);
    SciterSelectElements(
        root, "[localize]",
        [](HELEMENT he, LPVOID p) -> BOOL {
          GuiFramework::CustomHtmlLocalizer::LocalizeElement(
              *static_cast<std::shared_ptr<GuiFramework::ILocalizer>*>(p), he);
          return FALSE;
        },
        &context.localizer);
    view.SetHwnd(hwnd);
    SciterAttachEventHandler(First(hwnd, "body"), GuiFramework::HtmlFrameView::ElementProc, &view);
    return hwnd;
  }
  // The page's styles and pictures from the program's files, as the main window serves them.
  static UINT SC_CALLBACK ServeFile(LPSCITER_CALLBACK_NOTIFICATION notification, LPVOID param) {
    if (notification->code != SC_LOAD_DATA) return 0;
    auto* request = reinterpret_cast<LPSCN_LOAD_DATA>(notification);
    std::wstring id = request->uri;
    if (id.rfind(L"app://base/", 0) != 0) return LOAD_OK;
    auto item = static_cast<OtherPagesTest*>(param)->memory_->Load(id.substr(11));
    if (!item) return LOAD_OK;
    SciterDataReady(request->hwnd, request->uri, item->GetData(), item->GetSize());
    return LOAD_DISCARD;
  }
  static std::string Png(const std::string& name) {
    std::filesystem::create_directories(INSTALLER_PNG_DIR);
    return std::string(INSTALLER_PNG_DIR) + "/" + name + ".png";
  }
  static void Draw(HWND hwnd, const std::string& name, int w = 640, int h = 420) {
    EXPECT_EQ(winsim::sciter::RenderToPng(winsim::sciter::WindowDocument(hwnd), w, h, Png(name)), SCDOM_OK);
  }
  // Shown unless the code collapsed it; the style sheet's own hiding shows as "hidden here".
  static bool Visible(HWND hwnd, const char* selector, bool hiddenHere = false) {
    return Visible(First(hwnd, selector), hiddenHere);
  }
  static bool ItemVisible(HWND hwnd, const char* selector) {
    return Visible(cppQuery::ElementSet(First(hwnd, selector)).Parent()[0]);
  }
  static bool Visible(HELEMENT he, bool hiddenHere = false) {
    if (!he) return false;
    std::wstring value;
    SciterGetStyleAttributeCB(he, "visibility", [](LPCWSTR s, UINT n, LPVOID p) {
      static_cast<std::wstring*>(p)->assign(s, n);
    }, &value);
    if (value.empty()) return !hiddenHere;
    return value == L"visible";
  }

  std::shared_ptr<ModuleErrorOptions> options_;
  std::shared_ptr<FakeMainFrame> frame_ = std::make_shared<FakeMainFrame>();
};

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
  for (int locale : {0, 2}) {
    ForceCloseView view(L"ui/popup-force-close.htm", InLanguage(locale));
    Draw(view.GetHwnd(), std::string("popup-force-close-") + (locale ? "de" : "en"), 422, 200);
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

  for (int locale : {0, 2}) {
    TestingProxyView popup(L"ui/popup-testing.htm", InLanguage(locale));
    Draw(popup.GetHwnd(), std::string("popup-testing-") + (locale ? "de" : "en"), 422, 200);
    popup.ShowResult(L"", true);
    Draw(popup.GetHwnd(), std::string("popup-testing-succeeded-") + (locale ? "de" : "en"), 422, 200);
  }
}

TEST_F(OtherPagesTest, TheCrashFormSendsTheDescriptionOrDropsTheDumpAndItsCloseButtonDoesNeither) {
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

  for (int locale : {0, 2}) {
    BugReportView view(L"ui/critical-error-popup.htm", InLanguage(locale));
    Draw(view.GetHwnd(), std::string("critical-error-popup-") + (locale ? "de" : "en"), 422, 260);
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
