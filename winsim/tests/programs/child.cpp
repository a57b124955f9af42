// A small program of ours for the process tests, run inside the machine as child.exe.
//   child.exe cmdline <file>          writes its GetCommandLineW to file
//   child.exe env <name> <file>       writes a variable of its Windows environment to file
//   child.exe return <code>           returns code from wmain
//   child.exe exitprocess <code>      calls ExitProcess
//   child.exe crash                   dies of an access violation
//   child.exe sleep <ms>
//   child.exe mutex <name> <file>     owns a new named mutex, writes file, then sleeps
//   child.exe setevent <name>         opens a named event and sets it
//   child.exe spawn <command line>    starts a process, waits, returns its code
//   child.exe hold <file> <ms> [share [ready]]
//                                     keeps file open for reading for ms, sharing what share says
//                                     (none by default), and writes ready once it holds it
//   child.exe stream <file> <ms> <ready>
//                                     appends to file through a stream of the machine, keeps it
//                                     open for ms and writes ready once it holds it
//   child.exe inherit <file> sa|set|no <0|1> <pid file> <command line> [until]
//                                     opens file for reading with share mode 0, inheritable through
//                                     its security attributes, SetHandleInformation or not at all,
//                                     starts the command line (where %h is the handle's value and %p
//                                     its own pid) with
//                                     or without inherited handles, writes the child's pid, closes
//                                     its handle and ends (once the file until exists, when given)
//   child.exe readhandle <value> <out> <until>
//                                     reads the file of an inherited handle into out, then waits
//                                     (a minute at most) until the file until exists
//   child.exe comserver <clsid>       serves a class whose method "Where" tells which loop ran it;
//                                     shows a message box, then pumps until its last client leaves
//   child.exe singleserver <clsid> <ms>
//                                     a server of one instance per machine: ends with 18 when
//                                     another one runs, else publishes the class after ms and
//                                     pumps until its last client leaves
//   child.exe typeserver <clsid> described|undescribed
//                                     serves the same class, whose type information (built with
//                                     CreateDispTypeInfo) describes "Where" and "Add", or cannot
//                                     be loaded; pumps until its last client leaves or its
//                                     method "Quit" is called
//   child.exe libraries <file>        writes which of libmsi and libcurl are in the process at its
//                                     start, after a call of libmsi, then after one of libcurl
//   child.exe absentlibrary           calls a function of a library the host lacks
#include "internal/lazy_library.h"
#include "winsim/entry.h"
#include "winsim/filesystem.h"
#include "winsim/machine.h"
#include "winsim/oleauto.h"
#include "winsim/sciter_host.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <curl/curl.h>
#include <libmsi.h>

#include <csignal>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_inBox{false};
DWORD g_mainThread = 0;
ITypeInfo* g_methods = nullptr;  // the interface's type information; none: it cannot be loaded

// The interface the type information describes, as a server declares its methods.
ITypeInfo* DescribeMethods() {
  static PARAMDATA addParams[] = {{const_cast<OLECHAR*>(L"left"), VT_I4}, {const_cast<OLECHAR*>(L"right"), VT_I4}};
  static METHODDATA methods[] = {
      {const_cast<OLECHAR*>(L"Where"), nullptr, 1, 7, CC_STDCALL, 0, DISPATCH_METHOD, VT_BSTR},
      {const_cast<OLECHAR*>(L"Add"), addParams, 2, 8, CC_STDCALL, 2, DISPATCH_METHOD, VT_I4},
  };
  static INTERFACEDATA data = {methods, 2};
  ITypeInfo* cls = nullptr;
  ITypeInfo* methodsInfo = nullptr;
  HREFTYPE reference = 0;
  if (SUCCEEDED(CreateDispTypeInfo(&data, 0, &cls))) {
    if (SUCCEEDED(cls->GetRefTypeOfImplType(0, &reference))) cls->GetRefTypeInfo(reference, &methodsInfo);
    cls->Release();
  }
  return methodsInfo;
}

