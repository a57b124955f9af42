#include "UninstallOfferPresenter.h"

#include "ModuleFlagHelpers.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"

namespace VeldInstaller {

void UninstallOfferPresenter::NavigateTo(LinkKind kind) {
  std::wstring version;
  for (const std::wstring& code : {GetModuleUpgradeCodeB(1), GetModuleUpgradeCodeA(1)}) {
    if (IsProductInstalled(code)) {
      version = MsiProduct(code, false).GetFileVersion().ToWString();
      break;
    }
  }
  WebDownloader::Instance().SetVersion(version);
  WindowPresenter::NavigateTo(kind);
}

}  // namespace VeldInstaller
