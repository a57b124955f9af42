// View windows on the program's own pages: loading from resources and from a folder, load
// requests, the window procedure's order, posted tasks, and the GUI loop's end.
#include "HtmlView.h"
#include "ui_test_support.h"

#include <winsim/registry.h>
#include <winsim/sciter_window.h>

#include <thread>

namespace {

using GuiFramework::HtmlView;

class TestView : public HtmlView {
 public:
  using HtmlView::HtmlView;
  bool allowClose = true;
  bool OnClose() override { return allowClose; }
};

struct FixedFilter : GuiFramework::HtmlViewStrategyDummy {
  UINT message;
  LRESULT answer;
  int attached = 0;
  FixedFilter(UINT m, LRESULT a) : message(m), answer(a) {}
  LRESULT FilterMessage(HWND, UINT msg, WPARAM, LPARAM, bool& handled) override {
    if (msg != message) return 0;
    handled = true;
    return answer;
  }
  bool Attach(HWND) override { return ++attached, true; }
};

class HtmlViewTest : public ui_test::UiTest {};

TEST_F(HtmlViewTest, LoadsMainPageFromResourcesWithItsFiles) {
  TestView view(L"ui/main.htm", Context());
  HWND hwnd = view.GetHwnd();
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_EQ(loop_->LockCount(), 1);
  EXPECT_FALSE(view.Select("#frame-holder-1").Empty());
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Tarn PDF Desktop 14");
  auto requests = winsim::sciter::LoadRequests(hwnd);
  EXPECT_NE(std::find(requests.begin(), requests.end(), L"app://base/ui/styles/main.css"), requests.end());
  EXPECT_EQ(LogCount("empty file"), 0u);
  EXPECT_EQ(winsim::sciter::WindowOption(hwnd, SCITER_SET_DEBUG_MODE).value_or(0), 0u);
  view.InitializeComplete();
  EXPECT_TRUE(IsWindowVisible(hwnd));
}

TEST_F(HtmlViewTest, LoadsMainPageFromAFolder) {
  winsim::filesystem::create_directories(L"C:\\ui-files\\ui\\styles");
  winsim::filesystem::copy_file(ui_test::ZPath(UI_ENGINE_RESOURCES_DIR "/ui/main.htm"), L"C:\\ui-files\\ui\\main.htm");
  winsim::filesystem::copy_file(ui_test::ZPath(UI_ENGINE_RESOURCES_DIR "/ui/styles/main.css"),
                                L"C:\\ui-files\\ui\\styles\\main.css");
  auto folder = std::make_shared<GuiFramework::FileSystemStorage>();
  folder->SetBaseDir(L"C:\\ui-files");
  storage_ = folder;
  TestView view(L"ui/main.htm", Context());
  EXPECT_FALSE(view.Select(".main-container .close-btn").Empty());
  EXPECT_GE(LogCount("path = C:\\ui-files\\ui/styles/main.css"), 1u);
}

TEST_F(HtmlViewTest, LoadRequestAnswers) {
  TestView view(L"ui/main.htm", Context());
  struct Case {
    const wchar_t* uri;
    UINT answer;
  } cases[] = {
      {L"", LOAD_DISCARD},
      {L"sciter:debug-peer.tis", LOAD_OK},
      {L"HTTPS://example.test/x.css", LOAD_DISCARD},  // nothing remote enters the window
      {L"app://base/", LOAD_OK},                       // empty id: "empty file"
      {L"app://base/./ui/styles/main.css", LOAD_DISCARD},
      {L"app://base/ui/none.png", LOAD_OK},
  };
  for (const auto& c : cases) {
    SCN_LOAD_DATA request{};
    request.code = SC_LOAD_DATA;
    request.hwnd = view.GetHwnd();
    request.uri = c.uri;
    EXPECT_EQ(view.OnLoadData(&request), c.answer) << winsim::ToUtf8(c.uri);
  }
  EXPECT_EQ(LogCount("empty file"), 2u);
  EXPECT_EQ(LogCount("load file: /ui/styles/main.css"), 1u);
}

TEST_F(HtmlViewTest, RemotePagePathIsRefused) {
  TestView view(L"HTTPS://example.test/page.htm", Context());
  EXPECT_TRUE(IsWindow(view.GetHwnd()));
  EXPECT_EQ(LogCount("remote page refused"), 1u);
  EXPECT_EQ(LogCount("load file: HTTPS"), 0u);
}

TEST_F(HtmlViewTest, CloseAsksTheViewAndDestroyUnlocksTheLoop) {
  auto view = std::make_unique<TestView>(L"ui/main.htm", Context());
  HWND hwnd = view->GetHwnd();
  view->allowClose = false;
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(loop_->LockCount(), 1);
  view->allowClose = true;
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(loop_->LockCount(), 0);
  EXPECT_EQ(view->GetHwnd(), nullptr);
  // The window's last message, after WM_DESTROY, is part of its normal end.
  EXPECT_EQ(LogCount("wnd proc call for destroyed window"), 0u) << LogText();
}

TEST_F(HtmlViewTest, FilterAnswerWinsAndNonClientTable) {
  TestView view(L"ui/main.htm", Context());
  auto filter = std::make_shared<FixedFilter>(WM_USER + 7, 42);
  view.AddMessageFilter(filter);
  EXPECT_EQ(filter->attached, 1);
  EXPECT_EQ(SendMessageW(view.GetHwnd(), WM_USER + 7, 0, 0), 42);
  EXPECT_EQ(SendMessageW(view.GetHwnd(), WM_ERASEBKGND, 0, 0), 1);
  EXPECT_EQ(SendMessageW(view.GetHwnd(), WM_NCACTIVATE, 0, 0), 1);
  EXPECT_EQ(SendMessageW(view.GetHwnd(), WM_NCACTIVATE, 1, 0), 0);
}

TEST_F(HtmlViewTest, PlacedInTheMiddleOfTheWorkArea) {
  TestView view(L"ui/main.htm", Context());
  RECT area{}, rect{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(view.GetHwnd(), &rect);
  int w = rect.right - rect.left, h = rect.bottom - rect.top;
  EXPECT_EQ(w, static_cast<int>(SciterGetMinWidth(view.GetHwnd())));
  EXPECT_EQ(rect.left, area.left + (area.right - area.left - w) / 2);
  EXPECT_EQ(rect.top, area.top + (area.bottom - area.top - h) / 2);
}

TEST_F(HtmlViewTest, WorkerTasksRunOnTheWindowThreadInOrderOnce) {
  TestView view(L"ui/main.htm", Context());
  DWORD guiThread = GetCurrentThreadId();
  std::vector<int> ran;
  std::vector<DWORD> threads;
  bool requiredOnWorker = false;
  std::thread worker([&] {
    requiredOnWorker = view.IsInvokeRequired();
    view.InvokeAsync([&] { ran.push_back(1), threads.push_back(GetCurrentThreadId()); });
    view.InvokeAsync([&] { ran.push_back(2), threads.push_back(GetCurrentThreadId()); });
  });
  worker.join();
  EXPECT_TRUE(requiredOnWorker);
  EXPECT_FALSE(view.IsInvokeRequired());
  EXPECT_TRUE(ran.empty());
  Pump();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(threads, (std::vector<DWORD>{guiThread, guiThread}));

  view.Destroy();
  view.InvokeAsync([&] { ran.push_back(3); });
  Pump();
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(view.PendingTasks(), 1u);
}

TEST_F(HtmlViewTest, GuiLoopEndsWhenTheLastWindowIsDestroyed) {
  auto first = std::make_unique<TestView>(L"ui/main.htm", Context());
  auto second = std::make_unique<TestView>(L"ui/main.htm", Context());
  EXPECT_EQ(loop_->LockCount(), 2);
  struct Count : GuiFramework::IGuiTask {
    int* n;
    explicit Count(int* c) : n(c) {}
    void Execute() override { ++*n; }
  };
  int executed = 0;
  loop_->Post(std::make_shared<Count>(&executed));
  // The worker closes one window, then the other, as a user would.
  std::thread worker([&] {
    PostMessageW(first->GetHwnd(), WM_CLOSE, 0, 0);
    PostMessageW(second->GetHwnd(), WM_CLOSE, 0, 0);
  });
  worker.join();
  loop_->Run();
  EXPECT_EQ(loop_->LockCount(), 0);
  EXPECT_EQ(executed, 1);  // ran after the first close, while a window was left
  EXPECT_EQ(LogCount("locks == 0, send quit message."), 1u);
}

TEST_F(HtmlViewTest, LoopDestroyedWithALockLeftLogsOnce) {
  {
    auto loop = std::make_shared<GuiFramework::HtmlGuiLoop>();
    loop->Lock();
  }
  EXPECT_EQ(LogCount("error while termination the loop. locks=1"), 1u);
}

}  // namespace
