// The installed product of one upgrade code, with its locally installed features on request.
#pragma once

#include "FileVersion.h"

#include <set>
#include <string>

namespace VeldInstaller {

class MsiProduct {
 public:
  MsiProduct(const std::wstring& upgradeCode, bool loadFeatures);

  const std::wstring& GetProductCode() const { return productCode_; }
  // "VersionString"; empty when it cannot be read.
  std::wstring GetVersion() const;
  Config::FileVersion GetFileVersion() const;
  bool HasFeature(const std::wstring& feature) const;
  void ConfigureFeature(const std::wstring& feature, bool install);

 private:
  std::wstring productCode_;
  std::set<std::wstring> features_;
};

}  // namespace VeldInstaller
