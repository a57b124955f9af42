// The page presenter base, the page view template and the popup view base: links by control
// id, the click record of every page and popup, and the popup's placement over its owner.
#include "BaseHtmlView.h"
#include "ClickRecord.h"
#include "FrameView.h"
#include "PresenterShortName.h"
#include "WebDownloader.h"
#include "WindowPresenter.h"
#include "page_test_support.h"

#include <winsim/shellapi.h>
#include <winsim/strings.h>

namespace {

using namespace VeldInstaller;

class ITestView {
 public:
  virtual ~ITestView() = default;
};

class TestPresenter : public WindowPresenter<ITestView> {
 public:
  std::vector<int> own;
};

// A presenter with its own links, as the uninstall offer page has.
class OwnLinksPresenter : public WindowPresenter<ITestView> {
 public:
  void NavigateTo(LinkKind kind) override { own.push_back(kind); }
  std::vector<int> own;
};

struct NoSuffix {};

}  // namespace

namespace Outside {
struct HelperPresenter {};
}  // namespace Outside

namespace {

class PageTemplateTest : public page_test::PageTest {};

TEST_F(PageTemplateTest, ShortNamesOfPresenterTypes) {
  EXPECT_EQ(PresenterShortName<TestPresenter>(), "(anonymous namespace)::Test");
  EXPECT_EQ(PresenterShortName<Outside::HelperPresenter>(), "Outside::Helper");
  EXPECT_EQ(PresenterShortName<NoSuffix>(), "(anonymous namespace)::NoSuffix");
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"class VeldInstaller::WelcomePresenter", "Welcome"},
      {"VeldInstaller::CustomOptionsPresenter", "CustomOptions"},
      {"struct VeldInstaller::DiskPresenter", "Disk"},
      {"class Other::ClosePresenter", "Other::Close"},
      {"class VeldInstaller::Thing", "Thing"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortNameOfType(c.type), c.name) << c.type;
  EXPECT_EQ(EraseClassKeyword("class A<class B>"), "A<B>");
  EXPECT_EQ(EraseStructKeyword("struct A<struct B>"), "A<B>");
}

TEST_F(PageTemplateTest, LinksOpenByControlIdAndOnlyByExactNames) {
  TestPresenter presenter;
  presenter.NavigateFrom(L"EULA");
  auto opened = winsim::ShellExecuteLog();
  ASSERT_EQ(opened.size(), 1u);
  const std::wstring eula = WebDownloader::Instance().GetLink(LinkKind::EULA);
  ASSERT_FALSE(eula.empty());
  EXPECT_EQ(opened[0]["kind"], "url");
  EXPECT_EQ(opened[0]["verb"], "open");
  EXPECT_EQ(opened[0]["target"], winsim::ToUtf8(eula));
  EXPECT_EQ(LogCount("Navigate to " + winsim::ToUtf8(eula)), 1u);

  presenter.NavigateFrom(L"eula");
  presenter.NavigateFrom(L"advanced_options");
  presenter.NavigateTo(LinkKind::Join);  // no web page
  presenter.NavigateTo(LinkKind::Undefined);
  EXPECT_EQ(winsim::ShellExecuteLog().size(), 1u);
  EXPECT_EQ(LogCount("Failed to resolve link by ctrlId eula"), 1u);
  EXPECT_EQ(LogCount("Failed to resolve link by ctrlId advanced_options"), 1u);

  // Without a logger the browser is still started.
  Log::LoggerInstance().reset();
  presenter.NavigateFrom(L"Privacy");
  Log::LoggerInstance() = logger_;
  EXPECT_EQ(winsim::ShellExecuteLog().size(), 2u);

  OwnLinksPresenter own;
  own.NavigateFrom(L"show-me");
  own.NavigateFrom(L"UninstallShowMe");
  own.NavigateFrom(L"Terms");
  EXPECT_EQ(own.own, (std::vector<int>{7, 7, 6}));
  EXPECT_EQ(winsim::ShellExecuteLog().size(), 2u);
}

