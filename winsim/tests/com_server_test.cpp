// COM between processes: a class published by a server process, calls dispatched by the
// server's modal loop, references of clients that die, callers of another user, activation of
// a registered local server, the registrar and type-library records.
#include "com/local_server.h"
#include "process_support.h"
#include "winsim/security.h"
#include "winsim/ui_automation.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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
      prctl(PR_SET_DUMPABLE, 1);  // as a program started as that user: its /proc entries its own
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

// The server processes of the machine that run a command line with this text.
std::vector<DWORD> ServersRunning(const wchar_t* mode) {
  std::vector<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::string cmdline;
    std::ifstream in("/proc/" + std::to_string(e.th32ProcessID) + "/cmdline");
    std::getline(in, cmdline, '\xff');
    if (cmdline.find(winsim::ToUtf8(mode)) != std::string::npos) pids.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}

// Two clients that ask for a class at the same moment, while its server starts: the second waits
// for the server the first one launched and is served by it, as the service control manager
// serves it on Windows, instead of launching a second server of a one-instance program, which
// ends at once.
TEST(ComServer, ClientsAskingAtOnceAreServedByTheOneServerTheFirstLaunched) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IRegistrar* registrar = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                             reinterpret_cast<void**>(&registrar)),
            S_OK);
  registrar->AddReplacement(L"CLASS", kClassText);
  ASSERT_EQ(registrar->StringRegister(L"HKCR { NoRemove CLSID { ForceRemove %CLASS% = s 'Single' { "
                                      L"LocalServer32 = s 'C:\\Tools\\child.exe singleserver %CLASS% 1000' } } }"),
            S_OK);
  registrar->Release();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::wstring where[2];
    std::atomic<int> asked{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
      clients.emplace_back([&, i] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IDispatch* object = nullptr;
        results[i] = CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(&object));
        if (object) {
          HRESULT hr = E_FAIL;
          where[i] = Where(object, &hr);
        }
        // Each holds its object until both have asked, as a client whose request runs does.
        ++asked;
        for (int k = 0; k < 600 && asked < 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (object) object->Release();
        CoUninitialize();
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_FALSE(where[0].empty());
    EXPECT_FALSE(where[1].empty());
    const std::vector<DWORD> servers = ServersRunning(L"singleserver");
    EXPECT_EQ(servers.size(), 1u);
    for (DWORD pid : servers) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      TerminateProcess(h, 0);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
  }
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

namespace {

// A raw connection to the class's endpoint, through its folder whatever the root's length.
int RawConnect() {
  const std::string path = winsim::detail::ClassEndpointPath(ClassId());
  const std::string folder = path.substr(0, path.rfind('/'));
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string through = path.size() < sizeof(sockaddr_un{}.sun_path)
                                  ? path
                                  : "/proc/self/fd/" + std::to_string(dir) + path.substr(path.rfind('/'));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", through.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(dir);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

// Sends one line and reads the answer's first line ("" when the connection ended first).
std::string Exchange(int fd, const std::string& line) {
  (void)!send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
  std::string answer;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  return answer;
}

int ThreadsOf(DWORD pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace

// An admitted caller's request of any shape gets an error answer: the server goes on serving.
TEST(ComServer, MalformedRequestsAreAnsweredWithAnError) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);
  IDispatch* object = Connect();
  ASSERT_NE(object, nullptr);

  const int fd = RawConnect();
  ASSERT_GE(fd, 0);
  const std::string invalid = "{\"hr\":" + std::to_string(E_INVALIDARG) + "}";
  EXPECT_EQ(Exchange(fd, "[1]"), invalid);
  EXPECT_EQ(Exchange(fd, "not json"), invalid);
  EXPECT_EQ(Exchange(fd, "{\"op\":7}"), invalid);
  EXPECT_EQ(Exchange(fd, "{\"op\":\"create\",\"iid\":\"{00020400-0000-0000-C000-000000000046}\"}"), "{\"hr\":0}");
  for (const char* request :
       {"{\"op\":\"invoke\",\"dispid\":1,\"flags\":1,\"args\":[[1]]}", "{\"op\":\"invoke\",\"dispid\":1,\"args\":7}",
        "{\"op\":\"invoke\",\"dispid\":1,\"args\":[{\"vt\":8,\"v\":1}]}", "{\"op\":\"invoke\",\"dispid\":\"x\"}",
        "{\"op\":\"ids\",\"names\":[1]}"})
    EXPECT_EQ(Exchange(fd, request), invalid) << request;
  std::string deep = "{\"op\":\"invoke\",\"dispid\":1,\"args\":" + std::string(400000, '[') +
                     std::string(400000, ']') + "}";
  EXPECT_EQ(Exchange(fd, deep), invalid) << "nested 400 000 levels";
  EXPECT_EQ(Exchange(fd, std::string(1000, '[') + std::string(1000, ']')), invalid);
  close(fd);

  HRESULT hr = E_FAIL;
  EXPECT_EQ(Where(object, &hr), L"box");
  EXPECT_EQ(hr, S_OK);
  AnswerBox(server.pi.dwProcessId);
  object->Release();
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  CoUninitialize();
}

// Callers that are refused cost the server no thread, and a server out of descriptors for a
// while still serves once they are free again.
TEST(ComServer, AFloodOfCallersNeitherFillsNorEndsTheServer) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);
  IDispatch* object = Connect();
  ASSERT_NE(object, nullptr);
  const DWORD pid = server.pi.dwProcessId;

  // Another host user holds 2 000 connections open without a word.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t flooder = fork();
  if (flooder == 0) {
    close(release[1]);
    rlimit many{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &many);
    int opened = 0;
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries stay its own
      for (int i = 0; i < 2000; ++i) opened += RawConnect() >= 0;
    }
    (void)!write(ready[1], &opened, sizeof opened);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(release[0]);
  int opened = 0;
  ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_GT(opened, 100);
  EXPECT_LT(ThreadsOf(pid), 40) << "threads of the server";
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Where(object, &hr), L"box");
  EXPECT_EQ(hr, S_OK);
  close(release[1]);
  waitpid(flooder, nullptr, 0);

  // The server may hold few descriptors: callers of its own user take them all for a while.
  rlimit few{64, 64};
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = RawConnect();
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : held) close(fd);
  IDispatch* later = Connect();
  ASSERT_NE(later, nullptr) << "the class is served again";
  EXPECT_EQ(Where(later, &hr), L"box");
  later->Release();

  AnswerBox(pid);
  object->Release();
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  CoUninitialize();
}

