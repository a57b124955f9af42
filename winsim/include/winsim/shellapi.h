// ShellExecuteW: opening documents and addresses as the shell does.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"

#include <nlohmann/json.hpp>

#include <vector>

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// A return above 32 is success. An address (a scheme of two or more letters and ":") is
// recorded in the machine; a program (.exe, .com, .bat, .cmd) starts with the parameters; any
// other file starts the command of its type (HKCR\.ext -> ProgID -> shell\<verb>\command, "%1"
// and "%L" the file, "%*" the parameters) through CreateProcessW, and is recorded too.
// verb NULL is the type's default verb, else "open". Failures: SE_ERR_FNF, SE_ERR_PNF,
// SE_ERR_NOASSOC (no type or no command for the verb), SE_ERR_ACCESSDENIED, ERROR_BAD_FORMAT.
HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);

namespace winsim {

// What ShellExecuteW opened in this machine, oldest first: objects with "kind" ("url" or
// "file"), "verb", "target", "parameters", "directory", "show", and for files "command" and "pid".
std::vector<nlohmann::json> ShellExecuteLog();

}  // namespace winsim
