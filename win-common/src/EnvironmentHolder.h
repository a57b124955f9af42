// The environment block of a token's user, and the token handles it is made from.
#pragma once

#include <winsim/base.h>

namespace WinCommon {

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle();
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The current process's token with all access, or 0.
HANDLE OpenCurrentProcessToken();

class EnvironmentHolder {
 public:
  explicit EnvironmentHolder(HANDLE token);
  ~EnvironmentHolder();
  EnvironmentHolder(const EnvironmentHolder&) = delete;
  EnvironmentHolder& operator=(const EnvironmentHolder&) = delete;
  // NUL-terminated "NAME=value" strings, ended by an empty string.
  const wchar_t* GetEnvironment() const { return static_cast<const wchar_t*>(block_); }

 private:
  LPVOID block_ = nullptr;
};

}  // namespace WinCommon
