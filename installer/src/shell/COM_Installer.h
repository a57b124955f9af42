// The installer's COM class "Installer Class": the installed application asks it to add
// modules or to update. A call never does the work: it refuses at once (STG_E_INUSE) or
// accepts, and a worker hands the request to the GUI thread.
#pragma once

#include <winsim/windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace VeldInstaller {

extern const IID IID_IInstaller;
extern const CLSID CLSID_Installer;
extern const IID LIBID_VeldInstallerComLib;

enum UpdateMode : int32_t {
  DefaultUpdateMode = 0,
  AutoUpdateMode = 1,
  ForceUpdateMode = 2,
  RunAppMode = 4,
  DoNotRunAppMode = 8,
};

// The dual interface: IDispatch, then InstallModules (dispatch id 1) and Update (2).
struct IInstaller : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE InstallModules(BSTR modules) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update(UpdateMode currentMode) = 0;
};

class COM_Installer : public IInstaller {
 public:
  // The one object of the process; every client is handed it.
  static COM_Installer& Instance();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  // References lock the server process: the last one going ends it.
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT* argError) override;

  HRESULT STDMETHODCALLTYPE InstallModules(BSTR modules) override;
  HRESULT STDMETHODCALLTYPE Update(UpdateMode currentMode) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) const;

  // On the GUI thread.
  static void UpdateImpl(int mode);
  static void InstallModulesImpl(const std::wstring& modules);

  ~COM_Installer() override;

 private:
  COM_Installer() = default;
  static void UpdateWorker(int mode);
  static void InstallModulesWorker(std::wstring modules);

  std::atomic<ULONG> refs_{0};
  std::thread worker_;
};

// Closes the main window when no flow has begun.
void CloseIdleMainFrame();

}  // namespace VeldInstaller
