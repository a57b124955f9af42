// The base of every popup view and of the tray balloon: a top-level view of its own page that
// logs and counts every click before the popup's own handling.
#pragma once

#include "HtmlView.h"

#include <string>

namespace VeldInstaller {

class BaseHtmlView : public GuiFramework::HtmlView {
 public:
  BaseHtmlView(const std::wstring& pagePath, const std::string& viewName, const GuiFramework::ViewContext& context);

  // Logs and counts a click; always false, so the popup's own handling runs.
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

  const std::string& GetViewName() const { return m_ViewName; }
  const std::wstring& GetPagePath() const { return m_PagePath; }

 protected:
  // The popup takes the size of the page's body and is centred on its owner, within the
  // owner's screen.
  void PlaceOverOwner();
  // The view and its dialog take the margin box of the first element matching the selector.
  void ResizeToElement(const char* selector);
  HWND DialogWindow();

 private:
  std::string m_ViewName;
  std::wstring m_PagePath;
};

}  // namespace VeldInstaller
