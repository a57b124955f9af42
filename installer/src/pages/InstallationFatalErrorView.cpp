#include "InstallationFatalErrorView.h"

#include "GetTextLocalizer.h"
#include "InstallerExitCode.h"
#include "PopupMessageHtml.h"
#include "StatImpl.h"

namespace VeldInstaller {

InstallationFatalErrorView::InstallationFatalErrorView(const std::wstring& pagePath,
                                                       const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "InstallationFatalError", context), m_Path(pagePath) {}

boost::signals2::connection InstallationFatalErrorView::ConnectClose(std::function<void()> callback) {
  return m_Close.connect(callback);
}

void InstallationFatalErrorView::SetError(uint64_t code, const std::wstring& description) {
  m_Code = code;
  const std::wstring message =
      __getttext_translate(
          "Server is unavailable or connection is lost. Please, check your firewall and security settings and try "
          "again later. Error code: ") +
      std::to_wstring(code);
  Select("#message").SetText(PopupMessageHtml(message));
  StatImpl::Instance().SetInstallerError(description, static_cast<int32_t>(InstallerExitCode::FatalError));
}

bool InstallationFatalErrorView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (BaseHtmlView::HandleEvent(he, params)) return true;
  if (!params) return false;
  if (params->cmd == BUTTON_CLICK && params->he && Matches(params->he, ".close-btn,#close")) {
    m_Close();
    return false;
  }
  if (params->cmd == VISUAL_STATUS_CHANGED) ResizeToElement("body > .popup");
  return false;
}

}  // namespace VeldInstaller
