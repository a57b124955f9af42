// The shell's automation objects: the shell windows collection, the desktop's browser and view,
// and the shell application's ShellExecute. The desktop exists while Explorer (explorer.exe)
// runs in the machine; what ShellExecute starts runs as the signed-in user and is recorded in
// <root>/.shell/unelevated.log.
#pragma once

#include "winsim/com.h"

#include <string>
#include <vector>

extern const CLSID CLSID_ShellWindows;
extern const IID IID_IShellWindows;
extern const IID IID_IServiceProvider;
extern const GUID SID_STopLevelBrowser;
extern const IID IID_IShellBrowser;
extern const IID IID_IShellView;
extern const IID IID_IShellFolderViewDual;
extern const IID IID_IShellDispatch;
extern const IID IID_IShellDispatch2;

#define SWC_EXPLORER 0x0
#define SWC_BROWSER 0x1
#define SWC_3RDPARTY 0x2
#define SWC_CALLBACK 0x4
#define SWC_DESKTOP 0x8

#define SWFO_NEEDDISPATCH 0x1
#define SWFO_INCLUDEPENDING 0x2
#define SWFO_COOKIEPASSED 0x4

#define SVGIO_BACKGROUND 0x00000000
#define SVGIO_SELECTION 0x00000001
#define SVGIO_ALLVIEW 0x00000002

struct IServiceProvider : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID riid, void** object) = 0;
};

struct IShellView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetItemObject(UINT item, REFIID riid, void** object) = 0;
};

struct IShellBrowser : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryActiveShellView(IShellView** view) = 0;
};

struct IShellWindows : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // S_FALSE and no dispatch when no window of the class is found.
  virtual HRESULT STDMETHODCALLTYPE FindWindowSW(VARIANT* location, VARIANT* root, int windowClass, LONG* hwnd,
                                                 int options, IDispatch** dispatch) = 0;
};

struct IShellFolderViewDual : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Application(IDispatch** application) = 0;
};

struct IShellDispatch : IDispatch {};

struct IShellDispatch2 : IShellDispatch {
  // Starts file with the arguments in dir (empty: the file's folder) with the verb (empty: open).
  virtual HRESULT STDMETHODCALLTYPE ShellExecute(BSTR file, VARIANT arguments, VARIANT dir, VARIANT operation,
                                                 VARIANT show) = 0;
};

namespace winsim {

// One start through the shell's ShellExecute, as recorded in the machine.
struct UnelevatedStart {
  DWORD processId = 0;
  std::wstring file, arguments, directory, verb;
  int show = 0;
};
std::vector<UnelevatedStart> UnelevatedStarts();

}  // namespace winsim
