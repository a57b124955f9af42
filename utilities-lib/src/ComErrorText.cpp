#include "ComErrorText.h"

#include <Utf8Conversion.h>

bool ComErrorMessageW(const _com_error& error, std::wstring& text) {
  const wchar_t* message = error.ErrorMessage();
  if (!message || !*message) return false;
  text = message;
  return true;
}

bool ComErrorTextW(const _com_error& error, std::wstring& text) {
  try {
    std::wstring description = error.Description();
    if (!description.empty() && description[0] != L'\0') {
      text = description;
      return true;
    }
  } catch (...) {
  }
  return ComErrorMessageW(error, text);
}

bool ComTextToUtf8(const _com_error& error, std::string& text) {
  std::wstring wide;
  if (!ComErrorTextW(error, wide)) return false;
  // Code points that are no characters become U+FFFD; a text that cannot be converted at all
  // comes out empty.
  WideToUtf8Holder utf8(wide);
  text = utf8.get() ? std::string(utf8.get(), utf8.length()) : std::string();
  return true;
}

std::string ComErrorTextUtf8(const _com_error& error) {
  std::string text;
  if (!ComTextToUtf8(error, text)) return "";
  return text;
}
