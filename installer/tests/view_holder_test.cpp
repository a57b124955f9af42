// The view holder's page switch with the real main window: the window shows the page that the
// holder names, whichever thread asked for it and in whichever order the calls came.
#include "MainFrame.h"
#include "ViewHolderImpl.h"
#include "frame_page_support.h"

#include <thread>

namespace {

using namespace VeldInstaller;

class ViewHolderTest : public frame_pages::FramePageTest {
 protected:
  void SetUp() override {
    FramePageTest::SetUp();
    ViewHolderImpl& holder = ViewHolderImpl::Instance();
    holder.InitContext(nullptr);
    holder.CreateMainFrame();
    frame = holder.GetMainFrameView();
    ASSERT_TRUE(frame && frame->GetHwnd());
    frame->AddView(1, holder.FindView("welcome.htm"));
    frame->InitializeComplete();
  }
  void TearDown() override {
    if (frame) DestroyWindow(frame->GetHwnd());
    Pump();
    frame.reset();
    // Later tests meet the holder as a run before its window's start-up does, and this thread
    // outside the apartment that InitContext entered.
    ViewHolderImpl::Instance().ForgetContext();
    CoUninitialize();
    FramePageTest::TearDown();
  }
  bool FrameShown(const char* page) const {
    return Visible(First(frame->GetHwnd(), (std::string("frame[src='") + page + "']").c_str()), true);
  }

  std::shared_ptr<MainFrame> frame;
};

TEST_F(ViewHolderTest, APageAWorkerShowsGivesWayToOneTheWindowsThreadShowsAfterIt) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  holder.ShowView("interrupted.htm", false);
  holder.ShowView("error-details.html", false);
  Pump();
  ASSERT_TRUE(FrameShown("error-details.html"));

  // The worker's call hands the window's part to this thread; this thread's own call comes first.
  std::thread([&] { holder.ShowView("interrupted.htm", false); }).join();
  holder.ShowView("error-details.html", false);
  Pump();
  EXPECT_EQ(holder.GetCurrentPage(), "error-details.html");
  EXPECT_TRUE(FrameShown("error-details.html"));
  EXPECT_FALSE(FrameShown("interrupted.htm"));

  // Alone, the worker's page is shown once this thread runs the window's messages.
  std::thread([&] { holder.ShowView("interrupted.htm", false); }).join();
  EXPECT_EQ(holder.GetCurrentPage(), "interrupted.htm");
  Pump();
  EXPECT_TRUE(FrameShown("interrupted.htm"));
  EXPECT_FALSE(FrameShown("error-details.html"));
  EXPECT_EQ(holder.GetPreviousPage(), "error-details.html");
}

}  // namespace
