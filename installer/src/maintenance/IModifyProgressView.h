// The modify progress page as its worker reaches it; both calls may come from the worker and
// return at once.
#pragma once

#include "IMainFarmeSubViewStoppable.h"

#include <string>

namespace VeldInstaller {

class IModifyProgressView : public IMainFarmeSubViewStoppable {
 public:
  ~IModifyProgressView() override = default;
  virtual void SetInstallingText(const std::wstring& text) = 0;
  virtual void ShowPage(const std::string& page) = 0;
  // The run's progress, 0 to 100.
  virtual void SetProgress(int percent) = 0;
};

}  // namespace VeldInstaller
