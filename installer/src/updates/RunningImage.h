// The installer's own file as it was when the run started. The self-update compares its copy
// with this, not with whatever lies at the installer's path later: the same user can rename a
// running program and put another file at its name.
#pragma once

#include <winsim/windows.h>

#include <string>

namespace VeldInstaller {

// Opens the running installer's file, shared for reading, renaming and deleting, and keeps the
// handle for the rest of the run; called first thing at the start. Later calls do nothing.
void HoldRunningImage();
// The held handle, opened now if HoldRunningImage was not called; INVALID_HANDLE_VALUE when the
// file cannot be opened.
HANDLE RunningImage();
// Whether the file behind held and the file at path hold the same bytes; reads held from its start.
bool SameContent(HANDLE held, const std::wstring& path);

}  // namespace VeldInstaller
