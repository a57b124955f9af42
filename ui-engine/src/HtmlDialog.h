// Popup views run modally in an empty dialog, and the window behaviours views can take on.
#pragma once

#include "HtmlView.h"

#include <memory>

namespace GuiFramework {

// Turns a close request of the main window into a click on its page's close button.
class SendExitStrategy : public HtmlViewStrategyDummy {
 public:
  explicit SendExitStrategy(HtmlView* target) : TargetView(target) {}
  virtual ~SendExitStrategy() { TargetView = nullptr; }
  LRESULT FilterMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  HtmlView* TargetView;
};

// Lets the user drag a window by the page's caption areas.
class HtmlMoveWindowStrategy2 : public HtmlViewStrategyDummy {
 public:
  explicit HtmlMoveWindowStrategy2(bool inDialog) : InDialog(inDialog ? 1 : 0) {}
  LRESULT FilterMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  unsigned char InDialog;
};

class HtmlDialogImpl {
 public:
  HtmlDialogImpl(std::shared_ptr<HtmlView> hosted, std::shared_ptr<IView> owner = nullptr)
      : OwnerView(std::move(owner)), HostedView(std::move(hosted)) {}
  void DoModal();
  HWND GetDialogHwnd() const { return dialog_; }

 private:
  static INT_PTR CALLBACK DialogEntry(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  INT_PTR DialogProc(UINT msg, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void CenterWindow();

  DWORD TemplateStyle = 0x96000000;
  DWORD TemplateExStyle = 0;
  HWND dialog_ = nullptr;
  std::shared_ptr<IView> OwnerView;
  std::shared_ptr<HtmlView> HostedView;
};

// A popup's view with its presenter.
template <class View, class Presenter>
class HtmlDialog {
 public:
  HtmlDialog(std::shared_ptr<IView> owner, std::shared_ptr<View> view)
      : host_(std::make_unique<HtmlDialogImpl>(view, owner)), presenter_(std::make_shared<Presenter>(view)), view_(view) {}
  virtual ~HtmlDialog() = default;
  virtual void DoModal() { host_->DoModal(); }
  // The answers of a popup are its presenter's.
  std::shared_ptr<Presenter> GetPresenter() const { return presenter_; }

 private:
  std::unique_ptr<HtmlDialogImpl> host_;
  std::shared_ptr<Presenter> presenter_;
  std::shared_ptr<View> view_;
};

}  // namespace GuiFramework
