// Texts of caught COM errors for log lines.
#pragma once

#include <winsim/com.h>

#include <string>

bool ComErrorMessageW(const _com_error& error, std::wstring& text);
bool ComErrorTextW(const _com_error& error, std::wstring& text);
bool ComTextToUtf8(const _com_error& error, std::string& text);
// The UTF-8 text, empty when there is none.
std::string ComErrorTextUtf8(const _com_error& error);
