// The failure of a self-update step: a plain record, not a standard exception, caught where the
// step was started and recorded as the installer error 17.
#pragma once

#include <string>

namespace VeldInstaller {

struct UpdateError {
  UpdateError(std::wstring technical, std::wstring user) : message(std::move(technical)), userText(std::move(user)) {}
  const std::wstring& Technical() const { return message; }
  const std::wstring& UserText() const { return userText; }

  std::wstring message;   // English, for the log and analytics
  std::wstring userText;  // translated, for the error popup
};

}  // namespace VeldInstaller
