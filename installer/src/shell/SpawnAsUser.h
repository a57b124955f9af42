// Starting a program with the rights of the signed-in user: the desktop's shell, which runs
// unelevated, starts it for us.
#pragma once

#include <winsim/shell_automation.h>

#include <string>

// True when the shell took the request; false without a desktop shell or on a standard
// exception (logged). COM failures are thrown as _com_error.
bool Execute(const std::wstring& program, const std::wstring& commandLine);
bool ShellExecuteThroughDesktop(const std::wstring& program, const std::wstring& arguments,
                                const std::wstring& folder, const std::wstring& verb);
bool GetDesktopFolderViewAutomation(IShellFolderViewDual** view);
bool FindDesktopShellView(IShellView** view);
