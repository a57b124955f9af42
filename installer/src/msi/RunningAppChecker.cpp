#include "RunningAppChecker.h"

#include "Log.h"
#include "ProcUtil.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cwctype>
#include <set>

namespace VeldInstaller {

namespace {

const wchar_t kProductWord[] = L"Tarn";
const wchar_t kProductFolder[] = L"Tarn PDF Desktop 14";
const wchar_t kTrayApp[] = L"tray-app.exe";

std::wstring LowerProductWord() {
  std::wstring word = kProductWord;
  std::transform(word.begin(), word.end(), word.begin(), [](wchar_t c) { return std::towlower(c); });
  return word;
}

std::wstring AppExeName() { return LowerProductWord() + L".exe"; }

const wchar_t* HostExecutable(int kind) {
  static const wchar_t* const names[] = {L"iexplore.exe", L"firefox.exe",  L"chrome.exe",
                                         L"winword.exe",  L"excel.exe",    L"powerpnt.exe",
                                         L"mspub.exe",    L"outlook.exe",  L"creator-app.exe"};
  return kind >= 0 && kind <= 8 ? names[kind] : nullptr;
}

void KillInProductFolder(const std::wstring& exe) {
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Kill " << exe;
  ProcUtil::FindOrTerminateProcess(exe, false, kProductFolder);
}

}  // namespace

std::wstring RunningAppChecker::GetLauncherExeName() { return LowerProductWord() + L"-launcher.exe"; }

std::list<std::wstring> RunningAppChecker::GetPluginDllNames(int kind) {
  static const std::list<std::wstring> lists[] = {
      {L"creator-ie-helper.dll", L"creator-ie-plugin.dll"},
      {},
      {},
      {L"creator-word-plugin.dll"},
      {L"creator-excel-plugin.dll"},
      {L"creator-powerpoint-plugin.dll"},
      {L"creator-publisher-plugin.dll"},
      {L"creator-outlook-plugin.dll"},
      {}};
  return kind >= 0 && kind <= 8 ? lists[kind] : std::list<std::wstring>();
}

bool RunningAppChecker::IsTarnAppRunning(DWORD& processId) {
  const std::wstring exe = AppExeName();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Check is app running " << exe << L" " << kProductFolder;
  bool found = false;
  try {
    if (ProcUtil::FindOrTerminateProcess(exe, true, kProductFolder)) {
      const std::wstring pattern = (boost::wformat(L"\\%1%\\") % kProductFolder).str();
      for (DWORD pid : ProcUtil::FindProcessIds(exe)) {  // ascending
        if (ProcUtil::GetProcessPath(pid).find(pattern) != std::wstring::npos) {
          processId = pid;
          found = true;
          break;
        }
      }
    }
  } catch (...) {
    found = false;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Check is app running " << exe << L" " << kProductFolder << L": "
                                         << (found ? L"YES" : L"NO") << L" PID: " << processId;
  return found;
}

bool RunningAppChecker::IsAppRunning() {
  DWORD pid = 0;
  return IsTarnAppRunning(pid);
}

bool RunningAppChecker::IsPluginHostRunning(int kind) {
  const wchar_t* exe = HostExecutable(kind);
  if (!exe) return false;
  try {
    if (kind == Firefox || kind == Chrome) return ProcUtil::IsProcessRunning(exe, {}, nullptr, false);
    if (kind == CreatorApp) return ProcUtil::IsProcessRunning(exe, {}, kProductFolder, false);
    return ProcUtil::IsProcessRunning(exe, GetPluginDllNames(kind), kProductFolder, true);
  } catch (...) {
    return false;
  }
}

void RunningAppChecker::KillTarnApp() {
  for (int pass = 0; pass < 100 && IsAppRunning(); ++pass) {
    KillInProductFolder(AppExeName());
    KillInProductFolder(GetLauncherExeName());
    KillInProductFolder(kTrayApp);
  }
}

bool RunningAppChecker::KillApp(int kind) {
  const wchar_t* exe = HostExecutable(kind);
  if (!exe) return false;
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Kill " << exe;
  return ProcUtil::FindOrTerminateProcess(exe, false, kind == CreatorApp ? kProductFolder : nullptr);
}

}  // namespace VeldInstaller
