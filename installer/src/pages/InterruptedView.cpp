#include "InterruptedView.h"

#include "CommandLineArgs.h"
#include "StatImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

InterruptedView::InterruptedView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

InterruptedView::~InterruptedView() { m_Presenter->SetPageView(nullptr); }

void InterruptedView::OnShow() {
  FrameView::OnShow();
  if (CommandLineArgs::Instance().HasSwitch(L"/uninstall")) Select("#system-mod").SetStyle("visibility", L"collapse");
}

bool InterruptedView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd != BUTTON_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  if (!source.Matches("#finish")) return false;
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#finish");
  m_Presenter->OnFinish();
  return false;
}

}  // namespace VeldInstaller