// Its references lock the server process; the last one going ends the main loop.
struct WhereObject : IDispatch {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return CoAddRefServerProcess(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = CoReleaseServerProcess();
    if (left == 0) PostThreadMessageW(g_mainThread, WM_QUIT, 0, 0);
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = g_methods ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    *info = nullptr;
    if (!g_methods) return TYPE_E_CANTLOADLIBRARY;
    if (index != 0) return DISP_E_BADINDEX;
    g_methods->AddRef();
    *info = g_methods;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const std::wstring name = names[0];
    *ids = name == L"Where" ? 1 : name == L"Quit" ? 3 : DISPID_UNKNOWN;
    return *ids != DISPID_UNKNOWN ? S_OK : DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id == 3) {
      // Quits as an application told to close does: the loop ends and the class is revoked
      // while the reply is still on its way.
      PostQuitMessage(0);
      result->vt = VT_I4;
      result->lVal = 1;
      return S_OK;
    }
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    std::wstring where = GetCurrentThreadId() != g_mainThread ? L"other thread" : g_inBox ? L"box" : L"loop";
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocString(where.c_str());
    return S_OK;
  }
};

struct WhereFactory : IClassFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** object) override {
    static WhereObject one;
    return one.QueryInterface(iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

DWORD Number(const wchar_t* text) { return static_cast<DWORD>(std::wcstoull(text, nullptr, 0)); }

bool StartProcess(std::wstring line, BOOL inheritHandles, PROCESS_INFORMATION* pi) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  *pi = {};
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &si, pi);
}

void WriteText(const wchar_t* windowsPath, const std::wstring& text) {
  std::ofstream(winsim::HostPath(windowsPath).value_or("/dev/null"), std::ios::binary) << winsim::ToUtf8(text);
}

}  // namespace

