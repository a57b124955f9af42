#include "ErrorMessagePresenter.h"

#include "CommonErrorPopup.h"
#include "Log.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

void ErrorMessagePresenter::Show(const std::wstring& text) {
  LOG_RECORD(Log::Level::Debug, L"inst") << L"ErrorMessagePresenter::Show " << text;
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  holder.HInstance(instance_);
  holder.InitContext();
  ShowCommonErrorPopup(text, false, true);
}

}  // namespace VeldInstaller
