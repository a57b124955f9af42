// The removal progress page as its worker reaches it; the calls may come from the worker and
// return at once. The main window does not stop a removal.
#pragma once

#include <string>

namespace VeldInstaller {

class IUninstallProgressView {
 public:
  virtual ~IUninstallProgressView() = default;
  virtual void SetInstallingText(const std::wstring& text) = 0;
  virtual void HideCancel() = 0;
  virtual void ShowPage(const std::string& page) = 0;
  virtual void Cancel() = 0;
  // The run's progress, 0 to 100.
  virtual void SetProgress(int percent) = 0;
};

}  // namespace VeldInstaller
