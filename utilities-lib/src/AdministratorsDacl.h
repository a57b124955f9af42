// Access lists for files that an elevated process writes and others must not change.
#pragma once

#include <string>

// Gives an existing file or folder a protected access list: Administrators and SYSTEM all
// rights and, when userReads, the process's own user the right to read. The Windows result is
// left as the thread's last error.
void SetAdministratorsDacl(const std::wstring& path, bool userReads);
