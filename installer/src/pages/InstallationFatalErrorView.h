// The popup that ends the installer when the servers cannot be reached.
#pragma once

#include "BaseHtmlView.h"
#include "IInstallationFatalErrorView.h"

namespace VeldInstaller {

class InstallationFatalErrorView : public IInstallationFatalErrorView, public BaseHtmlView {
 public:
  InstallationFatalErrorView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);

  boost::signals2::connection ConnectClose(std::function<void()> callback) override;
  void Close() override { HtmlView::Close(); }
  void SetError(uint64_t code, const std::wstring& description) override;
  uint64_t GetErrorCode() const { return m_Code; }

  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void OnShow() override { PlaceOverOwner(); }

 private:
  boost::signals2::signal<void()> m_Close;
  uint64_t m_Code = 0;
  std::wstring m_Path;
};

}  // namespace VeldInstaller
