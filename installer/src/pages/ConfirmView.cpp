#include "ConfirmView.h"

namespace VeldInstaller {

bool ConfirmView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  BaseHtmlView::HandleEvent(he, params);
  if (!params || params->cmd != BUTTON_CLICK) return false;
  HELEMENT source = params->he ? params->he : params->heTarget;
  if (!source) return false;
  if (cppQuery::Matches(source, ".close-btn,#close"))
    OnCloseButton();
  else if (cppQuery::Matches(source, "#yes"))
    OnYes();
  else if (cppQuery::Matches(source, "#no"))
    OnNo();
  // Not handled: the window's own handlers still see the click as it came.
  return false;
}

}  // namespace VeldInstaller
