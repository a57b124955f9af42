#include "ProxyPresenter.h"

#include "AppOptions.h"
#include "GetTextLocalizer.h"
#include "MainFramePopups.h"

namespace VeldInstaller {

void ProxyPresenter::OnGetProxySettings() {
  const Options::IEProxySettings info = Options::GetIEProxySettings();
  IProxyView* view = GetPageView();
  if (!info.host.empty()) {
    if (view) view->SetProxyInfo(info.host, info.port, info.user, info.password);
    return;
  }
  ShowCommonErrorPopupBase(__getttext_translate("Failed to get proxy settings. Please try to enter them manually if you "
                                                "use a Proxy Server."),
                           false);
}

}  // namespace VeldInstaller
