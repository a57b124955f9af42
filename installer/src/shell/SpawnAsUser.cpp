/*
 * Has the desktop shell start a program in place of this process. FindDesktopShellView finds the
 * desktop's view, GetDesktopFolderViewAutomation asks it for the automation object of its
 * background, and ShellExecuteThroughDesktop goes on from there to the shell's application object
 * and calls its ShellExecute. Execute wraps that road for callers: it logs the request and turns
 * standard exceptions into false. Ref and Variant release what the earlier steps obtained when a
 * later one throws.
 */
#include "SpawnAsUser.h"

#include "ComInitializer.h"
#include "Log.h"

#include <exception>

namespace {

// Holds one reference and releases it.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Gives up the held reference before handing out the slot, since a COM call overwrites the
  // pointer without releasing it. The new pointer arrives with its reference already counted.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// FAILED is true for negative codes alone, so success codes other than S_OK, such as S_FALSE,
// pass. Callers therefore still test the returned pointer or compare with S_OK.
void Check(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  // Delegating to the default constructor completes the object before the allocation: when
  // bad_alloc is thrown, the destructor still runs and finds a null BSTR, which VariantClear
  // accepts.
  explicit Variant(const std::wstring& text) : Variant() {
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    if (!v_.bstrVal) throw std::bad_alloc();
  }
  explicit Variant(LONG value) : Variant() {
    v_.vt = VT_I4;
    v_.lVal = value;
  }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT& get() { return v_; }

 private:
  VARIANT v_;
};

}  // namespace

bool FindDesktopShellView(IShellView** view) {
  Ref<IShellWindows> windows;
  Check(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.OutVoid()));
  Variant location(static_cast<LONG>(0));
  Variant root;
  LONG hwnd = 0;
  Ref<IDispatch> dispatch;
  // The call can succeed and still leave dispatch null; that is the plain false answer, while a
  // failing code is thrown.
  Check(windows->FindWindowSW(&location.get(), &root.get(), SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, dispatch.Out()));
  if (!dispatch.Get()) return false;
  Ref<IServiceProvider> provider;
  if (FAILED(dispatch->QueryInterface(IID_IServiceProvider, provider.OutVoid())) || !provider.Get()) return false;
  Ref<IShellBrowser> browser;
  Check(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.OutVoid()));
  Ref<IShellView> active;
  Check(browser->QueryActiveShellView(active.Out()));
  Check(active->QueryInterface(IID_IShellView, reinterpret_cast<void**>(view)));
  return true;
}

bool GetDesktopFolderViewAutomation(IShellFolderViewDual** view) {
  Ref<IShellView> shellView;
  if (!FindDesktopShellView(shellView.Out()) || !shellView.Get()) return false;
  Ref<IDispatch> background;
  Check(shellView->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.OutVoid()));
  HRESULT hr = background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(view));
  Check(hr);
  return hr == S_OK;
}

bool ShellExecuteThroughDesktop(const std::wstring& program, const std::wstring& arguments,
                                const std::wstring& folder, const std::wstring& verb) {
  // The thread's apartment for the call: left again when this call entered it; a thread already
  // in the multi-threaded apartment is used as it is.
  WinCommon::ComInitializer apartment(COINIT_APARTMENTTHREADED);
  // Declared after the apartment and so destroyed before it: interface pointers must be released
  // while COM is still entered on this thread.
  Ref<IShellFolderViewDual> folderView;
  if (!GetDesktopFolderViewAutomation(folderView.Out()) || !folderView.Get()) return false;
  Ref<IDispatch> application;
  Check(folderView->get_Application(application.Out()));
  Ref<IShellDispatch2> shell;
  Check(application->QueryInterface(IID_IShellDispatch2, shell.OutVoid()));
  if (!shell.Get()) _com_issue_error(E_NOINTERFACE);

  BSTR file = SysAllocStringLen(program.c_str(), static_cast<UINT>(program.size()));
  if (!file) throw std::bad_alloc();
  Variant args(arguments), dir(folder), operation(verb), show(static_cast<LONG>(1));
  HRESULT hr = shell->ShellExecute(file, args.get(), dir.get(), operation.get(), show.get());
  SysFreeString(file);
  shell.Reset();
  application.Reset();
  folderView.Reset();
  Check(hr);
  return hr == S_OK;
}

bool Execute(const std::wstring& program, const std::wstring& commandLine) {
  // A failure to write the log must not keep the program from being started.
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Executing unelevated " << program << L" command_line = "
                                           << commandLine;
  } catch (...) {
  }
  try {
    return ShellExecuteThroughDesktop(program, commandLine, L"", L"");
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
    return false;
  }
}
