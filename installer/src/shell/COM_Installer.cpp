/*
 * Takes COM requests to add modules or to update and moves them to the GUI thread: the call starts
 * a worker, and the worker passes the matching Impl function to the main frame's Invoke. An Impl
 * function may hand the request to a newer installer on its command line and close the frame;
 * otherwise this process carries it out. The started worker is joined only in the destructor, so
 * the object accepts one request and refuses later ones as busy. The reference count doesn't own
 * the object; it mirrors locks on the server module.
 */
#include "COM_Installer.h"

#include "CVeldInstallerComModule.h"
#include "CommandLineArgs.h"
#include "ComIdentifiers.h"
#include "FSUtilBase.h"
#include "IUpdater.h"
#include "InstallerExitCode.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MainFrame.h"
#include "OptionsImpl.h"
#include "RunTrayApp.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

#include <exception>
#include <memory>

namespace VeldInstaller {

namespace {

GUID GuidOf(const wchar_t* text) {
  GUID g{};
  CLSIDFromString(text, &g);
  return g;
}

// Recorded only while no flow has set a mode of its own.
void RecordRefusal(const wchar_t* text) {
  StatImpl& stat = StatImpl::Instance();
  if (stat.GetInstallerMode() != 0) return;
  stat.SetInstallerMode(17);
  stat.SetInstallerError(text, InstallerAlreadyLaunched);
}

// A list handed to another installer goes on its command line: only names of modules and
// features (letters, digits, '-', '_') separated by commas or blanks may go there.
bool IsPlainModuleList(const std::wstring& list) {
  for (wchar_t c : list) {
    bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_' || c == L',' || c == L' ';
    if (!ok) return false;
  }
  return true;
}

// The road an accepted request starts holds the server until the road's window goes.
void HoldServerForTheRequest() {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrameView()) frame->HoldServer();
}

}  // namespace

// These are filled in while the program's static objects are constructed, so a static initializer
// in another source file may still see them as zero.
const IID IID_IInstaller = GuidOf(INSTALLER_COM_IID_TEXT);
const CLSID CLSID_Installer = GuidOf(INSTALLER_COM_CLSID_TEXT);
const IID LIBID_VeldInstallerComLib = GuidOf(INSTALLER_COM_LIBID_TEXT);

COM_Installer& COM_Installer::Instance() {
  static COM_Installer* object = new COM_Installer;  // lives until the process ends
  return *object;
}

COM_Installer::~COM_Installer() {
  // Destroying a std::thread that is still joinable ends the process through std::terminate.
  if (worker_.joinable()) worker_.join();
}

HRESULT COM_Installer::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The three interfaces form a single line of inheritance, so the same pointer answers for each
  // of them.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IInstaller) return E_NOINTERFACE;
  *object = static_cast<IInstaller*>(this);
  AddRef();
  return S_OK;
}

ULONG COM_Installer::AddRef() {
  // Each reference takes one module lock and Release gives one back, so the two calls have to stay
  // paired.
  CVeldInstallerComModule::Instance().Lock();
  return ++refs_;
}

ULONG COM_Installer::Release() {
  // Reaching zero deletes nothing. The count is kept in a local because Unlock may set off the end
  // of the server.
  ULONG left = --refs_;
  CVeldInstallerComModule::Instance().Unlock();
  return left;
}

HRESULT COM_Installer::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT COM_Installer::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  // The dispatch ids are those of the type library in this executable's resources.
  ITypeLib* library = nullptr;
  // REGKIND_NONE loads the library without registering it.
  HRESULT hr = LoadTypeLibEx(FSUtilBase::GetModuleFilePath().c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = S_OK;
  // An unknown name doesn't stop the loop: the other ids are still filled in, and the call as a
  // whole returns DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) {
    if (FAILED(library->FindDispId(names[i], &ids[i]))) {
      ids[i] = DISPID_UNKNOWN;
      hr = DISP_E_UNKNOWNNAME;
    }
  }
  library->Release();
  return hr;
}

