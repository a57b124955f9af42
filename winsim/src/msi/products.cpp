// Queries of installed products and the operations on them that run their cached packages.
#include "msi_internal.h"
#include "store.h"

#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/msi_plan.h"

#include <algorithm>
#include <cwctype>

namespace winsim::msi {
UINT InstallPackage(const std::wstring& packagePath, const std::wstring& commandLine);
}

using namespace winsim::msi;

namespace {

UINT CopyGuid(const std::wstring& code, LPWSTR buffer) {
  std::copy(code.begin(), code.end(), buffer);
  buffer[code.size()] = 0;
  return ERROR_SUCCESS;
}

// The cached package, else the package in a folder of its source list; empty when none is there
// (the product stays as it is and the caller gets ERROR_INSTALL_SOURCE_ABSENT).
std::wstring CachedOrSource(const ProductRecord& record) {
  std::vector<std::wstring> candidates = {record.localPackage};
  for (auto& folder : record.sources) candidates.push_back(folder + record.packageName);
  if (record.sources.empty()) candidates.push_back(record.installSource + record.packageName);
  for (const std::wstring& path : candidates)
    if (!path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
  return L"";
}

// Runs the product's cached package with a command line; 1605 for a product not installed.
UINT RunCached(LPCWSTR product, const std::wstring& commandLine) {
  if (!product || !IsGuid(product)) return ERROR_INVALID_PARAMETER;
  auto record = LoadProduct(product);
  if (!record) return ERROR_UNKNOWN_PRODUCT;
  const std::wstring package = CachedOrSource(*record);
  if (package.empty()) return ERROR_INSTALL_SOURCE_ABSENT;
  return InstallPackage(package, commandLine);
}

}  // namespace

INSTALLSTATE WINAPI MsiQueryProductStateW(LPCWSTR product) {
  PrepareReadings();
  if (!product || !IsGuid(product)) return INSTALLSTATE_INVALIDARG;
  return LoadProduct(product) ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN;
}

UINT WINAPI MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR value, LPDWORD valueChars) {
  PrepareReadings();
  if (!product || !property || !IsGuid(product)) return ERROR_INVALID_PARAMETER;
  if (value && !valueChars) return ERROR_INVALID_PARAMETER;
  auto record = LoadProduct(product);
  if (!record) return ERROR_UNKNOWN_PRODUCT;
  auto text = ProductProperty(*record, property);
  if (!text) return ERROR_UNKNOWN_PROPERTY;
  return CopyOut(*text, value, valueChars);
}

UINT WINAPI MsiEnumProductsW(DWORD index, LPWSTR productBuffer) {
  PrepareReadings();
  if (!productBuffer) return ERROR_INVALID_PARAMETER;
  auto codes = ProductCodes();
  if (index >= codes.size()) return ERROR_NO_MORE_ITEMS;
  return CopyGuid(codes[index], productBuffer);
}

UINT WINAPI MsiEnumRelatedProductsW(LPCWSTR upgradeCode, DWORD reserved, DWORD index, LPWSTR productBuffer) {
  PrepareReadings();
  if (!upgradeCode || !IsGuid(upgradeCode) || reserved != 0 || !productBuffer) return ERROR_INVALID_PARAMETER;
  auto codes = RelatedProductCodes(upgradeCode);
  if (index >= codes.size()) return ERROR_NO_MORE_ITEMS;
  return CopyGuid(codes[index], productBuffer);
}

UINT WINAPI MsiEnumFeaturesW(LPCWSTR product, DWORD index, LPWSTR featureBuffer, LPWSTR parentBuffer) {
  if (!product || !IsGuid(product) || !featureBuffer) return ERROR_INVALID_PARAMETER;
  auto record = LoadProduct(product);
  if (!record) return ERROR_UNKNOWN_PRODUCT;
  if (index >= record->featureParents.size()) return ERROR_NO_MORE_ITEMS;
  // The buffers hold MAX_FEATURE_CHARS + 1 characters; longer names are cut there.
  auto put = [](const std::wstring& text, LPWSTR out) {
    size_t n = std::min<size_t>(text.size(), MAX_FEATURE_CHARS);
    std::copy(text.begin(), text.begin() + static_cast<long>(n), out);
    out[n] = 0;
  };
  put(record->featureParents[index].first, featureBuffer);
  if (parentBuffer) put(record->featureParents[index].second, parentBuffer);
  return ERROR_SUCCESS;
}

INSTALLSTATE WINAPI MsiQueryFeatureStateW(LPCWSTR product, LPCWSTR feature) {
  if (!product || !feature || !IsGuid(product)) return INSTALLSTATE_INVALIDARG;
  auto record = LoadProduct(product);
  if (!record) return INSTALLSTATE_UNKNOWN;
  auto it = record->features.find(feature);
  return it == record->features.end() ? INSTALLSTATE_UNKNOWN : it->second;
}

