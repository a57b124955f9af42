#include "CVeldInstallerComModule.h"

#include "COM_Installer.h"
#include "ComIdentifiers.h"
#include "CommandLineArgs.h"
#include "FSUtilBase.h"
#include "InstallerClassFactory.h"
#include "InstallerResources.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/windows.h>

#include <winsim/security.h>
#include <winsim/strings.h>

#include <boost/algorithm/string/predicate.hpp>

namespace VeldInstaller {

namespace {

const DWORD kPauseAfterRevokeMs = 1000;
const DWORD kMonitorWaitMs = 10000;
const WORD kAppIdScript = 101;
const WORD kClassScript = 106;

// The application id admits its own user and the system, at medium integrity; a process of
// another user, or a sandboxed one, cannot drive the elevated installer.
const wchar_t kAppIdSecurity[] = L"O:BAG:BAD:(A;;0xb;;;PS)(A;;0xb;;;SY)S:(ML;;NX;;;ME)";

// Per user, the script's classes go under HKCU\Software\Classes instead of HKCR.
std::wstring ForUser(const std::wstring& script) {
  size_t root = script.find(L"HKCR");
  if (root == std::wstring::npos) return script;
  return script.substr(0, root) + L"HKCU { NoRemove Software { NoRemove Classes" + script.substr(root + 4) + L" } }";
}

HRESULT RunScript(WORD id, bool doRegister, bool perUser, bool withModule) {
  std::string text = LoadResourceText(GetModuleHandleW(nullptr), id, L"REGISTRY");
  if (text.empty()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  std::wstring script = winsim::FromUtf8(text);
  if (perUser) script = ForUser(script);
  IRegistrar* registrar = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                                reinterpret_cast<void**>(&registrar));
  if (FAILED(hr)) return hr;
  registrar->AddReplacement(L"APPID", INSTALLER_COM_APPID_TEXT);
  if (withModule) {
    const std::wstring path = FSUtilBase::GetModuleFilePath();
    registrar->AddReplacement(L"MODULE", (L"\"" + path + L"\"").c_str());
    registrar->AddReplacement(L"MODULE_RAW", path.c_str());
  }
  hr = doRegister ? registrar->StringRegister(script.c_str()) : registrar->StringUnregister(script.c_str());
  registrar->Release();
  return hr;
}

}  // namespace

DWORD RegisterAppIdSecurity() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAppIdSecurity, SDDL_REVISION_1, &descriptor, nullptr))
    return 0;
  HKEY key = nullptr;
  const std::wstring path = std::wstring(L"SOFTWARE\\Classes\\AppID\\") + INSTALLER_COM_APPID_TEXT;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const DWORD length = GetSecurityDescriptorLength(descriptor);
    RegSetValueExW(key, L"LaunchPermission", 0, REG_BINARY, static_cast<const BYTE*>(descriptor), length);
    RegSetValueExW(key, L"AccessPermission", 0, REG_BINARY, static_cast<const BYTE*>(descriptor), length);
    RegCloseKey(key);
  }
  LocalFree(descriptor);
  return 0;
}

CVeldInstallerComModule& CVeldInstallerComModule::Instance() {
  static CVeldInstallerComModule module;
  return module;
}

CVeldInstallerComModule::CVeldInstallerComModule() : mainThreadId_(GetCurrentThreadId()) {}

CVeldInstallerComModule::~CVeldInstallerComModule() {
  if (monitor_.joinable()) monitor_.detach();
}

void CVeldInstallerComModule::PrepareModule(HINSTANCE instance) {
  RegisterAppIdSecurity();
  instance_ = instance;
  if (!registration_) ViewHolderImpl::Instance().HInstance(instance);
}

HRESULT CVeldInstallerComModule::WinMain() {
  HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) return init;

  HRESULT hr = S_OK;
  bool handled = false;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc && !handled; ++i) {
    std::wstring token = argv[i];
    if (token.empty() || (token[0] != L'-' && token[0] != L'/')) continue;
    token.erase(0, 1);
    if (boost::iequals(token, L"UnregServer")) {
      hr = UnregisterServer(false), handled = true;
    } else if (boost::iequals(token, L"RegServer")) {
      hr = RegisterServer(false), handled = true;
    } else if (boost::iequals(token, L"UnregServerPerUser")) {
      hr = UnregisterServer(true), handled = true;
    } else if (boost::iequals(token, L"RegServerPerUser")) {
      hr = RegisterServer(true), handled = true;
    }
  }
  if (argv) LocalFree(argv);

  if (!handled) {
    hr = PreMessageLoop();
    if (FAILED(hr)) {
      CoUninitialize();
      return hr;
    }
    if (hr == S_OK) RunMessageLoop();
    hr = PostMessageLoop();
  }
  CoUninitialize();
  return hr;
}

