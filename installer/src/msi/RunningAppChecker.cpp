#include "RunningAppChecker.h"

#include "AppMdiData.h"
#include "ComIdentifiers.h"
#include "ComInitializer.h"
#include "ComTextToUtf8.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "ViewHolderImpl.h"

#include <winsim/comserver.h>
#include <winsim/oleauto.h>
#include <winsim/typeinfo.h>
#include <winsim/windows.h>

#include <boost/format.hpp>

#include <algorithm>
#include <cwctype>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace VeldInstaller {

namespace {

const wchar_t kProductWord[] = L"Tarn";
const wchar_t kProductFolder[] = L"Tarn PDF Desktop 14";
const wchar_t kTrayApp[] = L"tray-app.exe";
const wchar_t kAppInstanceName[] = L"Tarn PDF";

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

// Calls a method of the product's object by name; its arguments in their declared order.
HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<VARIANT> arguments, VARIANT* result) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  std::reverse(arguments.begin(), arguments.end());
  DISPPARAMS params{};
  params.rgvarg = arguments.empty() ? nullptr : arguments.data();
  params.cArgs = static_cast<UINT>(arguments.size());
  return object->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

bool Lacks(IDispatch* object, const wchar_t* method) {
  std::vector<std::wstring> names;
  if (FAILED(GetComMethodNames(object, names))) return false;  // unknown: called all the same
  return std::find(names.begin(), names.end(), method) == names.end();
}

StopAppsResult MapStopError(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return StopCancelled;
  if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) return StopTimedOut;
  return StopFailed;
}

// The time the product is given to close, in milliseconds.
const long kStopTimeoutMs = 10000;

void StopByForce() {
  DoStopUserApps(false);
  RunningAppChecker::KillTarnApp();
}

void EndEveryInProductFolder(const std::wstring& exe) {
  std::map<DWORD, std::wstring> processes;
  ProcUtil::GetProcessCommandLines(exe, processes, kProductFolder);
  for (const auto& process : processes) ProcUtil::TerminateProcessById(process.first);
}

bool Holds(const std::wstring& line, const wchar_t* text) { return line.find(text) != std::wstring::npos; }

// Instances that run for the tray, for update notifications or in hibernation hold no work of
// their user's.
bool IsBackgroundInstance(DWORD processId, const std::wstring& line, const std::wstring& exe) {
  if (Holds(line, L"--update-show-in-notifications") || Holds(line, L"--update-show-in-tray") ||
      Holds(line, L"--update-notifications-events"))
    return true;
  if (Holds(line, L"--update-silent") || Holds(line, L"--update")) return true;
  return Holds(line, exe.c_str()) && RunningAppChecker::IsAppHibernated(processId);
}

}  // namespace

IDispatch* CreateWndInfoStorage() {
  CLSID clsid;
  if (FAILED(CLSIDFromString(TARN_APP_COM_CLSID_TEXT, &clsid))) return nullptr;
  DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
  if (ProcUtil::Is64BitWindows()) context |= CLSCTX_ACTIVATE_64_BIT_SERVER;
  IUnknown* unknown = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, context, IID_IUnknown, reinterpret_cast<void**>(&unknown))) || !unknown)
    return nullptr;
  IDispatch* storage = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&storage)))) storage = nullptr;
  unknown->Release();
  return storage;
}

HRESULT GetComMethodNames(IDispatch* object, std::vector<std::wstring>& names) {
  if (!object) return E_INVALIDARG;
  // The caller keeps its reference to the object: it releases it after the listing.
  ITypeInfo* info = nullptr;
  HRESULT hr = object->GetTypeInfo(0, 0, &info);
  if (FAILED(hr)) return hr;
  if (!info) return E_POINTER;
  TYPEATTR* attributes = nullptr;
  hr = info->GetTypeAttr(&attributes);
  if (FAILED(hr) || !attributes) {
    info->Release();
    return FAILED(hr) ? hr : E_POINTER;
  }
  for (UINT i = 0; i < attributes->cFuncs; ++i) {
    FUNCDESC* description = nullptr;
    hr = info->GetFuncDesc(i, &description);
    if (FAILED(hr) || !description) continue;
    BSTR name = nullptr;
    hr = info->GetDocumentation(description->memid, &name, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr) && name && SysStringLen(name) > 0) names.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
    info->ReleaseFuncDesc(description);
  }
  info->ReleaseTypeAttr(attributes);
  info->Release();
  return hr;
}