// The class's access list is read from the registry at each connection: a damaged one (its
// offsets past its end, however large) refuses the caller and leaves the server serving.
TEST(ComServer, ADamagedAccessListRefusesTheCallerAndTheServerGoesOn) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);
  IDispatch* first = Connect();
  ASSERT_NE(first, nullptr);

  const wchar_t* appId = L"{7D1B6E42-0C9A-4F3B-8E25-A1B2C3D4E5F6}";
  HKEY cls = nullptr, app = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClassText).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &cls, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(cls, L"AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(appId),
                           static_cast<DWORD>((wcslen(appId) + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\AppID\\") + appId).c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &app, nullptr),
            ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:(A;;0xb;;;WD)", SDDL_REVISION_1, &sd, &size));
  const std::vector<BYTE> good(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
  LocalFree(sd);
  auto withDacl = [&](uint32_t offset) {
    std::vector<BYTE> v = good;
    std::memcpy(v.data() + 16, &offset, 4);
    return v;
  };
  std::vector<BYTE> longAce = good;
  const uint32_t dacl = good[16] | (good[17] << 8) | (good[18] << 16) | (uint32_t(good[19]) << 24);
  longAce[dacl + 8 + 2] = 0xFF;  // the ace's size runs past the end
  const struct {
    const char* name;
    std::vector<BYTE> value;
    HRESULT expected;
  } rows[] = {
      {"whole", good, S_OK},
      {"access list past the end", withDacl(static_cast<uint32_t>(good.size())), E_ACCESSDENIED},
      {"offset that wraps", withDacl(0xFFFFFFFCu), E_ACCESSDENIED},
      {"ace past the end", longAce, E_ACCESSDENIED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(RegSetValueExW(app, L"AccessPermission", 0, REG_BINARY, row.value.data(), static_cast<DWORD>(row.value.size())),
              ERROR_SUCCESS);
    IDispatch* object = nullptr;
    EXPECT_EQ(CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
              row.expected);
    if (object) object->Release();
  }
  RegDeleteValueW(app, L"AccessPermission");
  RegCloseKey(app);
  RegCloseKey(cls);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Where(first, &hr), L"box");
  EXPECT_EQ(hr, S_OK);
  AnswerBox(server.pi.dwProcessId);
  first->Release();
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  CoUninitialize();
}

// Callers of the server's own user that connect and say nothing hold no reference: they cannot
// keep the class from the next client, and the server ends their connections after a while. A
// client that holds an object keeps it however long it is silent.
TEST(ComServer, SilentConnectionsOfTheUserNeitherKeepTheClassNorStay) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);
  IDispatch* holder = Connect();
  ASSERT_NE(holder, nullptr);

  std::vector<int> silent;
  for (int i = 0; i < 70; ++i) {
    const int fd = RawConnect();
    if (fd >= 0) silent.push_back(fd);
  }
  ASSERT_EQ(silent.size(), 70u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  IDispatch* next = nullptr;
  EXPECT_EQ(CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&next)),
            S_OK)
      << "the next client is served while 70 silent connections are open";
  HRESULT hr = E_FAIL;
  if (next) {
    EXPECT_EQ(Where(next, &hr), L"box");
    next->Release();
  }

  // Every silent connection is ended by the server within its time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t ended = 0;
  for (int fd : silent) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
      char c;
      const ssize_t n = recv(fd, &c, 1, 0);
      if (n == 0) {
        ++ended;
        break;
      }
      if (n < 0) break;
    }
    close(fd);
  }
  EXPECT_EQ(ended, silent.size());
  EXPECT_EQ(Where(holder, &hr), L"box") << "a silent client that holds an object keeps it";
  EXPECT_EQ(hr, S_OK);

  AnswerBox(server.pi.dwProcessId);
  holder->Release();
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  CoUninitialize();
}

