// The shell's automation objects over the machine's Explorer process.
#include "winsim/shell_automation.h"

#include "internal/com_object.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <sstream>

// These ids differ in their last byte alone, so an added one needs a value not used here yet; Find
// compares whole GUIDs.
const CLSID CLSID_ShellWindows = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x01}};
const IID IID_IShellWindows = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x02}};
const IID IID_IServiceProvider = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x03}};
const GUID SID_STopLevelBrowser = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x04}};
const IID IID_IShellBrowser = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x05}};
const IID IID_IShellView = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x06}};
const IID IID_IShellFolderViewDual = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x07}};
const IID IID_IShellDispatch = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x08}};
const IID IID_IShellDispatch2 = {0x5B1C2C10, 0x7A34, 0x4E05, {0x9A, 0x61, 0x3E, 0x10, 0x00, 0x5E, 0x11, 0x09}};

namespace {

// Reference counting and QueryInterface over the interfaces an object lists.
template <class Primary>
class Object : public Primary {
 public:
  // Find returns a pointer already cast to the requested base, or null, so a refused request
  // leaves the caller's pointer null and takes no reference.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = Find(riid);
    if (!*object) return E_NOINTERFACE;
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object's own field is gone once delete has run.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Derived classes test their own interfaces first and fall back to this one for IUnknown. Each
  // match must be cast to its exact base before it becomes void*, since a later cast from void*
  // cannot adjust the address.
  virtual void* Find(REFIID riid) {
    if (riid == IID_IUnknown) return static_cast<IUnknown*>(this);
    return nullptr;
  }

 private:
  // A new object starts with one reference, held by its creator. Methods that create one either
  // pass that reference on or release it after QueryInterface.
  std::atomic<ULONG> refs_{1};
};

// Walks a snapshot of the processes and compares image names without regard to case. A snapshot
// that cannot be taken counts as Explorer not running.
bool ExplorerRuns() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  // The toolhelp calls expect the structure's size to be filled in before the first one.
  entry.dwSize = sizeof entry;
  bool found = false;
  // After a match the loop still fetches one more entry, but its body does not run again, so found
  // stays true.
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok && !found; ok = Process32NextW(snapshot, &entry))
    found = winsim::EqualsNoCase(entry.szExeFile, L"explorer.exe");
  CloseHandle(snapshot);
  return found;
}

// Both the writer and the reader of the log come through here, so even reading creates the folder.
// The result of mkdir is ignored because the folder normally exists already.
std::string LogFile() {
  std::string dir = winsim::MachineRoot() + "/.shell";
  mkdir(dir.c_str(), 0755);
  return dir + "/unelevated.log";
}

// Fields are tab-separated; tabs and line breaks inside them are escaped.
std::string Escape(const std::wstring& text) {
  std::string out;
  // Working on UTF-8 bytes is enough: the bytes of a multi-byte character are 0x80 or above and
  // cannot be mistaken for a tab or backslash.
  for (char c : winsim::ToUtf8(text)) {
    // The backslash is escaped too. Otherwise C:\temp would read back as "C:", a tab and "emp"; it
    // is stored as C:\\temp.
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Reverses Escape. The bytes are collected first and decoded at the end, so a multi-byte character
// is not split.
std::wstring Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      // Any other character after a backslash stands for itself, which is also how a doubled
      // backslash becomes one.
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += text[i];
    }
  }
  return winsim::FromUtf8(out);
}

// The order is process id, file, arguments, directory, verb, show. UnelevatedStarts reads the
// fields by position, so the two must change together.
void Record(const winsim::UnelevatedStart& s) {
  std::string line = std::to_string(s.processId) + "\t" + Escape(s.file) + "\t" + Escape(s.arguments) + "\t" +
                     Escape(s.directory) + "\t" + Escape(s.verb) + "\t" + std::to_string(s.show) + "\n";
  // If the log cannot be opened the record is dropped, and ShellExecute still reports the start as
  // successful.
  int fd = open(LogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The exclusive lock makes writers take turns; closing the descriptor gives it up.
  flock(fd, LOCK_EX);
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// An argument that is not a string, or is a null string, counts as empty. Taking the length from
// SysStringLen keeps NULs inside the text.
std::wstring TextOf(const VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal) return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
  return L"";
}

// The last object in the chain from ShellWindows: it starts the program and logs the start.
class ShellApplication : public Object<IShellDispatch2> {
 public:
  HRESULT STDMETHODCALLTYPE ShellExecute(BSTR file, VARIANT arguments, VARIANT dir, VARIANT operation,
                                         VARIANT show) override {
    if (!file || !*file) return E_INVALIDARG;
    winsim::UnelevatedStart start;
    start.file = file;
    start.arguments = TextOf(arguments);
    start.directory = TextOf(dir);
    start.verb = TextOf(operation);
    // Callers may pass the show command as a 32-bit or a 16-bit integer; any other variant type
    // falls back to SW_SHOWNORMAL.
    start.show = show.vt == VT_I4 ? show.lVal : show.vt == VT_I2 ? show.iVal : SW_SHOWNORMAL;
    // An empty verb means open. Other verbs are refused before anything is started.
    if (!start.verb.empty() && !winsim::EqualsNoCase(start.verb, L"open")) return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    // Looking the file up first reports a wrong path with the lookup's own error, before a process
    // is attempted.
    DWORD attrs = GetFileAttributesW(start.file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(GetLastError());
    // The quotes keep a path with spaces together: C:\My App\a.exe with /s becomes "C:\My
    // App\a.exe" /s.
    std::wstring line = L"\"" + start.file + L"\"";
    if (!start.arguments.empty()) line += L" " + start.arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(start.show);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. With no
    // directory given, null lets the new process inherit the current one.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        start.directory.empty() ? nullptr : start.directory.c_str(), &si, &pi))
      return HRESULT_FROM_WIN32(GetLastError());
    start.processId = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Reached only after a successful start, so failed attempts leave no record.
    Record(start);
    return S_OK;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IDispatch) return static_cast<IDispatch*>(this);
    if (riid == IID_IShellDispatch) return static_cast<IShellDispatch*>(this);
    if (riid == IID_IShellDispatch2) return static_cast<IShellDispatch2*>(this);
    return Object::Find(riid);
  }
};

class FolderView : public Object<IShellFolderViewDual> {
 public:
  // The new object's first reference goes to the caller, so there is no AddRef here. Each call
  // makes a separate application object.
  HRESULT STDMETHODCALLTYPE get_Application(IDispatch** application) override {
    if (!application) return E_POINTER;
    *application = new ShellApplication;
    return S_OK;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IDispatch) return static_cast<IDispatch*>(this);
    if (riid == IID_IShellFolderViewDual) return static_cast<IShellFolderViewDual*>(this);
    return Object::Find(riid);
  }
};

