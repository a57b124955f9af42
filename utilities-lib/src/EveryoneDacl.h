#pragma once

#include <string>

// Gives an existing file or folder a protected access list of one entry: Everyone, all file rights.
// The Windows result is left as the thread's last error.
void SetEveryoneDacl(const std::wstring& path);
