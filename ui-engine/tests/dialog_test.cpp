// Popups run modally over their owner; the close and caption behaviours; the view holder.
#include "HtmlDialog.h"
#include "HtmlViewHolder.h"
#include "ui_test_support.h"

#include <winsim/com.h>
#include <winsim/sciter_window.h>

#include <thread>

namespace {

using GuiFramework::HtmlView;

class DialogTest : public ui_test::UiTest {};

TEST_F(DialogTest, PopupRunsModallyOverItsOwnerUntilItsWindowGoes) {
  auto owner = std::make_shared<HtmlView>(L"ui/main.htm", Context(true));
  owner->InitializeComplete();
  auto popup = std::make_shared<HtmlView>(L"ui/popup-exit-setup.htm", Context(true));
  GuiFramework::HtmlDialogImpl host(popup, owner);
  HWND dialog = nullptr, parent = nullptr, dialogOwner = nullptr;
  RECT dialogRect{}, ownerRect{}, viewRect{};
  bool ownerEnabled = true;
  std::wstring text;
  popup->InvokeAsync([&] {
    dialog = popup->GetDialogWindow();
    parent = GetParent(popup->GetHwnd());
    dialogOwner = GetWindow(dialog, GW_OWNER);
    ownerEnabled = IsWindowEnabled(owner->GetHwnd());
    GetWindowRect(dialog, &dialogRect);
    GetWindowRect(owner->GetHwnd(), &ownerRect);
    GetClientRect(popup->GetHwnd(), &viewRect);
    text = popup->Select(".popup-text").GetText();
    SendMessageW(dialog, WM_PARENTNOTIFY, WM_CREATE, 0);  // not an end
    PostMessageW(dialog, WM_CLOSE, 0, 0);
  });
  host.DoModal();
  EXPECT_NE(dialog, nullptr);
  EXPECT_EQ(parent, dialog);
  EXPECT_EQ(dialogOwner, owner->GetHwnd());
  EXPECT_FALSE(ownerEnabled);
  EXPECT_EQ(dialogRect.right - dialogRect.left, static_cast<LONG>(viewRect.right));
  EXPECT_EQ((dialogRect.left + dialogRect.right) / 2, (ownerRect.left + ownerRect.right) / 2);
  EXPECT_EQ(text, L"Do you want to exit Tarn PDF Desktop 14 Setup Manager?");
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(popup->GetHwnd(), nullptr);
  EXPECT_EQ(loop_->LockCount(), 1);  // the owner's
}

// Escape in a dialog is IDCANCEL from the dialog manager ("Dialog Box Keyboard Interface"): the
// popup goes as its window's close makes it go, without a choice; other commands leave it open.
TEST_F(DialogTest, EscapesCancelClosesThePopup) {
  auto owner = std::make_shared<HtmlView>(L"ui/main.htm", Context(true));
  owner->InitializeComplete();
  auto popup = std::make_shared<HtmlView>(L"ui/popup-exit-setup.htm", Context(true));
  GuiFramework::HtmlDialogImpl host(popup, owner);
  HWND dialog = nullptr;
  bool openAfterOk = false;
  popup->InvokeAsync([&] {
    dialog = popup->GetDialogWindow();
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    openAfterOk = IsWindow(dialog) && IsWindowVisible(dialog);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  host.DoModal();
  EXPECT_TRUE(openAfterOk);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(popup->GetHwnd(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(owner->GetHwnd()));
}

TEST_F(DialogTest, CloseRequestClicksThePageCloseButton) {
  struct Main : HtmlView {
    using HtmlView::HtmlView;
    int clicks = 0;
    bool HandleEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* p) override {
      if (p->cmd == BUTTON_CLICK) ++clicks;
      return false;
    }
  } main(L"ui/main.htm", Context());
  main.AddMessageFilter(std::make_shared<GuiFramework::SendExitStrategy>(&main));
  SendMessageW(main.GetHwnd(), WM_CLOSE, 1, 0);  // not the user's close: passes through
  EXPECT_FALSE(IsWindow(main.GetHwnd()));

  Main second(L"ui/main.htm", Context());
  auto strategy = std::make_shared<GuiFramework::SendExitStrategy>(&second);
  second.AddMessageFilter(strategy);
  SendMessageW(second.GetHwnd(), WM_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(IsWindow(second.GetHwnd()));
  EXPECT_EQ(second.clicks, 1);
}

TEST_F(DialogTest, CaptionAreaHitsMoveTheWindow) {
  HtmlView popup(L"ui/popup-exit-setup.htm", Context());
  HWND hwnd = popup.GetHwnd();
  auto rectOf = [&](const char* css) {
    RECT r{};
    SciterGetElementLocation(popup.Select(css)[0], &r, VIEW_RELATIVE | BORDER_BOX);
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(hwnd, &p);
    return MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y));
  };
  struct Case {
    bool inDialog;
    const char* element;
    bool handled;
    LRESULT answer;
  } cases[] = {
      {true, ".popup-caption", true, HTTRANSPARENT},
      {false, ".popup-caption", true, HTCAPTION},
      {false, ".caption-label", false, 0},  // a child of the caption area does not carry it
      {false, ".popup-text", false, 0},
  };
  for (const auto& c : cases) {
    GuiFramework::HtmlMoveWindowStrategy2 strategy(c.inDialog);
    bool handled = false;
    LRESULT r = strategy.FilterMessage(hwnd, WM_NCHITTEST, 0, rectOf(c.element), handled);
    EXPECT_EQ(handled, c.handled) << c.element;
    if (c.handled) {
      EXPECT_EQ(r, c.answer) << c.element;
    }
  }
}

TEST_F(DialogTest, ViewHolderMakesTheLoopOnInit) {
  GuiFramework::HtmlViewHolder holder;
  EXPECT_EQ(holder.GetGuiLoop(), nullptr);
  EXPECT_EQ(holder.GetHInstance(), nullptr);
  holder.Init();
  auto first = holder.GetGuiLoop();
  ASSERT_NE(first, nullptr);
  holder.Init();
  EXPECT_NE(holder.GetGuiLoop(), first);  // earlier holders keep the old loop alive
}

TEST_F(DialogTest, ViewHolderOnAThreadOfAnotherApartmentThrowsTheComErrorAndMakesNoLoop) {
  HRESULT thrown = S_OK;
  std::wstring text;
  bool loop = true;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    GuiFramework::HtmlViewHolder holder;
    try {
      holder.Init();
    } catch (const _com_error& e) {
      thrown = e.Error();
      text = e.ErrorMessage();
    }
    loop = holder.GetGuiLoop() != nullptr;
    CoUninitialize();
  }).join();
  EXPECT_EQ(thrown, RPC_E_CHANGED_MODE);
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(loop);
}

}  // namespace
