#include "WelcomeView.h"

#include "InstallerSettingsImpl.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

WelcomeView::WelcomeView(const std::wstring& pagePath, GuiFramework::ViewContext context)
    : FrameView(pagePath, context) {
  m_Presenter->SetView(this);
}

WelcomeView::~WelcomeView() { m_Presenter->SetPageView(nullptr); }

void WelcomeView::OnFrameLoaded() { m_Presenter->SetView(this); }

void WelcomeView::OnShow() {
  FrameView::OnShow();
  if (StatImpl::Instance().GetInstallerMode() == 0) StatImpl::Instance().SetInstallerMode(1);
  cppQuery::ElementSet root = RootElements();
  if (Options::IsMainModuleInstalled()) {
    root.SetAttribute("mode", "update");
  } else {
    root.SetAttribute("mode", "install");
    if (InstallerSettingsImpl::Instance().GetShowFlags() & 8) root.SetAttribute("revor-next-offer", "");
  }
}

bool WelcomeView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (!params) return false;
  // One action per click: the press that comes before each button click is not acted on, or
  // the folder browser would open twice and the installation road be taken twice.
  const UINT code = params->cmd;
  if (code != BUTTON_CLICK && code != HYPERLINK_CLICK) return false;
  HELEMENT source = params->he;
  if (!source) return false;
  if (cppQuery::Matches(source, "#next,#Next,#Accept,#AcceptNext")) {
    m_Presenter->OnNext();
  } else if (cppQuery::Matches(source, "#browse-button")) {
    m_Presenter->BrowseInstallFolder();
  } else if (cppQuery::Matches(source, "#advanced_options")) {
    ViewHolderImpl::Instance().ShowView("custom-setup.htm", true);
  } else if (cppQuery::Matches(source, "#EULA,#Terms,#Privacy")) {
    m_Presenter->NavigateFrom(cppQuery::ElementSet(source).GetAttribute("id"));
  } else {
    return false;
  }
  return true;
}

void WelcomeView::SetInstallPath(const std::wstring& folder) {
  LOG_RECORD_F(Log::Level::Debug, L"inst", "SetInstallPath") << "set install path " << cppQuery::WideToUtf8(folder);
  cppQuery::ElementSet path = RootElements().Find("#path");
  if (!path.Empty()) path.SetValue(folder);
}

}  // namespace VeldInstaller
