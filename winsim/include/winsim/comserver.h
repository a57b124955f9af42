// COM between the processes of a machine: class objects that a server publishes, activation of
// registered local servers, the registrar of registration scripts and type libraries.
#pragma once

#include "winsim/com.h"

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};
extern const IID IID_IClassFactory;

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2
#define REGCLS_SUSPENDED 4

#define CLSCTX_ACTIVATE_32_BIT_SERVER 0x40000
#define CLSCTX_ACTIVATE_64_BIT_SERVER 0x80000

#define CO_E_SERVER_STOPPING ((HRESULT)0x80004008L)
#define CO_E_OBJNOTCONNECTED ((HRESULT)0x800401FDL)
#define RPC_E_DISCONNECTED ((HRESULT)0x80010108L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)

// The class object is kept (one reference) for the calling thread's apartment. With
// CLSCTX_LOCAL_SERVER it becomes reachable from other processes of the machine on
// CoResumeClassObjects (at once without REGCLS_SUSPENDED). Calls of other processes run on the
// registering thread, dispatched by whatever message loop it pumps. A connection is admitted
// only from a user whom the class's AppID "AccessPermission" grants COM execute rights
// (without one: the server's own user).
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD clsContext, DWORD flags, LPDWORD cookie);
HRESULT CoResumeClassObjects();
HRESULT CoRevokeClassObject(DWORD cookie);
// The server process's reference count; at zero the published classes stop taking activations
// (CO_E_SERVER_STOPPING makes a client start a new server).
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);

// How long CoCreateInstance waits for a started local server to publish its class.
#define WINSIM_LOCAL_SERVER_START_MS 30000

// ---- registrar ----

// Runs registration scripts as data: keys in braces under a root (HKCR, HKCU, HKLM, HKU),
// "= s 'text'" / "= d 'n'" defaults, "val name = ..." values, ForceRemove, NoRemove, Delete,
// and %NAME% replaced from AddReplacement ("%%" is a percent sign).
struct IRegistrar : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;
  // The script of resource (type, id) in the module file.
  virtual HRESULT STDMETHODCALLTYPE ResourceRegisterSz(LPCOLESTR moduleFile, LPCOLESTR id, LPCOLESTR type) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResourceUnregisterSz(LPCOLESTR moduleFile, LPCOLESTR id, LPCOLESTR type) = 0;
  virtual HRESULT STDMETHODCALLTYPE StringRegister(LPCOLESTR script) = 0;
  virtual HRESULT STDMETHODCALLTYPE StringUnregister(LPCOLESTR script) = 0;
};
extern const CLSID CLSID_Registrar;
extern const IID IID_IRegistrar;

// ---- type libraries ----

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;
typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 } REGKIND;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR;

// A type library: here a JSON record in the module's TYPELIB resource, with the library's
// "name", "guid", "version" ("1.0"), and its "interfaces" (name, iid, "dual", "methods" with
// name and dispid).
struct ITypeLib : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
  // The dispatch id of a method of any interface of the library.
  virtual HRESULT STDMETHODCALLTYPE FindDispId(LPCOLESTR method, DISPID* id) = 0;
};
extern const IID IID_ITypeLib;

// "path" reads TYPELIB 1 of the module file, "path\n" its TYPELIB n.
HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** library);
// HKCR\TypeLib\{guid}\<ver> with its name, 0\win32 path, FLAGS, HELPDIR; HKCR\Interface\{iid}
// of each interface with its name, ProxyStubClsid32 and TypeLib.
HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND kind);
// The same under HKCU\Software\Classes.
HRESULT RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath, OLECHAR* helpDir);
HRESULT UnRegisterTypeLibForUser(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND kind);
