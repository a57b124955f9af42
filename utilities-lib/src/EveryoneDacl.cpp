#include "EveryoneDacl.h"

#include "ProtectedDacl.h"

// Reading and writing the contents and attributes, and deleting (FILE_GENERIC_READ | FILE_GENERIC_WRITE |
// DELETE): not the rights to change the access list or take the file over.
void SetEveryoneDacl(const std::wstring& path) { SetProtectedDacl(path, L"D:(A;;0x13019f;;;WD)"); }
