#include "MachineIdentifiers.h"

#include <winsim/windows.h>

#include <boost/regex.hpp>

#include <vector>

WmiConnection::WmiConnection() : apartment_(COINIT_APARTMENTTHREADED) {
  // Only the first attempt in the process takes effect; later ones fail harmlessly.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  securityAttempted_ = true;

  IWbemLocator* locator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&locator));
  if (FAILED(hr) || !locator) return;
  BSTR ns = SysAllocString(L"ROOT\\CIMV2");
  hr = ns ? locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_) : E_OUTOFMEMORY;
  SysFreeString(ns);
  locator->Release();
  if (FAILED(hr) || !services_) return;
  hr = CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  usable_ = SUCCEEDED(hr);
}

WmiConnection::~WmiConnection() {
  if (services_) services_->Release();
}

IWbemServices* WmiConnection::GetServices() const {
  if (services_) services_->AddRef();
  return services_;
}

namespace {

// A COM string of narrow text in the thread's ANSI code page.
BSTR AnsiBstr(const std::string& text) {
  if (text.empty()) return SysAllocStringLen(nullptr, 0);
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::vector<wchar_t> wide(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

struct Released {
  IUnknown* object;
  ~Released() {
    if (object) object->Release();
  }
};

std::wstring QueryText(const char* className, const wchar_t* property) {
  WmiConnection connection;
  if (!connection.IsUsable()) return std::wstring();
  VARIANT value = WmiQueryProperty(connection.GetServices(), std::string("SELECT * FROM ") + className, property);
  std::wstring text;
  bool isText = value.vt == VT_BSTR && value.bstrVal;
  if (isText) text.assign(value.bstrVal, SysStringLen(value.bstrVal));
  VariantClear(&value);
  return text;
}

bool WholeMatch(const std::wstring& text, const wchar_t* pattern) {
  return boost::regex_match(text, boost::wregex(pattern, boost::regex::perl | boost::regex::icase));
}

}  // namespace

VARIANT WmiQueryProperty(IWbemServices* services, const std::string& query, const std::wstring& property) {
  Released servicesRef{services};
  VARIANT result;
  VariantInit(&result);
  if (!services) return result;
  BSTR queryText = AnsiBstr(query);
  BSTR language = AnsiBstr("WQL");
  if (!queryText || !language) {
    SysFreeString(queryText);
    SysFreeString(language);
    _com_issue_error(E_OUTOFMEMORY);
  }
  IEnumWbemClassObject* enumerator = nullptr;
  HRESULT hr = services->ExecQuery(language, queryText, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   &enumerator);
  SysFreeString(queryText);
  SysFreeString(language);
  if (FAILED(hr) || !enumerator) return result;
  Released enumeratorRef{enumerator};
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
  if (returned == 0 || !object) return result;
  Released objectRef{object};
  VARIANT value;
  VariantInit(&value);
  object->Get(property.c_str(), 0, &value, nullptr, nullptr);
  hr = VariantCopy(&result, &value);
  VariantClear(&value);
  if (FAILED(hr)) _com_issue_error(hr);
  return result;
}

std::wstring GetBaseBoardSerialNumber() {
  std::wstring serial = QueryText("Win32_BaseBoard", L"SerialNumber");
  if (!WholeMatch(serial, L"\\S+") || WholeMatch(serial, L"none")) return std::wstring();
  return serial;
}

std::wstring GetBaseBoardProduct() { return QueryText("Win32_BaseBoard", L"Product"); }

std::wstring GetComputerSystemProductUuid() {
  std::wstring uuid = QueryText("Win32_ComputerSystemProduct", L"UUID");
  if (!WholeMatch(uuid, L"([0-9A-F]{8})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{12})")) return std::wstring();
  return uuid;
}
