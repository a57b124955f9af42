// Text conversions between the process's wide strings and the forms that leave it.
#pragma once

#include <string>

namespace winsim {

// Appends one code point in UTF-8.
void AppendUtf8(std::string& out, char32_t c);
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);
// Invalid sequences become U+FFFD.
std::wstring FromUtf8(const std::string& text);
// UTF-16LE bytes as Windows stores them; characters above U+FFFF become surrogate pairs.
std::string ToUtf16LeBytes(const std::wstring& text);
std::wstring FromUtf16LeBytes(const void* data, size_t bytes);
std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const char16_t* text, size_t count);

// Case folding as Windows compares names: ignores case, keeps it.
wchar_t FoldCase(wchar_t c);
std::wstring FoldCase(const std::wstring& text);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);

}  // namespace winsim
