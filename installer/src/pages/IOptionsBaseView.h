// An options page as its presenter and the main window see it.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

class IOptionsBaseView {
 public:
  virtual ~IOptionsBaseView() = default;
  // Any thread.
  virtual void SetFileSize(const std::wstring& name, double bytes) = 0;
  virtual void ShowDiskSpace(const std::wstring& freeText, uint32_t unit, int32_t requiredMb) = 0;
  virtual void StopPage(bool stop) = 0;
  virtual void StopPageDone() = 0;
};

}  // namespace VeldInstaller
