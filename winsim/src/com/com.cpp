// Apartments per thread, the process's COM security, in-process classes, BSTR and VARIANT,
// task memory, GUID texts and the compiler support's error.
#include "winsim/com.h"

#include "com/local_server.h"
#include "internal/com_object.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/shell_automation.h"
#include "winsim/shlink.h"
#include "winsim/oleauto.h"
#include "winsim/taskschd.h"
#include "winsim/wmi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

namespace {

// COM state of one thread. The mode has meaning only while the count is above zero.
struct Apartment {
  bool sta = false;
  ULONG count = 0;
};
thread_local Apartment t_apartment;

// Shared by all threads and never reset, so security can be set once in the life of the process,
// even after every apartment is closed.
std::atomic<bool> g_securitySet{false};

// Reads a configured failure from the machine description; anything but a number means no fault.
// The value is read as 64 bits because 0x80070005 written as a positive number exceeds a signed
// 32-bit integer, and the cast then makes it a negative HRESULT.
HRESULT FaultOf(const char* pointer) {
  auto fault = winsim::MachineFact(pointer, nullptr);
  return fault.is_number() ? static_cast<HRESULT>(fault.get<int64_t>()) : S_OK;
}

struct InprocClass {
  const CLSID* clsid;
  DWORD contexts;  // the CLSCTX_ values a caller may ask the class in
  winsim::detail::InprocFactory create;
};

// Later areas add their in-process classes here. The shell windows are Explorer's local server
// on Windows; here their object lives in the caller and reads the machine's Explorer.
const InprocClass kInprocClasses[] = {
    {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &winsim::detail::CreateWbemLocator},
    {&CLSID_ShellWindows, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, &winsim::detail::CreateShellWindows},
    {&CLSID_TaskScheduler, CLSCTX_INPROC_SERVER, &winsim::detail::CreateTaskService},
    {&CLSID_ShellLink, CLSCTX_INPROC_SERVER, &winsim::detail::CreateShellLink},
};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // The configured fault is checked first, so a failing call leaves the apartment count unchanged.
  if (HRESULT fault = FaultOf("/faults/co_initialize"); FAILED(fault)) return fault;
  bool sta = (coInit & COINIT_APARTMENTTHREADED) != 0;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.sta = sta;
    a.count = 1;
    return S_OK;
  }
  // A request for the other mode fails and is not counted, so it must not be matched by
  // CoUninitialize. A repeat in the same mode returns S_FALSE and does count: two successful calls
  // need two closing ones.
  if (a.sta != sta) return RPC_E_CHANGED_MODE;
  ++a.count;
  return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // Surplus calls are ignored, as the unsigned count would otherwise wrap round to a huge value.
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  bool expected = false;
  // The atomic exchange lets exactly one of several racing threads succeed; the others get
  // RPC_E_TOO_LATE.
  return g_securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  if (!proxy) return E_INVALIDARG;
  return FaultOf("/faults/proxy_blanket");
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The output is already null by now, so the checks from here on leave no stale pointer behind.
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsContext & CLSCTX_ALL)) return E_INVALIDARG;
  for (const auto& c : kInprocClasses) {
    if (*c.clsid != clsid) continue;
    // A class found in the table in the wrong context fails at once and does not fall through to
    // the local servers.
    if (!(clsContext & c.contexts)) return REGDB_E_CLASSNOTREG;
    return c.create(iid, object);
  }
  if (clsid == CLSID_Registrar) {
    if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return winsim::detail::CreateRegistrar(iid, object);
  }
  // Reached only for classes that no in-process entry claimed.
  if (clsContext & CLSCTX_LOCAL_SERVER) return winsim::detail::CreateLocalServerInstance(clsid, clsContext, iid, object);
  return REGDB_E_CLASSNOTREG;
}

// Zero bytes still give a distinct block, so null always means failure.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  // The text takes 38 characters with its braces and dashes, plus the NUL. The caller frees the
  // copy with CoTaskMemFree.
  wchar_t buf[40];
  std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", clsid.Data1, clsid.Data2,
                clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4],
                clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof buf));
  if (!*text) return E_OUTOFMEMORY;
  std::wcscpy(*text, buf);
  return S_OK;
}

