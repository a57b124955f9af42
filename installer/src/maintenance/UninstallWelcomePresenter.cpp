#include "UninstallWelcomePresenter.h"

#include "CommandLineArgs.h"
#include "InstallerSettingsImpl.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

void UninstallWelcomePresenter::OnRemove() {
  StatImpl::Instance().SetInstallerMode(CommandLineArgs::Instance().GetValue(L"/uninstall") == L"quiet" ? 10 : 9);
  ViewHolderImpl::Instance().ShowView(InstallerSettingsImpl::Instance().IsB2B() ? "removing-start.htm"
                                                                                : "uninstall-offer.htm",
                                      true);
}

void UninstallWelcomePresenter::OnModify() {
  if (!IsSignatureValid()) return;
  StatImpl::Instance().SetInstallerMode(7);
  Options::OptionsImpl::Instance().SetExtraMode(Options::ExtraMode_t::Modify);
  ViewHolderImpl::Instance().ShowView("custom-setup.htm", true);
}

void UninstallWelcomePresenter::OnRepair() {
  StatImpl::Instance().SetInstallerMode(8);
  Options::OptionsImpl::Instance().SetExtraMode(Options::ExtraMode_t::Repair);
  ViewHolderImpl::Instance().ShowView("repairing.htm", true);
}

}  // namespace VeldInstaller