StopAppsResult DoStopUserApps(bool carefully) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Stop applications " << (carefully ? "carefully" : "force") << " ...";
  IDispatch* storage = CreateWndInfoStorage();
  if (!storage) {
    LOG_RECORD(Log::Level::Error, L"inst")
        << "Failed to stop applications: failed to query KtLib::IWndInfoStorage interface!";
    return StopUnreachable;
  }
  StopAppsResult result = StopAccepted;
  try {
    if (Lacks(storage, L"StopUserApps")) {
      LOG_RECORD(Log::Level::Error, L"inst") << "Failed to stop applications: StopUserApps method not found!";
      result = StopFailed;
    } else {
      VARIANT careful, timeout;
      VariantInit(&careful);
      careful.vt = VT_BOOL;
      careful.boolVal = carefully ? VARIANT_TRUE : VARIANT_FALSE;
      VariantInit(&timeout);
      timeout.vt = VT_I4;
      timeout.lVal = kStopTimeoutMs;
      const HRESULT hr = CallByName(storage, L"StopUserApps", {careful, timeout}, nullptr);
      if (FAILED(hr)) {
        LOG_RECORD(Log::Level::Warning, L"inst")
            << "Failed to stop applications: " << WinCommon::ComTextToUtf8(_com_error(hr));
        result = MapStopError(hr);
      }
    }
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Failed to stop applications! Unknown error!";
    result = StopUnreachable;
  }
  storage->Release();
  return result;
}

bool StopUserApps(const std::function<int()>& forceClosePrompt) {
  LOG_RECORD(Log::Level::Info, L"inst") << "Stop application ...";
  const StopAppsResult careful = DoStopUserApps(true);
  if (careful == StopCancelled) return true;
  if (careful == StopAccepted || careful == StopFailed) {
    // The product was given the time to save its documents: only what still runs after it is
    // ended, so that a close in progress does not lose them. One that quit before its answer
    // reached us (the call fails as disconnected) has closed all the same.
    const long wait = careful == StopAccepted ? kStopTimeoutMs : 2000;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    while (RunningAppChecker::IsAppRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!RunningAppChecker::IsAppRunning()) return false;
  }
  if (!forceClosePrompt) {
    // Nobody to ask: the files are about to change, so whatever still runs is ended.
    StopByForce();
    return false;
  }
  // Whatever its documents hold is lost by force: with someone to ask, only on their word.
  const int answer = forceClosePrompt();
  if (answer == 12) StopByForce();
  return answer == 2;
}

void CloseBackgroundInstances() {
  if (RunningAppChecker::IsAppRunning()) {
    EndEveryInProductFolder(RunningAppChecker::GetLauncherExeName());
    EndEveryInProductFolder(kTrayApp);
    const std::wstring exe = AppExeName();
    std::map<DWORD, std::wstring> instances;
    ProcUtil::GetProcessCommandLines(exe, instances, kProductFolder);
    bool ended = false;
    for (const auto& instance : instances) {
      if (IsBackgroundInstance(instance.first, instance.second, exe) && ProcUtil::TerminateProcessById(instance.first))
        ended = true;
    }
    if (!ended || RunningAppChecker::IsAppRunning()) Options::OptionsImpl::Instance().SetAppWasRunning(true);
  }
  ViewHolderImpl::Instance().StartBackgroundCheck();
}

bool RunningAppChecker::IsAppHibernated(DWORD processId) {
  IDispatch* storage = nullptr;
  bool hibernated = false;
  try {
    storage = CreateWndInfoStorage();
    if (!storage || Lacks(storage, L"GetAppInstanceData")) {
      if (storage) storage->Release();
      return false;
    }
    DWORD session = 0;
    if (!ProcessIdToSessionId(processId, &session)) session = 0;
    const std::wstring names[] = {
        (boost::wformat(L"%s MDI-APP") % kAppInstanceName).str(),
        (boost::wformat(L"%s MDI-APP B2B %04d") % kAppInstanceName % session).str(),
        (boost::wformat(L"%s MDI-APP B2BB %04d") % kAppInstanceName % session).str(),
    };
    for (const std::wstring& name : names) {
      VARIANT instance, process, answer;
      VariantInit(&instance);
      instance.vt = VT_BSTR;
      instance.bstrVal = SysAllocString(name.c_str());
      VariantInit(&process);
      process.vt = VT_I4;
      process.lVal = static_cast<long>(processId);
      VariantInit(&answer);
      const HRESULT hr = CallByName(storage, L"GetAppInstanceData", {instance, process}, &answer);
      VariantClear(&instance);
      if (FAILED(hr)) {
        LOG_RECORD(Log::Level::Debug, L"inst")
            << L"failed to get " << name << L" app data: " << WinCommon::ComTextToUtf8(_com_error(hr));
        continue;
      }
      std::wstring text;
      if (answer.vt == VT_BSTR && answer.bstrVal) text.assign(answer.bstrVal, SysStringLen(answer.bstrVal));
      VariantClear(&answer);
      if (ParseAppMdiData(text).Hibernated == 1) {
        hibernated = true;
        break;
      }
    }
  } catch (const _com_error& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "check IsAppHibernated failed: " << WinCommon::ComTextToUtf8(e);
    hibernated = false;
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "check IsAppHibernated failed!";
    hibernated = false;
  }
  if (storage) storage->Release();
  return hibernated;
}

void RunningAppChecker::RescanPlugins() {
  // A product that is not running is started by COM to rescan.
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  IDispatch* storage = CreateWndInfoStorage();
  if (!storage) return;
  try {
    if (!Lacks(storage, L"RescanPlugins")) CallByName(storage, L"RescanPlugins", {}, nullptr);
  } catch (...) {
  }
  storage->Release();
}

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
