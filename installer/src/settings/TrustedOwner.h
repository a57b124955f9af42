#pragma once

#include <string>

namespace VeldInstaller {

// The file and the folder that holds it belong to the administrators, the system or the
// installer service: no standard user made them, so no standard user chose what they hold.
bool IsOwnedByAdministrators(const std::wstring& path);

}  // namespace VeldInstaller
