#pragma once

#include <string>

// Gives an existing file or folder the access list written in SDDL ("D:(A;;rights;;;sid)..."),
// protected from what its folder would pass on. The Windows result is left as the thread's last
// error.
void SetProtectedDacl(const std::wstring& path, const std::wstring& sddl);
