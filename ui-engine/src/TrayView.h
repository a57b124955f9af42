// The program's icon in the notification area, with its menu and balloons.
#pragma once

#include "Invoker.h"
#include <winsim/notifyicon.h>
#include "ViewContext.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include <string>
#include <vector>

namespace GuiFramework {

class TrayView : private boost::noncopyable, public Common::Invoker<TrayView> {
 public:
  struct MenuItem {
    boost::function<void()> action;
    std::wstring label;
  };

  explicit TrayView(const ViewContext& context);
  ~TrayView() override;

  void NotifyIcon(DWORD message);
  // Texts that are message ids, translated here.
  void ShowBalloon(const std::wstring& text, const std::wstring& title);
  // Texts that are shown as they are given: already translated, or no message ids at all.
  void ShowBalloonText(const std::wstring& text, const std::wstring& title);
  void OnLocalize(std::shared_ptr<ILocale> locale);
  virtual void OnIconMessage(LPARAM mouseMessage);
  void ShowMenu();

  HWND GetHwnd() const { return hwnd_; }
  void SetShown(bool shown) { shown_ = shown; }
  bool IsShown() const { return shown_; }
  void SetIconId(WORD id) { iconId_ = id; }
  void SetTooltip(const std::wstring& id) { tooltip_ = id; }
  void SetMenuItems(std::vector<MenuItem> items) { menuItems_ = std::move(items); }

  // A message id translated with the localiser, or the id itself; empty for an empty id.
  static std::wstring __gt_tr(const wchar_t* id, std::shared_ptr<ILocalizer> localizer);

 protected:
  virtual LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void CreateHtmlWindow();
  void Fill(NOTIFYICONDATAW& data);

  UINT taskbarCreated_ = 0;
  bool shown_ = false;
  WORD iconId_ = 0;
  std::wstring tooltip_;
  std::vector<MenuItem> menuItems_;
  ViewContext context_;
  HWND hwnd_ = nullptr;
  // Ended with the tray view, so a later locale change cannot reach a destroyed view.
  boost::signals2::scoped_connection localeConnection_;
};

}  // namespace GuiFramework
