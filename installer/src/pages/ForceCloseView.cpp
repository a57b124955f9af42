#include "ForceCloseView.h"

namespace VeldInstaller {

ForceCloseView::ForceCloseView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "ForceClose", context), path_(pagePath) {}

bool ForceCloseView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (BaseHtmlView::HandleEvent(he, params)) return true;
  if (params->cmd != BUTTON_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  if (source.Matches(".close-btn"))
    close_();
  else if (source.Matches("#BtnCancel"))
    cancel_();
  else if (source.Matches("#BtnClose"))
    forceClose_();
  return false;
}

}  // namespace VeldInstaller
