// A page view before the composite takes it: no window, no thread to hand work to.
#include "HtmlFrameView.h"
#include "ui_test_support.h"

namespace {

class FrameViewTest : public ui_test::UiTest {};

TEST_F(FrameViewTest, AloneItHasNoWindowAndDropsWork) {
  GuiFramework::HtmlFrameView view(L"welcome.htm", Context());
  EXPECT_EQ(view.GetHwnd(), nullptr);
  EXPECT_EQ(view.GetName(), L"welcome.htm");
  EXPECT_EQ(view.GetSubscription(), 0x107u);
  view.SetMediaVars(L"locale", L"de");
  EXPECT_EQ(LogCount("key : locale"), 0u);
  EXPECT_FALSE(view.IsInvokeRequired());
  bool ran = false;
  view.Invoke([&] { ran = true; });
  Pump();
  EXPECT_FALSE(ran);
}

TEST_F(FrameViewTest, SubscriptionAndHandledAnswers) {
  struct Page : GuiFramework::HtmlFrameView {
    using HtmlFrameView::HtmlFrameView;
    bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS*) override { return true; }
  } page(L"welcome.htm", Context());
  UINT mask = 0;
  EXPECT_TRUE(GuiFramework::HtmlFrameView::ElementProc(&page, nullptr, SUBSCRIPTIONS_REQUEST, &mask));
  EXPECT_EQ(mask, 0x107u);
  BEHAVIOR_EVENT_PARAMS event{};
  EXPECT_TRUE(GuiFramework::HtmlFrameView::ElementProc(&page, nullptr, HANDLE_BEHAVIOR_EVENT, &event));
  MOUSE_PARAMS mouse{};
  EXPECT_FALSE(GuiFramework::HtmlFrameView::ElementProc(&page, nullptr, HANDLE_MOUSE, &mouse));
  TIMER_PARAMS timer{};
  EXPECT_FALSE(GuiFramework::HtmlFrameView::ElementProc(&page, nullptr, HANDLE_TIMER, &timer));
}

// Pages written against either name of the hooks are reached; a page template sees every
// behaviour event before the page's own handler and decides what the kit is told.
TEST_F(FrameViewTest, HooksUnderBothNamesAndTheTemplatesPlace) {
  struct ShortNames : GuiFramework::HtmlFrameView {
    using HtmlFrameView::HtmlFrameView;
    bool OnMouse(HELEMENT, MOUSE_PARAMS*) override { return true; }
    bool OnKey(HELEMENT, KEY_PARAMS*) override { return true; }
    bool OnFocus(HELEMENT, FOCUS_PARAMS*) override { return true; }
  } shortNames(L"a.htm", Context());
  struct LongNames : GuiFramework::HtmlFrameView {
    using HtmlFrameView::HtmlFrameView;
    bool OnMouseEvent(HELEMENT, MOUSE_PARAMS*) override { return true; }
    bool OnKeyEvent(HELEMENT, KEY_PARAMS*) override { return true; }
    bool OnFocusEvent(HELEMENT, FOCUS_PARAMS*) override { throw std::runtime_error("page fault"); }
  } longNames(L"b.htm", Context());
  MOUSE_PARAMS mouse{};
  KEY_PARAMS key{};
  FOCUS_PARAMS focus{};
  using GuiFramework::HtmlFrameView;
  EXPECT_TRUE(HtmlFrameView::ElementProc(&shortNames, nullptr, HANDLE_MOUSE, &mouse));
  EXPECT_TRUE(HtmlFrameView::ElementProc(&shortNames, nullptr, HANDLE_KEY, &key));
  EXPECT_TRUE(HtmlFrameView::ElementProc(&shortNames, nullptr, HANDLE_FOCUS, &focus));
  EXPECT_TRUE(HtmlFrameView::ElementProc(&longNames, nullptr, HANDLE_MOUSE, &mouse));
  EXPECT_TRUE(HtmlFrameView::ElementProc(&longNames, nullptr, HANDLE_KEY, &key));
  EXPECT_FALSE(HtmlFrameView::ElementProc(&longNames, nullptr, HANDLE_FOCUS, &focus));  // thrown: not handled

  struct Template : GuiFramework::HtmlFrameView {
    using HtmlFrameView::HtmlFrameView;
    std::vector<std::string> seen;
    bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS& params) override {
      seen.push_back("template " + std::to_string(params.cmd));
      return HtmlFrameView::handle_event(he, params);
    }
  };
  struct Page : Template {
    using Template::Template;
    bool OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) override {
      seen.push_back("page " + std::to_string(params->cmd));
      return params->cmd == BUTTON_CLICK;
    }
  } page(L"c.htm", Context());
  BEHAVIOR_EVENT_PARAMS click{}, press{};
  click.cmd = BUTTON_CLICK;
  press.cmd = BUTTON_PRESS | SINKING;
  EXPECT_TRUE(HtmlFrameView::ElementProc(&page, nullptr, HANDLE_BEHAVIOR_EVENT, &click));
  EXPECT_FALSE(HtmlFrameView::ElementProc(&page, nullptr, HANDLE_BEHAVIOR_EVENT, &press));
  EXPECT_EQ(page.seen, (std::vector<std::string>{"template 0", "page 0", "template 32769", "page 32769"}));
}

}  // namespace
