// COM basics: IUnknown, IDispatch and IErrorInfo, apartments per thread, process security,
// in-process class objects, BSTR and VARIANT, task memory, GUID texts, and the compiler support's
// error type that COM callers throw.
#pragma once

#include "winsim/base.h"
#include "winsim/vartypes.h"
#include "winsim/winerror.h"

#include <cstring>
#include <string>

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

extern const IID IID_IUnknown;

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

typedef LONG DISPID;
#define DISPID_UNKNOWN (-1)
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2

struct tagVARIANT;
typedef struct tagDISPPARAMS {
  struct tagVARIANT* rgvarg;  // the arguments, last one first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  PVOID pfnDeferredFillIn;
  HRESULT scode;
} EXCEPINFO;

struct ITypeInfo;

// Late binding. The methods answer E_NOTIMPL unless an object implements them, so that objects
// reached only through their own interfaces need not.
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) {
    if (count) *count = 0;
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, struct tagVARIANT*, EXCEPINFO*,
                                           UINT*) {
    return E_NOTIMPL;
  }
};

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
};

extern const IID IID_IDispatch;
extern const IID IID_IErrorInfo;

// ---- apartments ----

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define RPC_E_TOO_LATE ((HRESULT)0x80010119L)

// Per thread: the first call gives S_OK, a later one in the same model S_FALSE (both to be
// balanced by CoUninitialize), one in the other model RPC_E_CHANGED_MODE. A machine can make the
// call fail: "faults/co_initialize": <HRESULT>.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

// ---- security ----

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFL
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFL
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4
#define EOAC_NONE 0
#define COLE_DEFAULT_PRINCIPAL ((OLECHAR*)(INT_PTR)-1)
#define COLE_DEFAULT_AUTHINFO ((void*)(INT_PTR)-1)

// Once per process: the first call gives S_OK, every later one RPC_E_TOO_LATE.
// A thread without an apartment gets CO_E_NOTINITIALIZED.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServiceCount, void* authServices,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList,
                             DWORD capabilities, void* reserved3);
// S_OK for any proxy; E_INVALIDARG for none. "faults/proxy_blanket": <HRESULT> makes it fail.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincipalName,
                          DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities);

// ---- objects ----

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// The system's classes served in this process (the WMI locator, the shell windows...).
// No apartment: CO_E_NOTINITIALIZED; a context of no server at all: E_INVALIDARG; an unknown
// class or a context the class is not served in: REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object);

// ---- task memory, GUID texts ----

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, in task memory.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// ---- BSTR ----

// Length-prefixed wide text; the length counts wchar_t units.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// ---- VARIANT ----

typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    VARIANT_BOOL boolVal;
    ULONG ulVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
} VARIANT, *LPVARIANT, VARIANTARG;

void VariantInit(VARIANT* v);
// Frees what the variant holds and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy: BSTRs are duplicated, interfaces AddRef'd. Out of memory: E_OUTOFMEMORY.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// ---- the error type of COM callers ----

class _com_error {
 public:
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false);
  _com_error(const _com_error& other);
  _com_error& operator=(const _com_error& other);
  virtual ~_com_error();

  HRESULT Error() const { return hr_; }
  // The system's text for the HRESULT, else "Unknown error 0x%0lX" (hex, no padding).
  const wchar_t* ErrorMessage() const;
  // The description of the error information object, empty without one.
  std::wstring Description() const;
  IErrorInfo* ErrorInfo() const;

 private:
  HRESULT hr_;
  IErrorInfo* info_;
  mutable std::wstring message_;
};

[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID riid);
