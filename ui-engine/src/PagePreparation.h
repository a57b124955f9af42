// The first page of a program prepared while it starts: before its window exists, a thread lays
// the page out from the program's resources, so that the window's first layout finds the page's
// fonts added and measured and its pictures decoded (winsim::sciter::PrepareDocument).
#pragma once

#include <winsim/base.h>

#include <string>
#include <vector>

namespace GuiFramework {

// Starts the preparation of pagePath ("ui/main.htm") and of the pages its frames will show
// (framePages, relative to it), read from the UI files of module; once per process, and waited
// for when the process ends. It writes no log and asks no window's host: a window showing the
// pages still loads every file through its own storage. Only what has the same bytes there is
// taken as prepared.
void PrepareFirstPage(HMODULE module, const std::wstring& pagePath, const std::vector<std::wstring>& framePages);

// Waits for the preparation, if one was started (the process's end does it too).
void WaitForFirstPagePreparation();

}  // namespace GuiFramework