HRESULT CVeldInstallerComModule::PreMessageLoop() {
  if (!registration_ && !ViewHolderImpl::Instance().GetMainFrame()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Init GUI ...";
    ViewHolderImpl::Instance().Init();
  }
  HRESULT hr = RegisterClassObjects();
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) {
    delayedShutdown_ = false;
    return S_FALSE;
  }
  if (delayedShutdown_) {
    if (!StartMonitor()) {
      RevokeClassObjects();
      return E_FAIL;
    }
    hr = CoResumeClassObjects();
    if (FAILED(hr)) {
      SignalShutdown();
      // The monitor posts WM_QUIT and ends; it is waited for twice the shutdown time at most.
      if (monitor_.joinable()) {
        if (WaitForSingleObject(monitorEnded_, kMonitorWaitMs) == WAIT_OBJECT_0)
          monitor_.join();
        else
          monitor_.detach();
      }
      RevokeClassObjects();
      return hr;
    }
  } else {
    hr = CoResumeClassObjects();
    if (FAILED(hr)) {
      RevokeClassObjects();
      return hr;
    }
  }
  return S_OK;
}

void CVeldInstallerComModule::RunMessageLoop() {
  // The GUI loop ends when the program's last window has gone, whoever still holds the server.
  if (!registration_) {
    if (std::shared_ptr<GuiFramework::IGuiLoop> loop = ViewHolderImpl::Instance().GetGuiLoop()) {
      loop->Run();
      return;
    }
  }
  // The roads that make no window (the quiet removal, the self-update's copy) end it themselves.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HRESULT CVeldInstallerComModule::PostMessageLoop() {
  HRESULT hr = RevokeClassObjects();
  if (delayedShutdown_) Sleep(kPauseAfterRevokeMs);
  if (!registration_) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown GUI ...";
    ViewHolderImpl::Instance().Release();
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown Opts ...";
  if (Options::optionsInitialized.load()) Options::OptionsImpl::Instance().Cleanup();
  return hr;
}

HRESULT CVeldInstallerComModule::UpdateRegistryAppId(bool doRegister, bool perUser) {
  return RunScript(kAppIdScript, doRegister, perUser, false);
}

HRESULT CVeldInstallerComModule::RegisterServer(bool perUser) {
  HRESULT hr = UpdateRegistryAppId(true, perUser);
  if (SUCCEEDED(hr)) hr = RunScript(kClassScript, true, perUser, true);
  if (FAILED(hr)) return hr;
  ITypeLib* library = nullptr;
  std::wstring path = FSUtilBase::GetModuleFilePath();
  hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = perUser ? RegisterTypeLibForUser(library, path.data(), nullptr) : RegisterTypeLib(library, path.c_str(), nullptr);
  library->Release();
  return hr;
}

HRESULT CVeldInstallerComModule::UnregisterServer(bool perUser) {
  HRESULT hr = RunScript(kClassScript, false, perUser, true);
  if (FAILED(hr)) return hr;
  // A library that is not registered is nothing to remove.
  HRESULT lib = perUser ? UnRegisterTypeLibForUser(LIBID_VeldInstallerComLib, 1, 0, 0, SYS_WIN32)
                        : UnRegisterTypeLib(LIBID_VeldInstallerComLib, 1, 0, 0, SYS_WIN32);
  if (FAILED(lib) && lib != TYPE_E_REGISTRYACCESS) return lib;
  return UpdateRegistryAppId(false, perUser);
}

HRESULT CVeldInstallerComModule::RegisterClassObjects() {
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_Installer, &InstallerClassFactory::Instance(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  if (FAILED(hr)) return hr;
  cookies_.push_back(cookie);
  return S_OK;
}

HRESULT CVeldInstallerComModule::RevokeClassObjects() {
  HRESULT result = S_OK;
  for (DWORD cookie : cookies_) {
    HRESULT hr = CoRevokeClassObject(cookie);
    if (FAILED(hr)) result = hr;
  }
  cookies_.clear();
  return result;
}

LONG CVeldInstallerComModule::Lock() { return static_cast<LONG>(CoAddRefServerProcess()); }

LONG CVeldInstallerComModule::Unlock() {
  LONG count = static_cast<LONG>(CoReleaseServerProcess());
  if (count != 0) return count;
  if (!delayedShutdown_) {
    PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
  } else {
    activity_.store(true);
    SignalShutdown();
  }
  return count;
}

void CVeldInstallerComModule::SignalShutdown() {
  // The last reference may go on any thread, while the monitor closes the event it woke on.
  std::lock_guard<std::mutex> guard(eventLock_);
  if (shutdownEvent_) SetEvent(shutdownEvent_);
}

bool CVeldInstallerComModule::StartMonitor() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return false;
  if (!monitorEnded_) monitorEnded_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!monitorEnded_) {
    CloseHandle(event);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    shutdownEvent_ = event;
  }
  try {
    monitor_ = std::thread([this, event] { MonitorShutdown(event); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(eventLock_);
      shutdownEvent_ = nullptr;
    }
    CloseHandle(event);
    return false;
  }
  return true;
}

void CVeldInstallerComModule::MonitorShutdown(HANDLE event) {
  WaitForSingleObject(event, INFINITE);
  {
    // No signal reaches the event once it is no longer the module's.
    std::lock_guard<std::mutex> guard(eventLock_);
    shutdownEvent_ = nullptr;
  }
  CloseHandle(event);
  PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
  SetEvent(monitorEnded_);
}

}  // namespace VeldInstaller