TEST_F(PageTemplateTest, ClickRecordsOfControlsLinksAndOtherEvents) {
  HWND hwnd = KitWindow(
      "<html><body><button #next>N</button><button class='red-button big'>C</button>"
      "<a #EULA href='#'>E</a><a #advanced_options href='#'>A</a><a #faq href='https://help.example/faq'>F</a>"
      "<a href='https://tarn.example/x'>U</a><a href='#'>H</a><a>nothing</a></body></html>");
  const std::string eula = winsim::ToUtf8(WebDownloader::Instance().GetLink(LinkKind::EULA));
  const struct {
    const char* selector;
    UINT code;
    bool report;
    const char* log;
    const char* ctrl;
    int kind;
    const char* linkName;
    std::string url;
  } cases[] = {
      {"#next", BUTTON_CLICK, true, "CLICK cmd:0 V src:p.htm #next", "next", 0, "", ""},
      {"#next", BUTTON_PRESS, true, "CLICK cmd:1 V src:p.htm #next", "next", 0, "", ""},
      {"#next", BUTTON_CLICK | SINKING, false, "", "", 0, "", ""},
      {"#next", BUTTON_STATE_CHANGED, false, "", "", 0, "", ""},
      {".big", BUTTON_CLICK, true, "CLICK cmd:0 V src:p.htm #red-button big", "red-button big", 0, "", ""},
      {"#EULA", HYPERLINK_CLICK, true, "CLICK cmd:128 V src:p.htm #EULA", "EULA", 4, "EULA", eula},
      {"#advanced_options", HYPERLINK_CLICK, true, "CLICK cmd:128 V src:p.htm #advanced_options",
       "advanced_options", 0, "", ""},
      {"#faq", HYPERLINK_CLICK, true, "CLICK cmd:128 V src:p.htm #faq", "faq", 0, "", "https://help.example/faq"},
      {"a[href^=https]:not([id])", HYPERLINK_CLICK, true, "CLICK cmd:128 V src:p.htm url:https://tarn.example/x", "", 0,
       "", "https://tarn.example/x"},
      {"a[href^=https]:not([id])", BUTTON_CLICK, false, "", "", 0, "", ""},
      {"a[href='#']:not([id])", HYPERLINK_CLICK, true, "CLICK cmd:128 V src:p.htm url:#", "", 0, "", "#"},
      {"a:not([href])", HYPERLINK_CLICK, false, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    HELEMENT he = First(hwnd, c.selector);
    ASSERT_NE(he, nullptr) << c.selector;
    const ClickRecord r = ClickRecord::Of(he, c.code, "V", "p.htm");
    EXPECT_EQ(r.report, c.report) << c.selector << " " << c.code;
    EXPECT_EQ(r.logText, c.log) << c.selector;
    EXPECT_EQ(r.ctrl, c.ctrl) << c.selector;
    EXPECT_EQ(r.kind, c.kind) << c.selector;
    EXPECT_EQ(r.linkName, c.linkName) << c.selector;
    EXPECT_EQ(r.url, c.url) << c.selector;
  }
}

class SamplePresenter : public WindowPresenter<ITestView> {};

class SamplePage : public FrameView<SamplePresenter> {
 public:
  using FrameView::FrameView;
  bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) override {
    seen.push_back(params->cmd);
    return params->cmd == BUTTON_CLICK;
  }
  std::vector<UINT> seen;
};

TEST_F(PageTemplateTest, FrameViewLogsEveryClickThenHandsEveryEventToThePage) {
  HWND hwnd = KitWindow("<html><body><button #Accept>A</button><a href='https://x.example/'>X</a></body></html>");
  SamplePage page(L"welcome.htm", Context());
  ASSERT_TRUE(page.GetPresenter());
  EXPECT_EQ(page.GetName(), L"(anonymous namespace)::Sample");
  EXPECT_EQ(page.GetPath(), L"welcome.htm");
  page.SetHwnd(hwnd);
  ASSERT_EQ(SciterAttachEventHandler(First(hwnd, "body"), GuiFramework::HtmlFrameView::ElementProc, &page), SCDOM_OK);

  winsim::sciter::ClickElement(First(hwnd, "#Accept"));
  EXPECT_EQ(LogCount("CLICK cmd:1 (anonymous namespace)::Sample src:welcome.htm #Accept"), 1u);
  EXPECT_EQ(LogCount("CLICK cmd:0 (anonymous namespace)::Sample src:welcome.htm #Accept"), 1u);
  winsim::sciter::ClickElement(First(hwnd, "a"));
  EXPECT_EQ(LogCount("src:welcome.htm url:https://x.example/"), 1u);
  // The page saw both phases' deliveries; the flagged ones were not counted.
  EXPECT_NE(std::find(page.seen.begin(), page.seen.end(), UINT(BUTTON_PRESS)), page.seen.end());
  EXPECT_NE(std::find(page.seen.begin(), page.seen.end(), UINT(HYPERLINK_CLICK)), page.seen.end());
  EXPECT_EQ(LogCount("CLICK cmd:"), 3u);

  BEHAVIOR_EVENT_PARAMS click{};
  click.cmd = BUTTON_CLICK;
  click.heTarget = click.he = First(hwnd, "#Accept");
  EXPECT_TRUE(page.handle_event(click.he, click));
  click.cmd = BUTTON_PRESS;
  EXPECT_FALSE(page.handle_event(click.he, click));

  page.OnShow();
  EXPECT_EQ(LogCount("show frame view welcome.htm"), 1u);
}

