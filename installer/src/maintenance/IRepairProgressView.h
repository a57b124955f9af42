// The repair progress page as its worker reaches it; both calls may come from the worker and
// return at once.
#pragma once

#include "IMainFarmeSubViewStoppable.h"

#include <string>

namespace VeldInstaller {

class IRepairProgressView : public IMainFarmeSubViewStoppable {
 public:
  ~IRepairProgressView() override = default;
  virtual void SetInstallingText(const std::wstring& text) = 0;
  virtual void ShowPage(const std::string& page) = 0;
  // The run's progress, 0 to 100.
  virtual void SetProgress(int percent) = 0;
};

}  // namespace VeldInstaller
