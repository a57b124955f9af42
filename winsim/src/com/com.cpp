// Apartments per thread, the process's COM security, in-process classes, BSTR and VARIANT.
#include "winsim/com.h"

#include "internal/com_object.h"
#include "winsim/machine.h"
#include "winsim/wmi.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <new>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct Apartment {
  bool sta = false;
  ULONG count = 0;
};
thread_local Apartment t_apartment;

std::atomic<bool> g_securitySet{false};

HRESULT FaultOf(const char* pointer) {
  auto fault = winsim::MachineFact(pointer, nullptr);
  return fault.is_number() ? static_cast<HRESULT>(fault.get<int64_t>()) : S_OK;
}

struct InprocClass {
  const CLSID* clsid;
  winsim::detail::InprocFactory create;
};

// Later areas add their in-process classes here.
const InprocClass kInprocClasses[] = {
    {&CLSID_WbemLocator, &winsim::detail::CreateWbemLocator},
};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  if (HRESULT fault = FaultOf("/faults/co_initialize"); FAILED(fault)) return fault;
  bool sta = (coInit & COINIT_APARTMENTTHREADED) != 0;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.sta = sta;
    a.count = 1;
    return S_OK;
  }
  if (a.sta != sta) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  bool expected = false;
  return g_securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  if (!proxy) return E_INVALIDARG;
  return FaultOf("/faults/proxy_blanket");
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  for (const auto& c : kInprocClasses)
    if (*c.clsid == clsid) return c.create(iid, object);
  return REGDB_E_CLASSNOTREG;
}

// A BSTR's block: the byte length, then the text and a NUL.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  void* block = std::malloc(sizeof(uint32_t) * 2 + (size_t(length) + 1) * sizeof(OLECHAR));
  if (!block) return nullptr;
  auto* header = static_cast<uint32_t*>(block);
  header[1] = static_cast<uint32_t>(length * sizeof(OLECHAR));
  BSTR s = reinterpret_cast<BSTR>(header + 2);
  if (text) std::wmemcpy(s, text, length);
  else std::wmemset(s, 0, length);
  s[length] = L'\0';
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint32_t*>(text) - 2);
}

UINT SysStringLen(BSTR text) {
  return text ? reinterpret_cast<uint32_t*>(text)[-1] / sizeof(OLECHAR) : 0;
}

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) v->punkVal->Release();
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VariantClear(dest);
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  *dest = copy;
  return S_OK;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
