// WQL over the machine: DMI classes from machine.json, processes from the running machine.
#include "fresh_machine.h"
#include "process_support.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <vector>

using winsim::testing::FreshMachine;

namespace {

// One apartment and one ROOT\CIMV2 connection for a test.
class Wmi {
 public:
  Wmi() {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IWbemLocator* locator = nullptr;
    connect_ = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
    if (FAILED(connect_)) return;
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    connect_ = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
    SysFreeString(ns);
    locator->Release();
  }
  ~Wmi() {
    if (services_) services_->Release();
    CoUninitialize();
  }
  HRESULT Connected() const { return connect_; }

  // The named property of every object of the query, as variants the caller clears.
  HRESULT Query(const wchar_t* wql, const wchar_t* property, std::vector<VARIANT>& values) {
    BSTR language = SysAllocString(L"WQL");
    BSTR text = SysAllocString(wql);
    IEnumWbemClassObject* e = nullptr;
    HRESULT hr = services_->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
    SysFreeString(language);
    SysFreeString(text);
    if (FAILED(hr)) return hr;
    IWbemClassObject* object = nullptr;
    ULONG got = 0;
    while (e->Next(WBEM_INFINITE, 1, &object, &got) == WBEM_S_NO_ERROR && got == 1) {
      VARIANT v;
      VariantInit(&v);
      hr = object->Get(property, 0, &v, nullptr, nullptr);
      object->Release();
      if (FAILED(hr)) break;
      values.push_back(v);
    }
    e->Release();
    return hr;
  }

 private:
  HRESULT connect_ = E_FAIL;
  IWbemServices* services_ = nullptr;
};

std::wstring Text(const VARIANT& v) { return v.vt == VT_BSTR ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"<not text>"; }

void Clear(std::vector<VARIANT>& values) {
  for (auto& v : values) VariantClear(&v);
  values.clear();
}

}  // namespace

TEST(Wmi, BoardAndProductComeFromTheMachine) {
  FreshMachine m(nlohmann::json{{"dmi", {{"board_serial", nullptr}, {"system_uuid", "4c4c4544-0000-1111-2222-333344445555"}}}});
  Wmi wmi;
  ASSERT_EQ(wmi.Connected(), S_OK);
  std::vector<VARIANT> values;
  ASSERT_EQ(wmi.Query(L"SELECT * FROM Win32_BaseBoard", L"Product", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Text(values[0]), L"WS-Z490");
  Clear(values);
  ASSERT_EQ(wmi.Query(L"SELECT * FROM Win32_BaseBoard", L"SerialNumber", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].vt, VT_NULL);
  Clear(values);
  ASSERT_EQ(wmi.Query(L"select UUID from win32_computersystemproduct", L"UUID", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Text(values[0]), L"4c4c4544-0000-1111-2222-333344445555");
  Clear(values);
  // A property left out of the selection is not on the object.
  EXPECT_EQ(wmi.Query(L"SELECT UUID FROM Win32_ComputerSystemProduct", L"Name", values), WBEM_E_NOT_FOUND);
}

TEST(Wmi, DeclaredClassesBadQueriesAndFaults) {
  {
    FreshMachine m(nlohmann::json{{"wmi", {{"Win32_BaseBoard", nlohmann::json::array()}}}});
    Wmi wmi;
    std::vector<VARIANT> values;
    EXPECT_EQ(wmi.Query(L"SELECT * FROM Win32_BaseBoard", L"Product", values), S_OK);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(wmi.Query(L"SELECT * FROM Win32_NoSuchClass", L"X", values), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(wmi.Query(L"SELECT FROM", L"X", values), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(wmi.Query(L"SELECT * FROM Win32_Process WHERE ProcessId = '1", L"X", values), WBEM_E_INVALID_QUERY);
  }
  {
    FreshMachine m(nlohmann::json{{"faults", {{"wmi", "unavailable"}}}});
    Wmi wmi;
    EXPECT_EQ(wmi.Connected(), REGDB_E_CLASSNOTREG);
  }
  {
    FreshMachine m(nlohmann::json{{"faults", {{"wmi", "access_denied"}}}});
    Wmi wmi;
    EXPECT_EQ(wmi.Connected(), WBEM_E_ACCESS_DENIED);
  }
}

TEST(Wmi, ProcessCommandLinesOfTheMachine) {
  FreshMachine m;
  winsim::testing::InstallChild(L"C:\\Program Files\\Tools\\child.exe");
  winsim::testing::Started child;
  const std::wstring line = L"\"C:\\Program Files\\Tools\\child.exe\"  sleep   20000";
  winsim::testing::Start(child, line);
  ASSERT_TRUE(child.ok);
  Wmi wmi;
  std::vector<VARIANT> values;
  std::wstring where = L"SELECT CommandLine FROM Win32_Process WHERE ProcessId = '" + std::to_wstring(child.pi.dwProcessId) + L"'";
  ASSERT_EQ(wmi.Query(where.c_str(), L"CommandLine", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Text(values[0]), line);  // exactly as the parent passed it
  Clear(values);
  ASSERT_EQ(wmi.Query(L"SELECT * FROM Win32_Process WHERE Name = 'CHILD.EXE'", L"ExecutablePath", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Text(values[0]), L"C:\\Program Files\\Tools\\child.exe");
  Clear(values);
  std::wstring self = L"SELECT CommandLine FROM Win32_Process WHERE ProcessId = " + std::to_wstring(GetCurrentProcessId());
  ASSERT_EQ(wmi.Query(self.c_str(), L"CommandLine", values), S_OK);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Text(values[0]), GetCommandLineW());
  Clear(values);
  TerminateProcess(child.pi.hProcess, 1);
  WaitForSingleObject(child.pi.hProcess, 5000);
}
