/*
 * Looks up the installed product of an upgrade code and answers from what it found. The
 * constructor fixes the product code and, on request, the set of locally installed features, and
 * the other methods rely on these. An empty product code means that no product was found; they
 * then return empty or false results or do nothing.
 */
#include "MsiProduct.h"

#include "Log.h"

#include <winsim/msi.h>
#include <winsim/windows.h>

#include <vector>

namespace VeldInstaller {

MsiProduct::MsiProduct(const std::wstring& upgradeCode, bool loadFeatures) {
  // A product code has 38 characters with its braces, plus the terminator.
  wchar_t product[39] = {};
  if (MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, 0, product) != ERROR_SUCCESS) return;
  productCode_ = product;
  if (!loadFeatures) return;
  for (DWORD index = 0;; ++index) {
    wchar_t feature[256] = {};
    wchar_t parent[256] = {};
    if (MsiEnumFeaturesW(productCode_.c_str(), index, feature, parent) != ERROR_SUCCESS) break;
    if (MsiQueryFeatureStateW(productCode_.c_str(), feature) == INSTALLSTATE_LOCAL) features_.insert(feature);
  }
}

std::wstring MsiProduct::GetVersion() const {
  if (productCode_.empty()) return std::wstring();
  DWORD length = 0;
  UINT result = MsiGetProductInfoW(productCode_.c_str(), INSTALLPROPERTY_VERSIONSTRING, nullptr, &length);
  if (result == ERROR_SUCCESS) {
    // The first call gave the length without the terminator, so 8 characters need a buffer of 9.
    std::vector<wchar_t> buffer(length + 1, L'\0');
    DWORD size = length + 1;
    result = MsiGetProductInfoW(productCode_.c_str(), INSTALLPROPERTY_VERSIONSTRING, buffer.data(), &size);
    if (result == ERROR_SUCCESS) return std::wstring(buffer.data());
  }
  LOG_RECORD(Log::Level::Warning, L"inst") << L"Failed to get msi version, productCode: " << productCode_
                                           << L", error: " << result;
  return std::wstring();
}

Config::FileVersion MsiProduct::GetFileVersion() const {
  const std::wstring version = GetVersion();
  return version.empty() ? Config::FileVersion() : Config::FileVersion(version);
}

// Answers from the set read at construction; without loadFeatures that set is empty and the answer
// is false.
bool MsiProduct::HasFeature(const std::wstring& feature) const { return features_.count(feature) != 0; }

void MsiProduct::ConfigureFeature(const std::wstring& feature, bool install) {
  if (productCode_.empty()) return;
  MsiConfigureFeatureW(productCode_.c_str(), feature.c_str(), install ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT);
}

}  // namespace VeldInstaller