class DesktopView : public Object<IShellView> {
 public:
  HRESULT STDMETHODCALLTYPE GetItemObject(UINT item, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The background stands for the view itself rather than an item in it, and is the one request
    // served.
    if (item != SVGIO_BACKGROUND) return E_NOTIMPL;
    auto* view = new FolderView;
    HRESULT hr = view->QueryInterface(riid, object);
    // Drops the creator's reference. If the query succeeded, the caller now holds the sole
    // reference; if it failed, this deletes the view.
    view->Release();
    return hr;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IShellView) return static_cast<IShellView*>(this);
    return Object::Find(riid);
  }
};

class DesktopBrowser : public Object<IShellBrowser> {
 public:
  // As in get_Application, the caller receives the creator's reference and must release it.
  HRESULT STDMETHODCALLTYPE QueryActiveShellView(IShellView** view) override {
    if (!view) return E_POINTER;
    *view = new DesktopView;
    return S_OK;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IShellBrowser) return static_cast<IShellBrowser*>(this);
    return Object::Find(riid);
  }
};

// The desktop window's automation: a dispatch object that serves the top-level browser.
class DesktopWindow : public Object<IDispatch>, public IServiceProvider {
 public:
  // Both bases declare the IUnknown methods. These overrides route either one to the same counter,
  // so a reference taken through IServiceProvider can be released through IDispatch.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return Object<IDispatch>::QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object<IDispatch>::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object<IDispatch>::Release(); }
  HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Other services are refused with the output already set to null.
    if (service != SID_STopLevelBrowser) return E_NOINTERFACE;
    auto* browser = new DesktopBrowser;
    HRESULT hr = browser->QueryInterface(riid, object);
    browser->Release();
    return hr;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IDispatch) return static_cast<IDispatch*>(this);
    // This base lies at a different address from the IDispatch one, so the cast matters here.
    // IUnknown is served through the IDispatch base whichever interface is asked.
    if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    return Object<IDispatch>::Find(riid);
  }
};

// Where a caller enters the chain: FindWindowSW gives the desktop window, which leads to its
// browser, view, folder view and finally the application object.
class ShellWindows : public Object<IShellWindows> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    *count = 0;  // the desktop is not one of the collection's windows
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindWindowSW(VARIANT* location, VARIANT*, int windowClass, LONG* hwnd, int options,
                                         IDispatch** dispatch) override {
    if (!hwnd || !dispatch) return E_POINTER;
    *hwnd = 0;
    *dispatch = nullptr;
    // The desktop is recognised only by its window class together with a VT_I4 location of 0; a
    // VT_EMPTY location does not match.
    bool desktopAsked = windowClass == SWC_DESKTOP && location && location->vt == VT_I4 && location->lVal == 0;
    // S_FALSE is a success code, so a caller testing with SUCCEEDED must also look at the outputs,
    // which are zero and null here.
    if (!desktopAsked || !ExplorerRuns()) return S_FALSE;
    *hwnd = 0x10010;  // the desktop window
    // Without this flag the call succeeds with a window handle and a null dispatch pointer.
    if (options & SWFO_NEEDDISPATCH) *dispatch = static_cast<IDispatch*>(new DesktopWindow);
    return S_OK;
  }

 protected:
  void* Find(REFIID riid) override {
    if (riid == IID_IDispatch) return static_cast<IDispatch*>(this);
    if (riid == IID_IShellWindows) return static_cast<IShellWindows*>(this);
    return Object::Find(riid);
  }
};

}  // namespace

namespace winsim::detail {

// After the Release, the reference taken by QueryInterface is what keeps the object alive; for an
// unsupported riid the object is deleted here.
HRESULT CreateShellWindows(REFIID riid, void** object) {
  auto* windows = new ShellWindows;
  HRESULT hr = windows->QueryInterface(riid, object);
  windows->Release();
  return hr;
}

}  // namespace winsim::detail

// Returns the logged starts in file order, or an empty list when there is no log yet.
std::vector<winsim::UnelevatedStart> winsim::UnelevatedStarts() {
  std::vector<UnelevatedStart> out;
  std::ifstream in(LogFile());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    // Two tabs in a row still give an empty field, so absent arguments do not shift the rest. A
    // line with fewer than six fields is skipped.
    if (fields.size() < 6) continue;
    UnelevatedStart s;
    s.processId = static_cast<DWORD>(std::stoul(fields[0]));
    s.file = Unescape(fields[1]);
    s.arguments = Unescape(fields[2]);
    s.directory = Unescape(fields[3]);
    s.verb = Unescape(fields[4]);
    s.show = std::stoi(fields[5]);
    out.push_back(s);
  }
  return out;
}
