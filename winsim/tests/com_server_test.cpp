// COM between processes: a class published by a server process, calls dispatched by the
// server's modal loop, references of clients that die, callers of another user, activation of
// a registered local server, the registrar and type-library records.
#include "process_support.h"
#include "winsim/security.h"
#include "winsim/ui_automation.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kClassText[] = L"{5A2E7C10-3B4D-4E8F-9A61-2C7D8E9F0A1B}";

CLSID ClassId() {
  CLSID c;
  CLSIDFromString(kClassText, &c);
  return c;
}

// The object of the running server, once it has published its class.
IDispatch* Connect(DWORD context = CLSCTX_LOCAL_SERVER) {
  for (int i = 0; i < 200; ++i) {
    IDispatch* object = nullptr;
    if (SUCCEEDED(CoCreateInstance(ClassId(), nullptr, context, IID_IDispatch, reinterpret_cast<void**>(&object))))
      return object;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

std::wstring Where(IDispatch* object, HRESULT* hr) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Where")};
  DISPID id = DISPID_UNKNOWN;
  *hr = object->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id);
  if (FAILED(*hr)) return L"";
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  *hr = object->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
  std::wstring text = result.vt == VT_BSTR ? std::wstring(result.bstrVal, SysStringLen(result.bstrVal)) : L"";
  VariantClear(&result);
  return text;
}

void AnswerBox(DWORD pid) {
  for (int i = 0; i < 100; ++i) {
    try {
      auto reply = winsim::ui::Request(static_cast<int>(pid), {{"cmd", "answer"}, {"kind", "messagebox"}, {"value", 1}});
      if (reply.value("ok", false)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the server's box could not be answered";
}

// The HRESULT of CoCreateInstance in a process of another host user.
HRESULT CreateAsOtherUser() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return E_FAIL;
  pid_t child = fork();
  if (child == 0) {
    HRESULT hr = E_FAIL;
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      IDispatch* object = nullptr;
      hr = CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    }
    (void)!write(pipeFds[1], &hr, sizeof hr);
    _exit(0);
  }
  close(pipeFds[1]);
  HRESULT hr = E_FAIL;
  (void)!read(pipeFds[0], &hr, sizeof hr);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return hr;
}

// A client that creates the object and dies without releasing it.
void ClientThatDies() {
  pid_t child = fork();
  if (child == 0) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IDispatch* object = nullptr;
    CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    _exit(object ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST(ComServer, CallsRunInsideTheServersModalLoopAndClientsHoldTheServer) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);

  IDispatch* object = Connect();
  ASSERT_NE(object, nullptr);
  HRESULT hr = E_FAIL;
  // The server's thread sits in its message box: the call runs there, on that thread.
  EXPECT_EQ(Where(object, &hr), L"box");
  EXPECT_EQ(hr, S_OK);

  // Another host user is not admitted without an access list that names it.
  EXPECT_EQ(CreateAsOtherUser(), E_ACCESSDENIED);

  // A client that dies gives its reference back; the server still has this one.
  ClientThatDies();
  AnswerBox(server.pi.dwProcessId);
  EXPECT_EQ(Where(object, &hr), L"loop");
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));

  // The last client leaving ends the server.
  object->Release();
  ASSERT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(server.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CoUninitialize();
}

TEST(ComServer, ActivationStartsTheRegisteredServerWithEmbedding) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IDispatch* object = nullptr;
  EXPECT_EQ(CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);

  // The registered command gets " -Embedding" after it; the child takes it as an extra word.
  IRegistrar* registrar = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                             reinterpret_cast<void**>(&registrar)),
            S_OK);
  registrar->AddReplacement(L"CLASS", kClassText);
  const wchar_t* script =
      L"HKCR { NoRemove CLSID { ForceRemove %CLASS% = s 'Where Class' { "
      L"LocalServer32 = s 'C:\\Tools\\child.exe comserver %CLASS%' } } }";
  ASSERT_EQ(registrar->StringRegister(script), S_OK);

  std::thread answer([] {
    for (int i = 0; i < 100; ++i) {
      for (int pid : winsim::ui::Processes()) {
        try {
          auto reply = winsim::ui::Request(pid, {{"cmd", "answer"}, {"kind", "messagebox"}, {"value", 1}});
          if (reply.value("ok", false)) return;
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_EQ(CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
            S_OK);
  HRESULT hr = E_FAIL;
  EXPECT_FALSE(Where(object, &hr).empty());
  EXPECT_EQ(hr, S_OK);
  answer.join();
  object->Release();

  ASSERT_EQ(registrar->StringUnregister(script), S_OK);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClassText).c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  registrar->Release();
  CoUninitialize();
}

TEST(ComServer, RegistrarScriptsAndTheirFaults) {
  FreshMachine m;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IRegistrar* r = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar, reinterpret_cast<void**>(&r)),
            S_OK);
  r->AddReplacement(L"MODULE_RAW", L"C:\\App\\it's.exe");
  ASSERT_EQ(r->StringRegister(L"HKLM { NoRemove Software { ForceRemove Test = s 'top' { "
                              L"val Count = d '7' val Path = s '%MODULE_RAW%' val Pct = s '100%%' Sub } } }"),
            S_OK);
  DWORD count = 0, size = sizeof count;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Test", L"Count", RRF_RT_REG_DWORD, nullptr, &count, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
  wchar_t text[128];
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Test", L"Path", RRF_RT_REG_SZ, nullptr, text, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, L"C:\\App\\it's.exe");
  size = sizeof text;
  RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Test", L"Pct", RRF_RT_REG_SZ, nullptr, text, &size);
  EXPECT_STREQ(text, L"100%");
  // An unknown replacement or an unbalanced script changes nothing and fails.
  EXPECT_TRUE(FAILED(r->StringRegister(L"HKLM { NoRemove Software { Other = s '%NOPE%' } }")));
  EXPECT_TRUE(FAILED(r->StringRegister(L"HKLM { NoRemove Software { Other ")));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  r->Release();
  CoUninitialize();
}

TEST(ComServer, AccessDescriptorFromSddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:(A;;0xb;;;WD)S:(ML;;NX;;;LW)",
                                                                   SDDL_REVISION_1, &sd, &size));
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  const BYTE* b = static_cast<const BYTE*>(sd);
  WORD control = static_cast<WORD>(b[2] | (b[3] << 8));
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT);
  // Owner, group, system list, access list; the access list's one ace grants Everyone 0xB.
  uint32_t dacl = b[16] | (b[17] << 8) | (b[18] << 16) | (uint32_t(b[19]) << 24);
  EXPECT_EQ(b[dacl + 4], 1);          // one ace
  EXPECT_EQ(b[dacl + 8], 0);          // allowed
  EXPECT_EQ(b[dacl + 12], 0xB);       // mask
  EXPECT_EQ(b[dacl + 8 + 8 + 7], 1);  // S-1-1-0: authority 1
  LocalFree(sd);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(X;;1;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;1;;;nobody)", SDDL_REVISION_1, &sd, nullptr));
}
