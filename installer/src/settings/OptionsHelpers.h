// The interface language of the installer and small helpers of the options.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>

namespace VeldInstaller {

// 0 English (and every language not listed), 1 French, 2 German, 3 Spanish, 4 Portuguese,
// 5 Italian, 6 Russian, 7 Japanese, 8 Ukrainian: the user's saved choice (HKCU "locale"), else
// the user's Windows language.
uint8_t GetUiLanguage();
// "de", "fr", "es", "pt", "it", "ru", "ja", "uk" to their LCIDs; anything else 1033.
uint32_t LanguageCodeToLcid(const std::wstring& code);
uint8_t LcidToLanguageIndex(uint32_t lcid);
// The two-letter code of an index ("jp" for Japanese); "en" outside 1 to 8.
std::wstring LanguageIndexToCode(uint8_t index);
// A new, empty archive at the path (an existing file is replaced when the archive is closed);
// null when it cannot be made. The caller closes it.
zip_t* OpenZipForWriting(const std::wstring& path);
// Removes the folder tree as far as the standard removal can, then forcibly.
void RemoveFolder(const std::wstring& folder);

}  // namespace VeldInstaller