// A BSTR's block: the byte length, then the text and a NUL.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Two 32-bit words precede the text, though only the second is used. The pair keeps the text
  // eight bytes into the block, and SysFreeString steps back over the same two words.
  void* block = std::malloc(sizeof(uint32_t) * 2 + (size_t(length) + 1) * sizeof(OLECHAR));
  if (!block) return nullptr;
  auto* header = static_cast<uint32_t*>(block);
  // The length is in bytes and leaves out the NUL. Three characters of four bytes each store 12,
  // which SysStringLen divides back to 3. Because of it, a text may contain NULs.
  header[1] = static_cast<uint32_t>(length * sizeof(OLECHAR));
  BSTR s = reinterpret_cast<BSTR>(header + 2);
  // Without a source text the string is zero-filled for the caller to write into.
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
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Releases what the variant owns, a string or an interface reference, and leaves it empty, so
// clearing twice is harmless. It must have been initialized, since the type tag decides what is
// freed.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) v->punkVal->Release();
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  // Clearing the destination first would destroy the source when both are the same variant.
  if (dest == src) return S_OK;
  VariantClear(dest);
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Copied by stored length, so embedded NULs survive. If memory runs out, the destination stays
    // empty.
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  *dest = copy;
  return S_OK;
}

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) : hr_(hr), info_(info) {
  if (info_ && addRef) info_->AddRef();
}

_com_error::_com_error(const _com_error& other) : hr_(other.hr_), info_(other.info_) {
  if (info_) info_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, as both errors may share one
    // object whose last reference would otherwise go.
    if (other.info_) other.info_->AddRef();
    if (info_) info_->Release();
    hr_ = other.hr_;
    info_ = other.info_;
    // The cached text belongs to the old code and is built again on demand.
    message_.clear();
  }
  return *this;
}

_com_error::~_com_error() {
  if (info_) info_->Release();
}

const wchar_t* _com_error::ErrorMessage() const {
  if (message_.empty()) {
    // Win32 failures are looked up by their low 16 bits: 0x80070005 becomes 5, "Access is denied."
    // Other codes are looked up whole, as the task scheduler entries in the table are.
    DWORD code = HRESULT_FACILITY(hr_) == FACILITY_WIN32 ? HRESULT_CODE(hr_) : static_cast<DWORD>(hr_);
    wchar_t buf[512];
    // Inserts are ignored because there are no arguments to fill them; code 193 keeps its literal
    // %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             512, nullptr);
    if (n) {
      message_.assign(buf, n);
      while (!message_.empty() && (message_.back() == L'\n' || message_.back() == L'\r')) message_.pop_back();
    } else {
      std::swprintf(buf, 512, L"Unknown error 0x%0lX", static_cast<unsigned long>(static_cast<DWORD>(hr_)));
      message_ = buf;
    }
  }
  return message_.c_str();
}

std::wstring _com_error::Description() const {
  if (!info_) return L"";
  BSTR text = nullptr;
  if (FAILED(info_->GetDescription(&text)) || !text) return L"";
  std::wstring out(text, SysStringLen(text));
  SysFreeString(text);
  return out;
}

// The caller receives its own reference and must release it.
IErrorInfo* _com_error::ErrorInfo() const {
  if (info_) info_->AddRef();
  return info_;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID) {
  IErrorInfo* info = nullptr;
  // Fetching empties the thread's slot, so this error information is not attached to a later
  // failure as well.
  if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  throw _com_error(hr, info);
}

namespace {

// The slot holds one reference to its object while it is not null.
thread_local IErrorInfo* t_errorInfo = nullptr;

class TextErrorInfo : public winsim::detail::ComObject<IErrorInfo> {
 public:
  explicit TextErrorInfo(std::wstring text) : text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
    if (!description) return E_POINTER;
    *description = SysAllocStringLen(text_.data(), static_cast<UINT>(text_.size()));
    return *description ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IErrorInfo; }

 private:
  std::wstring text_;
};

}  // namespace

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  // Adding before releasing keeps the object alive when the same one is set again. A null argument
  // just empties the slot.
  if (info) info->AddRef();
  if (t_errorInfo) t_errorInfo->Release();
  t_errorInfo = info;
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = t_errorInfo;
  // The slot's reference moves to the caller without a count change, so a second call finds
  // nothing and returns S_FALSE.
  t_errorInfo = nullptr;
  return *info ? S_OK : S_FALSE;
}

namespace winsim::detail {

// Leaves the message text of a code in the thread's slot and returns the code, so a method can
// fail and describe the failure in one statement.
HRESULT FailWithErrorInfo(HRESULT hr) {
  _com_error e(hr);
  IErrorInfo* info = new TextErrorInfo(e.ErrorMessage());
  SetErrorInfo(0, info);
  // The slot took its own reference above, so only the creator's is dropped here.
  info->Release();
  return hr;
}

}  // namespace winsim::detail
