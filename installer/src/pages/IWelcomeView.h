// The welcome page as its presenter sees it.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

class IWelcomeView {
 public:
  virtual ~IWelcomeView() = default;
  // Kept for pages that show a figure of the run; the welcome page shows none.
  virtual void SetRequiredSpace(int32_t megabytes) = 0;
  virtual void SetInstallPath(const std::wstring& folder) = 0;
};

}  // namespace VeldInstaller
