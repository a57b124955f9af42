#include "InterruptedPresenter.h"

#include "FeatureMaker.h"
#include "IMainFarme.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

void InterruptedPresenter::OnFinish() {
  if (Options::OptionsImpl::Instance().GetAppWasRunning()) {
    LOG_RECORD(Log::Level::Info, L"inst") << "Run application ...";
    RunApplication();
  }
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
}

}  // namespace VeldInstaller
