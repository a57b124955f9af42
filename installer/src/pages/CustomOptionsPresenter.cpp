#include "CustomOptionsPresenter.h"

#include "FSUtilBase.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

int32_t RequiredSpaceOfModules(uint32_t modules) {
  int32_t required = 0;
  if (modules & 1) required += 110;
  if (modules & 2) required += 33;
  if (modules & 4) required += 70;
  if (modules & 8) required += 170;
  return required;
}

void CustomOptionsPresenter::OnNext() {
  SaveToOptions();
  auto& options = Options::OptionsImpl::Instance();
  options.ReportSelectedOptionsAsync();
  switch (options.GetExtraMode()) {
    case Options::Modify:
      ViewHolderImpl::Instance().ShowView("modifing.htm", true);
      break;
    case Options::Remove:
      ViewHolderImpl::Instance().ShowView("removing.htm", true);
      break;
    default:
      ViewHolderImpl::Instance().ShowView("welcome.htm", true);
      break;
  }
}

void CustomOptionsPresenter::OnBack() {
  SaveToOptions();
  if (Options::OptionsImpl::Instance().GetExtraMode() == Options::Modify) {
    // Back on the maintenance start page nothing is being modified: its close asks to exit.
    Options::OptionsImpl::Instance().SetExtraMode(Options::None);
    ViewHolderImpl::Instance().ShowView("uninstall-welcome.htm", false);
  } else
    ViewHolderImpl::Instance().ShowView("welcome.htm", false);
}

void CustomOptionsPresenter::UpdateDiskSpace() {
  auto& options = Options::OptionsImpl::Instance();
  const std::wstring folder = options.GetInstallFolder();
  // The root name: "C:" of "C:\Program Files\...".
  const std::wstring drive = folder.size() >= 2 && folder[1] == L':' ? folder.substr(0, 2) : std::wstring();
  uint32_t unit = 0;
  const std::wstring freeText = FSUtilBase::GetDiskFreeSpaceText(drive, unit);
  const int32_t required = RequiredSpaceOfModules(options.GetModulesToInstall());
  options.SetEstimatedSize(required);
  if (IOptionsBaseView* view = GetPageView()) view->ShowDiskSpace(freeText, unit, required);
}

}  // namespace VeldInstaller