class SamplePopup : public BaseHtmlView {
 public:
  using BaseHtmlView::BaseHtmlView;
  using BaseHtmlView::PlaceOverOwner;
  using BaseHtmlView::ResizeToElement;
};

TEST_F(PageTemplateTest, PopupBaseCountsClicksAndLeavesThemToThePopup) {
  memory_->files[L"ui/sample-popup.htm"] =
      "<html><body style='width:300px;height:120px;margin:0'><div .popup style='width:260px;height:90px'>"
      "<button .close-btn>x</button><a href='https://x.example/help'>?</a></div></body></html>";
  SamplePopup popup(L"ui/sample-popup.htm", "Sample", Context());
  HWND hwnd = popup.GetHwnd();
  ASSERT_TRUE(hwnd);
  winsim::sciter::ClickElement(First(hwnd, ".close-btn"));
  EXPECT_EQ(LogCount("CLICK cmd:1 Sample src:ui/sample-popup.htm #close-btn"), 1u);
  EXPECT_EQ(LogCount("CLICK cmd:0 Sample src:ui/sample-popup.htm #close-btn"), 1u);
  winsim::sciter::ClickElement(First(hwnd, "a"));
  EXPECT_EQ(LogCount("CLICK cmd:128 Sample src:ui/sample-popup.htm url:https://x.example/help"), 1u);
  BEHAVIOR_EVENT_PARAMS click{};
  click.cmd = BUTTON_CLICK;
  click.heTarget = click.he = First(hwnd, ".close-btn");
  EXPECT_FALSE(popup.HandleEvent(click.he, &click));
}

TEST_F(PageTemplateTest, PopupTakesItsPagesSizeCentredOnItsOwnerAndFollowsItsBody) {
  memory_->files[L"ui/sample-popup.htm"] =
      "<html><body style='width:500px;height:151px;margin:0'><div .popup style='width:260px;height:90px'>"
      "</div></body></html>";
  const struct {
    RECT owner;
    int viewW, viewH;
    RECT dialog;  // where the dialog ends
  } cases[] = {
      // A wider owner does not stretch the page: no empty band beside or below it.
      {{100, 50, 740, 470}, 200, 100, {170, 185, 670, 336}},
      // Nor does a taller view.
      {{0, 0, 640, 420}, 200, 301, {70, 135, 570, 286}},
      // A narrow owner at the screen's left edge: the popup stays on the screen.
      {{10, 10, 310, 211}, 200, 100, {0, 35, 500, 186}},
      // A balloon's corner above the taskbar: kept within the work area (1920 x 1040).
      {{1555, 900, 1915, 1035}, 200, 100, {1420, 889, 1920, 1040}},
  };
  for (const auto& c : cases) {
    HWND owner = CreateWindowExW(0, L"PageTestHost", L"", WS_POPUP, c.owner.left, c.owner.top,
                                 c.owner.right - c.owner.left, c.owner.bottom - c.owner.top, nullptr, nullptr,
                                 nullptr, nullptr);
    windows_.push_back(owner);
    HWND dialog = CreateWindowExW(0, L"PageTestHost", L"", WS_POPUP, 0, 0, 10, 10, owner, nullptr, nullptr, nullptr);
    windows_.push_back(dialog);
    SamplePopup popup(L"ui/sample-popup.htm", "Sample", Context());
    SetParent(popup.GetHwnd(), dialog);
    popup.SetDialogWindow(dialog);
    SetWindowPos(popup.GetHwnd(), nullptr, 0, 0, c.viewW, c.viewH, SWP_NOZORDER);
    popup.PlaceOverOwner();
    RECT d{};
    GetWindowRect(dialog, &d);
    EXPECT_EQ(d.left, c.dialog.left);
    EXPECT_EQ(d.top, c.dialog.top);
    EXPECT_EQ(d.right, c.dialog.right);
    EXPECT_EQ(d.bottom, c.dialog.bottom);

    popup.ResizeToElement("body > .popup");
    GetWindowRect(dialog, &d);
    EXPECT_EQ(d.right - d.left, 260);
    EXPECT_EQ(d.bottom - d.top, 90);
    EXPECT_EQ(d.left, c.dialog.left);  // not moved
    popup.ResizeToElement(".missing");
    GetWindowRect(dialog, &d);
    EXPECT_EQ(d.right - d.left, 260);
  }
}

}  // namespace
