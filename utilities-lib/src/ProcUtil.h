// Processes: error texts, the 64-bit test, finding, reading and ending processes by executable
// name, and starting programs with or without waiting for them.
#pragma once

#include <winsim/base.h>

#include <list>
#include <map>
#include <set>
#include <string>

namespace ProcUtil {

bool GetWin32ErrorText(DWORD code, std::string& text);
bool GetSystemMessageW(DWORD code, std::wstring& text, DWORD languageId);
// The system text of the code, trimmed, or the code in decimal when there is none.
std::wstring GetWin32ErrorTextW(DWORD code, DWORD languageId);

// True when this 32-bit process runs on 64-bit Windows; asked once, then remembered.
bool Is64BitWindows();
// Forgets the remembered answer; for tests that move one process between machines of either bitness.
void ForgetIs64BitWindows();

std::wstring GetProcessPath(DWORD processId);
// Through WMI; can throw _com_error when COM cannot be initialised.
std::wstring GetProcessCommandLine(DWORD processId);
void GetProcessCommandLines(const std::wstring& exeName, std::map<DWORD, std::wstring>& commandLines,
                            const wchar_t* folderName);
std::set<DWORD> FindProcessIds(const std::wstring& exeName);
// folderText is already formatted ("\name\") or empty; errorCode gets ERROR_PARTIAL_COPY when the
// modules of the process cannot be listed from here.
bool IsModuleLoaded(DWORD processId, const std::list<std::wstring>& moduleNames, const std::wstring& folderText,
                    DWORD* errorCode);
bool IsProcessRunning(const std::wstring& exeName, const std::list<std::wstring>& moduleNames, const wchar_t* folderName,
                      bool checkModules);
// Check only: true when a matching process runs. Otherwise ends every matching process and returns true.
bool FindOrTerminateProcess(const std::wstring& exeName, bool checkOnly, const wchar_t* folderName);
// True when the process was found and ended.
bool TerminateProcessById(DWORD processId);
void StartExplorerIfNotRunning();

}  // namespace ProcUtil

// The result of creating the process (non-zero on success). After a time-out the process keeps
// running and the exit code read is STILL_ACTIVE (259).
BOOL CreateProcessWait(std::wstring commandLine, DWORD creationFlags, DWORD timeoutMs, bool inheritHandles,
                       DWORD* exitCode);
// CreateProcessWait in two steps: the process is started, and its start logged, as there; the
// caller waits for the handle returned (nullptr when none was created) and closes it.
HANDLE CreateProcessToWaitFor(std::wstring commandLine, DWORD creationFlags, bool inheritHandles);
BOOL CreateProcessNoWait(std::wstring commandLine, DWORD creationFlags, bool inheritHandles);