UINT WINAPI MsiConfigureProductExW(LPCWSTR product, int installLevel, INSTALLSTATE installState, LPCWSTR commandLine) {
  std::wstring line = commandLine ? commandLine : L"";
  switch (installState) {
    case INSTALLSTATE_ABSENT: line += L" REMOVE=ALL"; break;
    case INSTALLSTATE_LOCAL: line += L" ADDLOCAL=ALL"; break;
    case INSTALLSTATE_DEFAULT: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  if (installLevel > 0 && installLevel != INSTALLLEVEL_MAXIMUM) line += L" INSTALLLEVEL=" + std::to_wstring(installLevel);
  else if (installLevel == INSTALLLEVEL_MAXIMUM && installState == INSTALLSTATE_DEFAULT) line += L" ADDLOCAL=ALL";
  return RunCached(product, line);
}

UINT WINAPI MsiConfigureProductW(LPCWSTR product, int installLevel, INSTALLSTATE installState) {
  return MsiConfigureProductExW(product, installLevel, installState, nullptr);
}

UINT WINAPI MsiConfigureFeatureW(LPCWSTR product, LPCWSTR feature, INSTALLSTATE installState) {
  if (!product || !feature || !IsGuid(product)) return ERROR_INVALID_PARAMETER;
  auto record = LoadProduct(product);
  if (!record) return ERROR_UNKNOWN_PRODUCT;
  if (!record->features.count(feature)) return ERROR_UNKNOWN_FEATURE;
  // The feature's name goes into the command line; only names a package can hold pass.
  std::wstring name = feature;
  if (!std::all_of(name.begin(), name.end(), [](wchar_t c) { return std::iswalnum(c) || c == L'_' || c == L'.'; }))
    return ERROR_INVALID_PARAMETER;
  switch (installState) {
    case INSTALLSTATE_LOCAL:
    case INSTALLSTATE_DEFAULT: return RunCached(product, L"ADDLOCAL=" + name);
    case INSTALLSTATE_ABSENT: return RunCached(product, L"REMOVE=" + name);
    default: return ERROR_INVALID_PARAMETER;
  }
}

UINT WINAPI MsiReinstallProductW(LPCWSTR product, DWORD reinstallMode) {
  static const std::pair<DWORD, wchar_t> kLetters[] = {
      {REINSTALLMODE_FILEMISSING, L'p'},     {REINSTALLMODE_FILEOLDERVERSION, L'o'}, {REINSTALLMODE_FILEEQUALVERSION, L'e'},
      {REINSTALLMODE_FILEEXACT, L'd'},       {REINSTALLMODE_FILEVERIFY, L'c'},       {REINSTALLMODE_FILEREPLACE, L'a'},
      {REINSTALLMODE_USERDATA, L'u'},        {REINSTALLMODE_MACHINEDATA, L'm'},      {REINSTALLMODE_SHORTCUT, L's'},
      {REINSTALLMODE_PACKAGE, L'v'}};
  std::wstring letters;
  for (auto& [bit, letter] : kLetters)
    if (reinstallMode & bit) letters += letter;
  if (letters.empty()) return ERROR_INVALID_PARAMETER;
  return RunCached(product, L"REINSTALL=ALL REINSTALLMODE=" + letters);
}

UINT WINAPI MsiSourceListGetInfoW(LPCWSTR product, LPCWSTR userSid, MSIINSTALLCONTEXT context, DWORD options,
                                  LPCWSTR property, LPWSTR value, LPDWORD valueChars) {
  if (!product || !IsGuid(product) || !property || (value && !valueChars)) return ERROR_INVALID_PARAMETER;
  if (options & MSICODE_PATCH) return ERROR_UNKNOWN_PATCH;
  if (context != MSIINSTALLCONTEXT_MACHINE && context != MSIINSTALLCONTEXT_USERUNMANAGED &&
      context != MSIINSTALLCONTEXT_USERMANAGED)
    return ERROR_INVALID_PARAMETER;
  if (context == MSIINSTALLCONTEXT_MACHINE && userSid) return ERROR_INVALID_PARAMETER;
  auto record = LoadProduct(product);
  const bool machine = context == MSIINSTALLCONTEXT_MACHINE;
  // A product of another context, or of another user, is not known here.
  if (!record || record->perMachine != machine || context == MSIINSTALLCONTEXT_USERMANAGED ||
      (!machine && userSid && std::wstring(userSid) != winsim::UserSid()))
    return ERROR_UNKNOWN_PRODUCT;
  const std::wstring name = property;
  std::wstring text;
  if (name == INSTALLPROPERTY_PACKAGENAME) text = record->packageName;
  else if (name == INSTALLPROPERTY_LASTUSEDSOURCE) text = record->sources.empty() ? L"" : L"n;1;" + record->sources.front();
  else if (name == INSTALLPROPERTY_LASTUSEDTYPE) text = record->sources.empty() ? L"" : L"n";
  else if (name == INSTALLPROPERTY_MEDIAPACKAGEPATH || name == INSTALLPROPERTY_DISKPROMPT) text.clear();
  else return ERROR_UNKNOWN_PROPERTY;
  return CopyOut(text, value, valueChars);
}
