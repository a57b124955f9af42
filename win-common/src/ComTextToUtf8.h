// The description that a COM error carries, as UTF-8.
#pragma once

#include <winsim/com.h>

#include <string>

namespace WinCommon {

// The text of the error's error information; empty when it carries none or it cannot be read.
std::string ComTextToUtf8(const _com_error& error);

}  // namespace WinCommon
