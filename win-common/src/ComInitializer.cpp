#include "ComInitializer.h"

#include <winsim/com.h>

namespace WinCommon {

ComInitializer::ComInitializer(DWORD model) {
  HRESULT hr = CoInitializeEx(nullptr, model);
  if (hr == S_OK || hr == S_FALSE) {
    owns_ = true;  // each success is balanced by one CoUninitialize
    return;
  }
  if (hr == RPC_E_CHANGED_MODE) return;
  _com_issue_error(hr);
}

ComInitializer::~ComInitializer() {
  if (owns_) CoUninitialize();
}

}  // namespace WinCommon
