#include "ComErrorText.h"

#include <boost/locale/encoding_utf.hpp>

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
  try {
    text = boost::locale::conv::utf_to_utf<char>(wide, boost::locale::conv::stop);
  } catch (...) {
    text.clear();
  }
  return true;
}

std::string ComErrorTextUtf8(const _com_error& error) {
  std::string text;
  if (!ComTextToUtf8(error, text)) return "";
  return text;
}
