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

}  // namespace