// The names of those libraries that the process has mapped.
std::wstring MappedOf(std::initializer_list<const char*> names) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::wstring out;
  for (const char* name : names)
    if (text.find(std::string("/") + name) != std::string::npos) out += (out.empty() ? L"" : L" ") + winsim::FromUtf8(name);
  return out;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring what = argv[1];
  if (what == L"libraries" && argc > 2) {
    auto mapped = [] {
      return MappedOf({"libmsi.so.0", "libcurl.so.4", "libcairo.so.2", "libpango-1.0.so.0", "librsvg-2.so.2"});
    };
    std::wstring seen = L"start: " + mapped() + L"\n";
    LibmsiRecord* record = libmsi_record_new(1);
    seen += L"msi: " + mapped() + L"\n";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    seen += L"curl: " + mapped() + L"\n";
    // A page laid out: the kit's drawing and picture libraries come with its fonts.
    winsim::sciter::ContentHeight(winsim::sciter::LoadDocument("<p>text</p>", L"app://base/"), 200);
    seen += L"page: " + mapped() + L"\n";
    curl_global_cleanup();
    g_object_unref(record);
    WriteText(argv[2], seen);
    return 0;
  }
  if (what == L"absentlibrary") {
    static winsim::detail::LazyLibrary absent("libwinsim-absent.so.0");
    absent.Function("winsim_absent");
    return 0;
  }
  if (what == L"cmdline" && argc > 2) {
    WriteText(argv[2], GetCommandLineW());
    return 0;
  }
  if (what == L"env" && argc > 3) {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
    WriteText(argv[3], n ? std::wstring(value, n) : L"<unset>");
    return 0;
  }
  if (what == L"return" && argc > 2) return static_cast<int>(Number(argv[2]));
  if (what == L"exitprocess" && argc > 2) ExitProcess(Number(argv[2]));
  if (what == L"crash") {
    // Ends as an access violation ends a process, whatever handler a runtime put in the way.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
  }
  if (what == L"registryatexit") {
    // A thread still reading and writing the registry while main returns and the exit runs the
    // program's destructors.
    std::thread([] {
      for (unsigned i = 0;; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, (L"Software\\AtExit\\" + std::to_wstring(i % 64)).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
          RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
          RegCloseKey(key);
        }
      }
    }).detach();
    Sleep(30);
    return 0;
  }
  if (what == L"sleep" && argc > 2) {
    Sleep(Number(argv[2]));
    return 0;
  }
  if (what == L"comserver" && argc > 2) {
    CLSID clsid;
    if (FAILED(CLSIDFromString(argv[2], &clsid))) return 2;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    g_mainThread = GetCurrentThreadId();
    static WhereFactory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                     &cookie)) ||
        FAILED(CoResumeClassObjects()))
      return 3;
    g_inBox = true;
    MessageBoxW(nullptr, L"serving", L"COM server", MB_OK);
    g_inBox = false;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoRevokeClassObject(cookie);
    return 0;
  }
  if (what == L"singleserver" && argc > 3) {
    CLSID clsid;
    if (FAILED(CLSIDFromString(argv[2], &clsid))) return 2;
    HANDLE once = CreateMutexW(nullptr, TRUE, (std::wstring(L"Global\\single-") + argv[2]).c_str());
    if (!once || GetLastError() == ERROR_ALREADY_EXISTS) return 18;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Sleep(Number(argv[3]));
    static WhereFactory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) return 3;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoRevokeClassObject(cookie);
    return 0;
  }
  if (what == L"typeserver" && argc > 3) {
    CLSID clsid;
    if (FAILED(CLSIDFromString(argv[2], &clsid))) return 2;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    g_mainThread = GetCurrentThreadId();
    if (std::wstring(argv[3]) == L"described" && !(g_methods = DescribeMethods())) return 4;
    static WhereFactory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) return 3;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoRevokeClassObject(cookie);
    return 0;
  }
  if (what == L"mutex" && argc > 3) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, argv[2]);
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    WriteText(argv[3], L"owned");
    Sleep(INFINITE);
  }
  if (what == L"setevent" && argc > 2) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!event) return 3;
    return SetEvent(event) ? 0 : 4;
  }
  if (what == L"hold" && argc > 3) {
    DWORD share = argc > 4 ? Number(argv[4]) : 0;
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    if (argc > 5) WriteText(argv[5], L"held");
    Sleep(Number(argv[3]));
    CloseHandle(file);
    return 0;
  }
  if (what == L"stream" && argc > 4) {
    winsim::filesystem::ofstream out(winsim::filesystem::path(argv[2]), std::ios::app);
    if (!out) return 3;
    out << "streamed" << std::flush;
    WriteText(argv[4], L"held");
    Sleep(Number(argv[3]));
    return 0;
  }
  if (what == L"inherit" && argc > 6) {
    const std::wstring how = argv[3];
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, how == L"sa" ? &sa : nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    if (how == L"set" && !SetHandleInformation(file, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return 4;
    DWORD flags = 0;
    if (!GetHandleInformation(file, &flags) || (flags & HANDLE_FLAG_INHERIT) != (how == L"no" ? 0u : 1u)) return 5;
    std::wstring line = argv[6];
    const size_t at = line.find(L"%h");
    if (at != std::wstring::npos) line.replace(at, 2, std::to_wstring(reinterpret_cast<uintptr_t>(file)));
    const size_t self = line.find(L"%p");
    if (self != std::wstring::npos) line.replace(self, 2, std::to_wstring(GetCurrentProcessId()));
    PROCESS_INFORMATION pi;
    if (!StartProcess(line, Number(argv[4]) != 0, &pi)) return 6;
    WriteText(argv[5], std::to_wstring(pi.dwProcessId));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(file);
    for (int i = 0; argc > 7 && i < 3000 && GetFileAttributesW(argv[7]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
    return 0;
  }
  if (what == L"readhandle" && argc > 4) {
    HANDLE file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Number(argv[2])));
    char buffer[256];
    DWORD got = 0;
    const bool read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    WriteText(argv[3], read ? winsim::FromUtf8(std::string(buffer, got)) : L"<no handle>");
    for (int i = 0; i < 3000 && GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
    return 0;
  }
  if (what == L"load" && argc > 4) {
    // Loads a library, says so and stays with it loaded: load <library> <ready file> <ms>.
    if (!LoadLibraryW(argv[2])) return static_cast<int>(GetLastError());
    WriteText(argv[3], L"loaded");
    Sleep(Number(argv[4]));
    return 0;
  }
  if (what == L"spawn" && argc > 2) {
    PROCESS_INFORMATION pi;
    if (!StartProcess(argv[2], FALSE, &pi)) return static_cast<int>(GetLastError());
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
  }
  return 2;
}

WINSIM_WMAIN_ENTRY(64)
