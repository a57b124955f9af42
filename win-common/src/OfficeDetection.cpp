/*
 * Decides whether an Office application is present by walking the Windows Installer products and
 * matching fixed positions in their product codes, then asking for the state of the application's
 * feature. If no product matches, versions 2010 to 2016 are looked up in the Click-to-Run registry
 * key instead. The two tables supply the codes and are indexed directly by the enum values, so
 * their row order is part of the logic.
 */
#include "OfficeDetection.h"

#include "Registry.h"
#include "WinException.h"

#include <winsim/msi.h>
#include <winsim/windows.h>

#include <vector>

namespace WinCommon {

namespace {

// code2003 is the two-digit form used in Office 2003 product codes, code the four-digit form of
// the later ones.
struct AppRow {
  const wchar_t* registryName;
  const wchar_t* feature;
  const wchar_t* code2003;
  const wchar_t* code;
};

// Rows follow the order of OfficeApp; a new application must take the same place in both.
const AppRow kApps[] = {
    {L"Outlook", L"OUTLOOKFiles", L"1A", L"001A"},     {L"Word", L"WORDFiles", L"1B", L"001B"},
    {L"Excel", L"EXCELFiles", L"16", L"0016"},         {L"PowerPoint", L"PPTFiles", L"18", L"0018"},
    {L"Publisher", L"PubPrimary", L"19", L"0019"},
};

struct VersionRow {
  const wchar_t* digits;
  std::vector<std::wstring> suites;
};

// Rows follow OfficeVersion. The 2003 row has no digits because ProductCounts recognizes that
// version by the tail of its code and does not read them.
const VersionRow kVersions[] = {
    {nullptr, {L"11", L"12", L"13", L"CA", L"E3"}},
    {L"12", {L"0011", L"0012", L"0013", L"0014", L"0020", L"002E", L"002F", L"0030", L"0031", L"0033", L"0035"}},
    {L"14", {L"0011", L"0012", L"0013", L"0014", L"002F"}},
    {L"15", {L"0011", L"0012", L"0013", L"0014", L"002F"}},
    {L"16", {L"0011", L"0012", L"0013", L"0014", L"002F"}},
};

// The length test comes first because compare throws when the position lies beyond the end.
bool BeginsAt(const std::wstring& code, size_t position, const std::wstring& text) {
  return code.size() >= position + text.size() && code.compare(position, text.size(), text) == 0;
}

// An advertised feature does not count: it must be installed locally or run from its source.
bool FeaturePresent(const std::wstring& product, const wchar_t* feature) {
  const INSTALLSTATE state = MsiQueryFeatureStateW(product.c_str(), feature);
  return state == INSTALLSTATE_LOCAL || state == INSTALLSTATE_SOURCE;
}

// Positions count the opening brace as 0. In {90140000-0011-0000-0000-0000000FF1CE}, "14" at 3 is
// the version, "0011" at 10 the product and "000000FF1CE" at 26 the common Office ending. In an
// Office 2003 code the two product digits stand at 3.
bool ProductCounts(const std::wstring& product, OfficeApp app, OfficeVersion version) {
  const AppRow& a = kApps[app];
  const VersionRow& v = kVersions[version];
  size_t position = 10;
  std::wstring appCode = a.code;
  if (version == Office2003) {
    if (!BeginsAt(product, 9, L"-6000-11D3-8CFE-0150048383C9")) return false;
    position = 3;
    appCode = a.code2003;
  } else if (!BeginsAt(product, 26, L"000000FF1CE") || !BeginsAt(product, 3, v.digits)) {
    return false;
  }
  // The feature is checked for a suite as well, since a suite can be installed without this
  // application.
  if (BeginsAt(product, position, appCode) && FeaturePresent(product, a.feature)) return true;
  for (const auto& suite : v.suites) {
    if (BeginsAt(product, position, suite) && FeaturePresent(product, a.feature)) return true;
  }
  return false;
}

}  // namespace

bool IsOfficeAppInstalled(OfficeApp app, OfficeVersion version, int bitness) {
  // The values index the tables, so anything outside the enums is refused first.
  if (app < Outlook || app > Publisher || version < Office2003 || version > Office2016) return false;
  // Damaged configuration data can fail every index: the walk ends after a run of failures.
  int failuresInARow = 0;
  for (DWORD index = 0; failuresInARow < 64; ++index) {
    // A product code has 38 characters with its braces; the last place is for the NUL.
    wchar_t product[39] = {};
    const UINT result = MsiEnumProductsW(index, product);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) {
      ++failuresInARow;
      continue;
    }
    failuresInARow = 0;
    const std::wstring code = product;
    if (!ProductCounts(code, app, version)) continue;
    // Office 2003 is reported for bitness 0 alone; with another value the walk runs on and ends in
    // the false of the switch below.
    if (version == Office2003) {
      if (bitness == 0) return true;
      continue;
    }
    if (bitness != 0 && bitness != 1) return false;
    // Position 20 opens the fourth group, "0000" for 32-bit and "1000" for 64-bit. It exists
    // because ProductCounts has already matched text up to position 36.
    return code[20] == (bitness == 0 ? L'0' : L'1');
  }
  // Reached when no installer product has settled the answer; 2003 and 2007 have no Click-to-Run
  // lookup.
  switch (version) {
    case Office2010:
    case Office2013:
      if (app == Publisher) return false;
      return IsClickToRunAppInstalled(kApps[app].registryName, version == Office2010 ? L"14.0" : L"15.0", bitness);
    case Office2016: return IsClickToRunAppInstalled(kApps[app].registryName, L"16.0", bitness);
    default: return false;
  }
}

bool IsClickToRunAppInstalled(const std::wstring& name, const std::wstring& versionKey, int bitness) {
  if (bitness != 0 && bitness != 1) return false;
  const std::wstring key = L"SOFTWARE\\Microsoft\\Office\\" + versionKey + L"\\ClickToRunStore\\Applications";
  // Bitness 0 is this process's own view, 1 the 64-bit one; a missing key or value is absence.
  const Registry::CapacityKey view = bitness == 1 ? Registry::Key64 : Registry::Default;
  // Both are tested beforehand because LoadStringEx throws on a missing key or value, which here
  // just means "not installed".
  if (!Registry::KeyExistsEx(HKEY_LOCAL_MACHINE, key, view) || !Registry::ValueExistEx(HKEY_LOCAL_MACHINE, key, name, view))
    return false;
  std::wstring path;
  Registry::LoadStringEx(HKEY_LOCAL_MACHINE, key, name, path, view);
  // The registered path must also exist on disk, so an entry left behind by a removed application
  // does not count.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace WinCommon