HRESULT COM_Installer::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                              UINT* argError) {
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (result) VariantInit(result);
  if (id != 1 && id != 2) return DISP_E_MEMBERNOTFOUND;
  // Both methods take exactly one positional argument, so rgvarg[0] is the right one without
  // regard to the reversed order in which IDispatch passes arguments.
  if (!params || params->cArgs != 1 || params->cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
  const VARIANT& arg = params->rgvarg[0];
  if (id == 1) {
    if (arg.vt != VT_BSTR) {
      if (argError) *argError = 0;
      return DISP_E_TYPEMISMATCH;
    }
    return InstallModules(arg.bstrVal);
  }
  LONG mode = 0;
  // Only these three integer types are taken and nothing is converted: a number passed as a string
  // is a type mismatch, with argument 0 named as the culprit.
  if (arg.vt == VT_I4) mode = arg.lVal;
  else if (arg.vt == VT_UI4) mode = static_cast<LONG>(arg.ulVal);
  else if (arg.vt == VT_I2) mode = arg.iVal;
  else {
    if (argError) *argError = 0;
    return DISP_E_TYPEMISMATCH;
  }
  // UpdateMode has a fixed underlying type, so a number without an enumerator of its own, such as
  // 5, can be cast and is passed on unchanged.
  return Update(static_cast<UpdateMode>(mode));
}

HRESULT COM_Installer::InterfaceSupportsErrorInfo(REFIID iid) const { return iid == IID_IInstaller ? S_OK : S_FALSE; }

HRESULT COM_Installer::Update(UpdateMode currentMode) {
  const int mode = static_cast<int>(currentMode);
  // A thread stays joinable after its function has returned, so this refuses every call after the
  // first accepted one. It also guards the assignment below, since assigning to a joinable
  // std::thread ends the process.
  if (worker_.joinable()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Failed to start update because because installer is busy!";
    RecordRefusal(L"Update already is in progress");
    return STG_E_INUSE;
  }
  // Catches an update that was not started through worker_.
  if (IsUpdateRun()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Failed to start update because it is already running!";
    RecordRefusal(L"Update already is in progress");
    return STG_E_INUSE;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "Update via COM, mode: " << mode;
  // Creating a thread can throw, and no exception may cross the COM boundary. On failure worker_
  // stays empty, so a later call can try again.
  try {
    worker_ = std::thread(&COM_Installer::UpdateWorker, mode);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Cannot start the update worker: " << e.what();
    return E_FAIL;
  }
  // The client may drop its reference as soon as the call returns, so the hold is taken before
  // that. Refused requests return earlier and hold nothing.
  HoldServerForTheRequest();
  return S_OK;
}

HRESULT COM_Installer::InstallModules(BSTR modules) {
  // The text is copied because the client may free its BSTR after the call, while the worker still
  // needs the list. A null BSTR is a valid empty string and becomes an empty list.
  const std::wstring list = modules ? std::wstring(modules, SysStringLen(modules)) : std::wstring();
  if (worker_.joinable()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Failed to install modules " << list << L" because installer is busy!";
    RecordRefusal(L"Failed to install modules because update is in progress");
    return STG_E_INUSE;
  }
  if (IsUpdateRun()) {
    LOG_RECORD(Log::Level::Warning, L"inst")
        << L"Failed to install modules " << list << L" because update is already running!";
    RecordRefusal(L"Failed to install modules because update is in progress");
    return STG_E_INUSE;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << L"InstallModules via COM, modules:" << list;
  try {
    worker_ = std::thread(&COM_Installer::InstallModulesWorker, list);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Cannot start the install worker: " << e.what();
    return E_FAIL;
  }
  HoldServerForTheRequest();
  return S_OK;
}

void COM_Installer::UpdateWorker(int mode) {
  auto frame = ViewHolderImpl::Instance().GetMainFrame();
  // The client already has its S_OK by now, so a request that finds no frame to run on ends here
  // without an answer.
  if (!frame || !frame->IsInvokeRequired()) return;
  frame->Invoke([mode] { COM_Installer::UpdateImpl(mode); });
}

void COM_Installer::InstallModulesWorker(std::wstring modules) {
  auto frame = ViewHolderImpl::Instance().GetMainFrame();
  if (!frame || !frame->IsInvokeRequired()) return;
  frame->Invoke([modules] { COM_Installer::InstallModulesImpl(modules); });
}

void COM_Installer::UpdateImpl(int mode) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "UpdateImpl via COM, mode: " << mode;
  // Asked a second time because another update may have begun between the acceptance and this turn
  // on the GUI thread.
  if (IsUpdateRun()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
    RecordRefusal(L"Update already is in progress");
    return;
  }
  RunTrayApp();
  // A failed look for a newer installer doesn't end the request: the error is logged and this
  // installer goes on with the update below.
  try {
    if (GetUpdater().IsNewVersionAvailable(false)) {
      // Mode 2 gives "/app-update=2", and "/app-update=2 /app-was-running" if the application was
      // running.
      std::wstring switches = L"/app-update=" + std::to_wstring(mode);
      if (Options::OptionsImpl::Instance().GetAppWasRunning()) switches += L" /app-was-running";
      GetUpdater().BeginUpdateInstaller(switches);
      // Reached only when BeginUpdateInstaller didn't throw; after an exception the frame stays
      // open for the update below.
      if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
      return;
    }
  } catch (const UpdateError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Update installer error.";
  }
  if (TryRunUpdate()) {
    Options::OptionsImpl::Instance().ResetModulesToInstall();
    ViewHolderImpl::Instance().Update(mode);
    return;
  }
  LOG_RECORD(Log::Level::Error, L"inst") << "Update already run, exit";
  RecordRefusal(L"Update already is in progress");
  CloseIdleMainFrame();
}

void COM_Installer::InstallModulesImpl(const std::wstring& modules) {
  if (IsUpdateRun()) {
    LOG_RECORD(Log::Level::Warning, L"inst")
        << L"Failed to install modules " << modules << L" because update is already running!";
    RecordRefusal(L"Failed to install modules because update is in progress");
    return;
  }
  const std::string narrow = winsim::ToUtf8(modules);
  try {
    // The version is asked for only when the settings want an update at start-up, so otherwise the
    // modules are installed without that query.
    if (InstallerSettingsImpl::Instance().IsUpdateOnStartUp() && GetUpdater().IsNewVersionAvailable(false)) {
      // The list comes from the client and would become part of a command line. "edit,ocr" may go;
      // a list with a quote or a slash stays here and is handled by this installer below.
      if (!IsPlainModuleList(modules)) {
        LOG_RECORD(Log::Level::Error, L"inst") << L"Module list not handed over, it is not a list of names: " << modules;
      } else {
        LOG_RECORD(Log::Level::Debug, L"inst")
            << L"InstallModules via COM, modules:" << modules << L", BeginUpdateInstaller ...";
        GetUpdater().BeginUpdateInstaller(L"/install-modules=" + CommandLineArgs::QuoteValue(modules));
        if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
        return;
      }
    }
  } catch (const UpdateError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Update installer error.";
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << L"InstallModules via COM, modules:" << modules;
  // A comma decides the road: "edit,ocr" goes on as a UTF-8 list, while "edit", and also an empty
  // text, goes to InstallModule as a single wide name.
  if (modules.find(L',') != std::wstring::npos)
    ViewHolderImpl::Instance().InstallModules(narrow);
  else
    ViewHolderImpl::Instance().InstallModule(modules);
  // With nothing started, the server that COM started for the request ends with the window.
  ViewHolderImpl::Instance().CloseIfNothingShown();
}

void CloseIdleMainFrame() {
  // An extra mode other than 0 counts as a flow that has begun, and its window has to stay.
  if (Options::OptionsImpl::Instance().GetExtraMode() != 0) return;
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
}

}  // namespace VeldInstaller
