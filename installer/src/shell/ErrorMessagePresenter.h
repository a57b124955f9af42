// The error box shown before the user interface exists (damaged settings, a failed start-up
// self-update).
#pragma once

#include <winsim/base.h>

#include <string>

namespace VeldInstaller {

class ErrorMessagePresenter {
 public:
  explicit ErrorMessagePresenter(HINSTANCE instance = nullptr) : instance_(instance) {}
  // Returns when the box has been closed.
  void Show(const std::wstring& text);

 private:
  HINSTANCE instance_;
};

}  // namespace VeldInstaller
