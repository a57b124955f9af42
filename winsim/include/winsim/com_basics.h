// The small part of COM that the shell's automation and its callers use: IUnknown and IDispatch,
// BSTR and VARIANT, task memory, GUID texts, and the compiler support's _com_error.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"
#include "winsim/vartypes.h"

#include <string>

// ---- interfaces ----

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual ~IUnknown() = default;
};

typedef LONG DISPID;
struct IDispatch : IUnknown {};

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
};

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IErrorInfo;

// ---- BSTR, VARIANT ----

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    SHORT iVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
} VARIANT, *LPVARIANT, VARIANTARG;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// ---- apartments, classes, task memory ----

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17

// S_OK for the thread's first call, S_FALSE for a later one in the same model,
// RPC_E_CHANGED_MODE for the other model. Each success is balanced by CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// The shell's own classes; CO_E_NOTINITIALIZED outside an apartment.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, in task memory.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// ---- the compiler support's error ----

class _com_error {
 public:
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false);
  _com_error(const _com_error& other);
  _com_error& operator=(const _com_error& other);
  virtual ~_com_error();

  HRESULT Error() const { return hr_; }
  // The system's text for the HRESULT, else "Unknown error 0x%08X".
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
