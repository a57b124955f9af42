#include "CommonErrorView.h"

#include "OSVersion.h"
#include "PopupMessageHtml.h"

namespace VeldInstaller {

CommonErrorView::CommonErrorView(const std::wstring& pagePath, bool placeOverOwner, bool hideMinimize,
                                 const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "CommonError", context),
      m_PlaceOverOwner(placeOverOwner),
      m_HideMinimize(hideMinimize),
      m_Path(pagePath) {
  if (m_HideMinimize) Select(".minimize-btn").Hide();
}

boost::signals2::connection CommonErrorView::ConnectClose(std::function<void()> callback) {
  return m_Close.connect(callback);
}

void CommonErrorView::SetMessage(const std::wstring& text) { Select("#message").SetText(PopupMessageHtml(text)); }

bool CommonErrorView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (BaseHtmlView::HandleEvent(he, params)) return true;
  if (!params) return false;
  if ((params->cmd == BUTTON_CLICK || params->cmd == BUTTON_PRESS) && params->he &&
      Matches(params->he, ".close-btn,#close")) {
    m_Close();
    return false;
  }
  if (params->cmd == VISUAL_STATUS_CHANGED) ResizeToElement("body");
  return false;
}

void CommonErrorView::OnShow() {
  if (m_PlaceOverOwner) PlaceOverOwner();
  if (WinCommon::OSVersion::Instance().GetId() <= WinCommon::OSVersion::OSWinServer2008)
    Select("body").SetAttribute("class", "winxp");
}

}  // namespace VeldInstaller
