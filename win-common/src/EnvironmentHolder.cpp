#include "EnvironmentHolder.h"

#include "WinException.h"

#include <winsim/errors.h>
#include <winsim/handles.h>
#include <winsim/process.h>
#include <winsim/userenv.h>

namespace WinCommon {

ScopedHandle::~ScopedHandle() {
  if (handle_) CloseHandle(handle_);
}

HANDLE OpenCurrentProcessToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return nullptr;
  return token;
}

EnvironmentHolder::EnvironmentHolder(HANDLE token) {
  if (!CreateEnvironmentBlock(&block_, token, FALSE)) WINCOMMON_THROW_WIN_ERROR(GetLastError());
}

EnvironmentHolder::~EnvironmentHolder() {
  // A failure here has no one to tell: the block is gone either way.
  if (block_) DestroyEnvironmentBlock(block_);
}

}  // namespace WinCommon
