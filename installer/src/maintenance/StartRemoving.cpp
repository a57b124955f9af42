#include "StartRemoving.h"

#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

void StartRemoving() {
  Options::OptionsImpl::Instance().SetExtraMode(Options::ExtraMode_t::Remove);
  ViewHolderImpl::Instance().ShowView("removing.htm", true);
}

}  // namespace VeldInstaller
