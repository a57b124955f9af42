// The self-update page as its presenter sees it.
#pragma once

#include <string>

namespace VeldInstaller {

class IUpdateInstallerView {
 public:
  virtual ~IUpdateInstallerView() = default;
  // The page's status line, localised; from any thread.
  virtual void SetStatus(const std::wstring& text) = 0;
};

}  // namespace VeldInstaller
