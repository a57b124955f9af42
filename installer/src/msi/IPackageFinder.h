// The packages that earlier runs left in the download folder.
#pragma once

#include <string>

namespace VeldInstaller {

class IPackageFinder {
 public:
  virtual ~IPackageFinder() = default;
  // Starts the background scan unless one runs or ran unjoined.
  virtual void ProcessingMSIs() = 0;
  virtual bool Wait() = 0;
  // The cached package of a module ("main", "edit", "ocr", "ocr-tess"); empty for none.
  virtual std::wstring GetPackagePath(const std::wstring& moduleName) = 0;
  // The newest signed main-module version in the cache, "0.0.0.0" for none.
  virtual std::wstring GetMaxVersion() = 0;
  virtual void Reset() = 0;
};

}  // namespace VeldInstaller
