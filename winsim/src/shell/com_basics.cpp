// The COM basics of the shell's automation: strings, variants, apartments and errors.
#include "winsim/com_basics.h"

#include "winsim/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// Comparing raw bytes works because a GUID's members fill its 16 bytes without padding.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A BSTR is preceded by its length in bytes, as on Windows.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // The block holds the length prefix, the characters and one terminator. The returned pointer is
  // to the characters, so the block must be freed with SysFreeString and not with free.
  auto* block = static_cast<char*>(std::malloc(sizeof(DWORD) + (length + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  // The prefix leaves out the terminator: three characters store 3 * sizeof(OLECHAR).
  DWORD bytes = static_cast<DWORD>(length * sizeof(OLECHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  BSTR s = reinterpret_cast<BSTR>(block + sizeof(DWORD));
  // Without text the caller gets a zeroed string of the requested length to fill in.
  if (text) std::wmemcpy(s, text, length);
  else std::wmemset(s, L'\0', length);
  s[length] = L'\0';
  return s;
}

// Copies up to the first NUL; text with NULs inside needs SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  // Steps back over the prefix to the address that malloc returned.
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(DWORD));
}

// Reads the stored length instead of searching for a NUL, so NULs inside the text are counted. A
// null BSTR counts as empty.
UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  DWORD bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof(DWORD), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

// Overwrites without freeing, so a variant that already owns a string must go through
// VariantClear.
void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // The string has to be freed before VariantInit wipes its pointer. A second clear then finds
  // VT_EMPTY and frees nothing.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

namespace {

// Each thread has its own count of open initialisations and the model chosen by the first.
struct Apartment {
  int count = 0;
  DWORD model = 0;
};
thread_local Apartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    // A refused change of model does not raise the count, so it must not be paired with
    // CoUninitialize.
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    // S_FALSE means already initialised, but the count went up and this call needs its own
    // CoUninitialize.
    return S_FALSE;
  }
  t_apartment.count = 1;
  t_apartment.model = model;
  return S_OK;
}

void CoUninitialize() {
  // Surplus calls are ignored. At zero the old model no longer matters, as the next initialisation
  // replaces it.
  if (t_apartment.count > 0) --t_apartment.count;
}

namespace winsim::detail {
bool InApartment() { return t_apartment.count > 0; }
HRESULT CreateShellObject(REFCLSID clsid, REFIID riid, LPVOID* object);
}  // namespace winsim::detail

// The output is set to null before the other checks, so a failed check leaves no stale pointer.
// The thread must have called CoInitializeEx first.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!winsim::detail::InApartment()) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return E_INVALIDARG;
  return winsim::detail::CreateShellObject(clsid, riid, object);
}

// A request for zero bytes still allocates one, so null means failure alone.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  // The text takes 38 characters: 32 digits, four hyphens and two braces. With the terminator that
  // is 39 of the 40.
  wchar_t buf[40];
  std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", clsid.Data1, clsid.Data2,
                clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4],
                clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof buf));
  if (!*text) return E_OUTOFMEMORY;
  std::wcscpy(*text, buf);
  return S_OK;
}

// With addRef false the object takes over the caller's reference; the destructor releases it in
// both cases.
_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) : hr_(hr), info_(info) {
  if (info_ && addRef) info_->AddRef();
}

_com_error::_com_error(const _com_error& other) : hr_(other.hr_), info_(other.info_) {
  if (info_) info_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) {
  if (this != &other) {
    // The new reference is taken before the old one is released, in case both errors share one
    // info object.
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
    // A wrapped Win32 error is looked up by its plain code: 0x80070005 becomes 5. Other values are
    // looked up whole.
    DWORD code = HRESULT_FACILITY(hr_) == FACILITY_WIN32 ? HRESULT_CODE(hr_) : static_cast<DWORD>(hr_);
    wchar_t buf[512];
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
  // The pointer is into the cached string, so it lasts until this error is assigned to or
  // destroyed.
  return message_.c_str();
}

std::wstring _com_error::Description() const {
  if (!info_) return L"";
  BSTR text = nullptr;
  if (FAILED(info_->GetDescription(&text)) || !text) return L"";
  std::wstring out(text, SysStringLen(text));
  // GetDescription hands over ownership of the string, so it is freed once copied.
  SysFreeString(text);
  return out;
}

IErrorInfo* _com_error::ErrorInfo() const {
  // The caller gets a reference of its own to release.
  if (info_) info_->AddRef();
  return info_;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID) { throw _com_error(hr); }
