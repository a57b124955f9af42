// Apartments per thread, process security, in-process classes, BSTR and VARIANT, GUID texts.
#include "fresh_machine.h"
#include "winsim/shell_automation.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <thread>

using winsim::testing::FreshMachine;

// Apartment state belongs to a thread, so each sequence runs on a new std::thread that starts with
// none. Joining the first before the second starts keeps the two from overlapping.
TEST(Com, ApartmentStatusesPerThread) {
  FreshMachine m;
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE is a success that also has to be balanced, while RPC_E_CHANGED_MODE adds nothing.
    // Three calls therefore need two CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Balanced: the thread may choose again.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  }).join();
}

TEST(Com, InitializeFaultAndSecurityOncePerProcess) {
  {
    // The status passes through uint32_t first because E_OUTOFMEMORY is a negative HRESULT:
    // widened directly, the JSON would hold a negative number instead of 0x8007000E. The inner
    // scope ends this machine before the next one is built.
    FreshMachine m(nlohmann::json{{"faults", {{"co_initialize", static_cast<int64_t>(static_cast<uint32_t>(E_OUTOFMEMORY))}}}});
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_OUTOFMEMORY);
  }
  FreshMachine m;
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            S_OK);
  // Security is set once: the second call is refused although the apartment is still open.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), RPC_E_TOO_LATE);
  CoUninitialize();
}

TEST(Com, CreateInstanceNeedsAnApartmentAndAKnownClass) {
  FreshMachine m;
  // A non-null start value lets the check below show that a failed creation clears the out
  // pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  // The locator is found only in-process, so asking for a local server reads as an unregistered
  // class, while a context of 0 is a bad argument.
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_LOCAL_SERVER, IID_IWbemLocator, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, 0, IID_IWbemLocator, &object), E_INVALIDARG);
  // Callers ask for the shell windows as Explorer's local server; the object still lives here.
  ASSERT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, &object), S_OK);
  // Release returns the references left, so 0 shows that creation handed over exactly one.
  EXPECT_EQ(static_cast<IShellWindows*>(object)->Release(), 0u);
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices, &object),
            E_NOINTERFACE);
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object), S_OK);
  auto* locator = static_cast<IWbemLocator*>(object);
  EXPECT_EQ(CoSetProxyBlanket(nullptr, 10, 0, nullptr, 3, 3, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(CoSetProxyBlanket(locator, 10, 0, nullptr, 3, 3, nullptr, 0), S_OK);
  EXPECT_EQ(locator->Release(), 0u);
  CoUninitialize();
}

TEST(Com, BstrAndVariantCopies) {
  // The explicit length keeps the embedded null: SysStringLen gives 3, where a scan for a
  // terminator would stop at 1.
  BSTR s = SysAllocStringLen(L"a\0b", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);

  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = s;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  // The copy has its own buffer, so both variants must be cleared.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(std::wstring(b.bstrVal, SysStringLen(b.bstrVal)), std::wstring(L"a\0b", 3));
  // The variant took over s, so this clear frees it and no SysFreeString follows.
  VariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(std::wstring(b.bstrVal, 1), L"a");  // the copy outlives the original
  VariantClear(&b);
  EXPECT_THROW(_com_issue_error(E_FAIL), _com_error);
}

TEST(Com, ClassTextsInTaskMemory) {
  // Leading zeros in every field show the padding: 0x0012 prints as 0012, and the first two of the
  // eight bytes, 00 and 0A, form the group 000A.
  const CLSID id = {0x0000ABCD, 0x0012, 0xEF01, {0x00, 0x0A, 0xB0, 0x01, 0x02, 0x03, 0x04, 0xFF}};
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(id, &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"{0000ABCD-0012-EF01-000A-B001020304FF}");
  CoTaskMemFree(text);
  EXPECT_EQ(StringFromCLSID(id, nullptr), E_INVALIDARG);
}
