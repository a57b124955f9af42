/*
 * Turns language codes, LCIDs and the installer's own language indexes into one another, and holds
 * two file helpers. GetUiLanguage ties the conversions together: a saved code becomes an LCID, or
 * Windows supplies one, and the LCID becomes an index. Input that is not recognised ends as
 * English.
 */
#include "OptionsHelpers.h"

#include "ForceRemove.h"
#include "IInstallerSettings.h"
#include "RegistryWrapper.h"

#include <winsim/filesystem.h>
#include <winsim/winnls.h>
#include <winsim/zipwin.h>

#include <algorithm>

namespace VeldInstaller {

uint8_t LcidToLanguageIndex(uint32_t lcid) {
  if (lcid > 0xFFFF) return 0;
  // The low 10 bits are the language and the rest the region: 1036 is 0x40C, so primary is 0x0C
  // and sub is 1, which gives 1.
  const uint32_t primary = lcid & 0x3FF, sub = lcid >> 10;
  // 1122 is 0x462, whose primary 0x62 has no case below and would give 0.
  if (lcid == 1122) return 1;
  switch (primary) {
    case 0x0C: return (sub >= 1 && sub <= 14 && sub != 8) ? 1 : 0;
    case 0x07: return (sub >= 1 && sub <= 5) ? 2 : 0;
    case 0x0A: return (sub >= 1 && sub <= 20) ? 3 : 0;
    case 0x16: return (sub == 1 || sub == 2) ? 4 : 0;
    case 0x10: return (sub == 1 || sub == 2) ? 5 : 0;
    case 0x19: return (sub == 1 || sub == 2) ? 6 : 0;
    case 0x11: return sub == 1 ? 7 : 0;
    case 0x22: return sub == 1 ? 8 : 0;
    default: return 0;
  }
}

uint32_t LanguageCodeToLcid(const std::wstring& code) {
  const std::pair<const wchar_t*, uint32_t> codes[] = {{L"de", 1031}, {L"fr", 1036}, {L"es", 3082},
                                                       {L"pt", 2070}, {L"it", 1040}, {L"ru", 1049},
                                                       {L"ja", 1041}, {L"uk", 1058}};
  for (const auto& [name, lcid] : codes)
    if (code == name) return lcid;
  return 1033;
}

std::wstring LanguageIndexToCode(uint8_t index) {
  static const wchar_t* const codes[] = {L"en", L"fr", L"de", L"es", L"pt", L"it", L"ru", L"jp", L"uk"};
  return index >= 1 && index <= 8 ? codes[index] : L"en";
}

uint8_t GetUiLanguage() {
  std::wstring saved;
  RegistryWrapper::LoadStringW(HKEY_CURRENT_USER, GetProductRegistryKey(), L"locale", saved);
  const uint32_t lcid = saved.empty() ? GetUserDefaultLCID() : LanguageCodeToLcid(saved);
  return LcidToLanguageIndex(lcid);
}

zip_t* OpenZipForWriting(const std::wstring& path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
  if (!source) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  // zip_open_from_source takes over the source only when it succeeds; after a failure it must be
  // freed here.
  if (!archive) zip_source_free(source);
  zip_error_fini(&error);
  return archive;
}

void RemoveFolder(const std::wstring& folder) {
  namespace fs = winsim::filesystem;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  try {
    fs::remove_all(folder);
  } catch (...) {
  }
  // remove_all may have thrown halfway, so what counts is whether the folder is still there.
  if (fs::exists(folder, ec)) DeleteFolderEx(fs::path(folder));
}

}  // namespace VeldInstaller
