// The notification-area icon: shown only when asked, translated, back after a shell restart,
// gone with its window.
#include "TrayView.h"
#include "ui_test_support.h"

#include <winsim/notifyicon.h>

#include <thread>

namespace {

using GuiFramework::TrayView;

class TrayViewTest : public ui_test::UiTest {
 protected:
  std::vector<winsim::user::TrayIcon> Icons() { return winsim::user::TrayIcons(); }
};

TEST_F(TrayViewTest, IconAppearsWhenShownAndSurvivesTaskbarRestart) {
  TrayView tray(Context(true));
  EXPECT_EQ(loop_->LockCount(), 1);
  tray.SetTooltip(L"Tarn PDF Desktop 14 Setup");
  tray.NotifyIcon(NIM_ADD);
  tray.ShowBalloon(L"Installation continues in the background", L"Tarn PDF Desktop 14 Setup");
  EXPECT_TRUE(Icons().empty());  // not shown yet: nothing sent

  tray.SetShown(true);
  tray.NotifyIcon(NIM_ADD);
  ASSERT_EQ(Icons().size(), 1u);
  EXPECT_EQ(Icons()[0].tip, L"Tarn PDF Desktop 14 Setup");
  EXPECT_EQ(Icons()[0].callbackMessage, static_cast<UINT>(WM_USER));
  tray.ShowBalloon(L"Installation continues in the background", L"Tarn PDF Desktop 14 Setup");
  EXPECT_EQ(Icons()[0].balloonText, L"Installation continues in the background");
  EXPECT_EQ(Icons()[0].balloonTimeout, 3000u);

  // The tooltip follows the language.
  std::make_shared<GuiFramework::GetTextLocalization::Localizer>()->SetLocaleId(2);
  EXPECT_EQ(Icons()[0].tip, L"Einrichtung von Tarn PDF Desktop 14");

  winsim::user::SimulateTaskbarRestart();
  EXPECT_TRUE(Icons().empty());
  Pump();
  ASSERT_EQ(Icons().size(), 1u);
  EXPECT_EQ(Icons()[0].hwnd, tray.GetHwnd());

  SendMessageW(tray.GetHwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(Icons().empty());
  EXPECT_EQ(tray.GetHwnd(), nullptr);
  EXPECT_EQ(loop_->LockCount(), 0);
}

TEST_F(TrayViewTest, HiddenIconStaysAwayAfterRestart) {
  TrayView tray(Context());
  winsim::user::SimulateTaskbarRestart();
  Pump();
  EXPECT_TRUE(Icons().empty());
}

TEST_F(TrayViewTest, TextsAreCutAndUntranslatedIdsShown) {
  TrayView tray(Context());
  tray.SetShown(true);
  tray.SetTooltip(L"No translation here");
  tray.NotifyIcon(NIM_ADD);
  ASSERT_EQ(Icons().size(), 1u);
  EXPECT_EQ(Icons()[0].tip, L"No translation here");
  EXPECT_EQ(LogCount("tr failed: No translation here"), 1u);
  tray.ShowBalloon(std::wstring(200, L't'), std::wstring(70, L'h'));
  EXPECT_EQ(Icons()[0].balloonText, std::wstring(127, L't'));
  EXPECT_EQ(Icons()[0].balloonTitle, std::wstring(63, L'h'));
  // Texts given ready (translated already, or no message ids) are shown as they are, cut alike.
  const size_t failures = LogCount("tr failed");
  tray.ShowBalloonText(L"TEST", L"Tarn PDF Desktop 14 Installer");
  EXPECT_EQ(Icons()[0].balloonText, L"TEST");
  EXPECT_EQ(Icons()[0].balloonTitle, L"Tarn PDF Desktop 14 Installer");
  tray.ShowBalloonText(std::wstring(200, L'r'), std::wstring(70, L'e'));
  EXPECT_EQ(Icons()[0].balloonText, std::wstring(127, L'r'));
  EXPECT_EQ(Icons()[0].balloonTitle, std::wstring(63, L'e'));
  EXPECT_EQ(LogCount("tr failed"), failures);
}

TEST_F(TrayViewTest, LocaleChangeAfterTheTrayIsGoneIsSafe) {
  auto localizer = std::make_shared<GuiFramework::GetTextLocalization::Localizer>();
  {
    TrayView tray(Context(true));
    tray.SetShown(true);
    tray.NotifyIcon(NIM_ADD);
    SendMessageW(tray.GetHwnd(), WM_CLOSE, 0, 0);
  }
  localizer->SetLocaleId(1);
  EXPECT_EQ(LogCount("TrayView OnLocalize"), 2u);  // at creation and on the first change only
}

TEST_F(TrayViewTest, WorkerTaskRunsOnTheTrayThread) {
  TrayView tray(Context());
  DWORD ranOn = 0;
  std::thread worker([&] { tray.InvokeAsync([&] { ranOn = GetCurrentThreadId(); }); });
  worker.join();
  Pump();
  EXPECT_EQ(ranOn, GetCurrentThreadId());
}

}  // namespace
