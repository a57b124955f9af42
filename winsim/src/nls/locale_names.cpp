#include "winsim/winnls.h"

#include "winsim/errors.h"

#include <cstring>
#include <cwchar>

namespace {

struct LocaleNames {
  LCID lcid;
  const wchar_t* language;
  const wchar_t* country;
};

// The locales the machine facts may name; Windows knows many more.
const LocaleNames kLocales[] = {
    {0x0407, L"de", L"DE"}, {0x0807, L"de", L"CH"}, {0x0C07, L"de", L"AT"}, {0x0409, L"en", L"US"},
    {0x0809, L"en", L"GB"}, {0x0C09, L"en", L"AU"}, {0x1009, L"en", L"CA"}, {0x040A, L"es", L"ES"},
    {0x080A, L"es", L"MX"}, {0x0C0A, L"es", L"ES"}, {0x040C, L"fr", L"FR"}, {0x080C, L"fr", L"BE"},
    {0x0C0C, L"fr", L"CA"}, {0x0462, L"fy", L"NL"}, {0x0410, L"it", L"IT"}, {0x0411, L"ja", L"JP"},
    {0x0413, L"nl", L"NL"}, {0x0813, L"nl", L"BE"}, {0x0415, L"pl", L"PL"}, {0x0416, L"pt", L"BR"},
    {0x0816, L"pt", L"PT"}, {0x0419, L"ru", L"RU"}, {0x041D, L"sv", L"SE"}, {0x041F, L"tr", L"TR"},
    {0x0422, L"uk", L"UA"}, {0x0804, L"zh", L"CN"}, {0x0404, L"zh", L"TW"}, {0x0412, L"ko", L"KR"},
    {0x0405, L"cs", L"CZ"}, {0x0406, L"da", L"DK"}, {0x040B, L"fi", L"FI"}, {0x0414, L"nb", L"NO"},
};

}  // namespace

int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int size) {
  if (locale == 0x0400) locale = GetUserDefaultLCID();  // LOCALE_USER_DEFAULT
  if (locale == 0x0800) locale = GetSystemDefaultLCID();  // LOCALE_SYSTEM_DEFAULT
  const wchar_t* text = nullptr;
  for (const auto& entry : kLocales)
    if (entry.lcid == locale) text = type == LOCALE_SISO639LANGNAME ? entry.language
                                     : type == LOCALE_SISO3166CTRYNAME ? entry.country : nullptr;
  if (!text || size < 0 || (size > 0 && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(std::wcslen(text)) + 1;
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(data, text, needed);
  return needed;
}
