#include "InstallerCopyServices.h"

#include "CheckSignature.h"
#include "FSUtilBase.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "ProcUtil.h"

#include <winsim/filesystem.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/predicate.hpp>

namespace VeldInstaller {

namespace {

const DWORD kRegistrationTimeoutMs = 60000;

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

void RunAndWait(const std::wstring& commandLine) {
  DWORD code = 0;
  if (!CreateProcessWait(commandLine, 0, kRegistrationTimeoutMs, false, &code))
    LOG_RECORD(Log::Level::Error, L"inst") << L"Cannot start " << commandLine << L", error " << GetLastError();
  else
    LOG_RECORD(Log::Level::Debug, L"inst") << commandLine << L" returned " << code;
}

}  // namespace

void CopyRegApplication() {
  const std::wstring self = FSUtilBase::GetModuleFilePath();
  const std::wstring target = GetCommonFilesDir() + L"\\TarnPDFDesktop14.exe";
  LOG_RECORD(Log::Level::Debug, L"inst") << L"CopyRegApplication " << self << L" -> " << target;
  if (!boost::iequals(self, target)) {
    if (winsim::filesystem::exists(winsim::filesystem::path(target))) RunAndWait(Quoted(target) + L" /UnregServer");
    if (!CopyFileW(self.c_str(), target.c_str(), FALSE)) {
      LOG_RECORD(Log::Level::Error, L"inst") << L"CopyFile error: " << GetLastError();
      return;
    }
  }
  // What the COM server starts must be the signed installer, not whatever lies in the folder.
  if (!CheckSignature(target, L"")) {
    LOG_RECORD(Log::Level::Error, L"inst") << L"The installed copy is not signed, not registered: " << target;
    return;
  }
  RunAndWait(Quoted(target) + L" /RegServer");
}

void StartCleanupTempDir(bool withParent) {
  std::wstring line = Quoted(FSUtilBase::GetModuleFilePath()) + L" /CleanupTempFolder";
  if (withParent) line += L" /ParentProcessId=" + std::to_wstring(GetCurrentProcessId());
  if (!CreateProcessNoWait(line, 0, false))
    LOG_RECORD(Log::Level::Error, L"inst") << L"Cannot start " << line << L", error " << GetLastError();
}

void DoCleanupTempDir() {
  const std::wstring folder = GetInstallerTempDir();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Cleanup temp folder " << folder;
  std::error_code error;
  winsim::filesystem::remove_all(winsim::filesystem::path(folder), error);
  if (error) LOG_RECORD(Log::Level::Warning, L"inst") << L"Cleanup temp folder failed: " << error.message();
}

void CallRescanPlugins() {
  // The installed application's rescan is reached with the product integration; until then
  // the action only records that it was asked for.
  LOG_RECORD(Log::Level::Info, L"inst") << "Rescan plug-ins requested";
}

}  // namespace VeldInstaller