// The endpoints' folder must be the machine owner's own: a server does not publish in one that
// another user made, and a client does not trust a server of another user at a class's name.
TEST(ComServer, AnEndpointOfAnotherUserIsNeitherTakenNorTrusted) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::string path = winsim::detail::ClassEndpointPath(ClassId());
  const std::string folder = path.substr(0, path.rfind('/'));

  std::filesystem::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kClassText);
  ASSERT_TRUE(server.ok);
  ASSERT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(server.pi.hProcess, &code);
  EXPECT_EQ(code, 3u) << "the server refuses to publish there";
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);

  // A socket of another user at the class's name answers everything with success.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t impostor = fork();
  if (impostor == 0) {
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d%s", dir, path.substr(path.rfind('/')).c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(addr.sun_path);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && chmod(addr.sun_path, 0666) == 0;
    // The peer's credentials are the listener's at listen(): another user's.
    const bool other = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
    char ok = bound && other && listen(fd, 8) == 0;
    (void)!write(ready[1], &ok, 1);
    for (int i = 0; i < 8; ++i) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) break;
      for (int k = 0; k < 4; ++k) Exchange(c, "{\"hr\":0,\"ids\":[1],\"result\":{\"vt\":8,\"v\":\"impostor\"}}");
      close(c);
    }
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_TRUE(ok);
  IDispatch* object = nullptr;
  EXPECT_EQ(CoCreateInstance(ClassId(), nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  CoUninitialize();
}
