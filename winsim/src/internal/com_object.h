// Reference counting for winsim's own COM objects, and the table of in-process classes.
#pragma once

#include "winsim/com.h"

#include <atomic>

namespace winsim::detail {

// One object implementing Interface (which derives from IUnknown) with its own reference count.
template <class Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == InterfaceId()) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual const IID& InterfaceId() const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// Makes a new object of an in-process class, with one reference, answering iid.
typedef HRESULT (*InprocFactory)(REFIID iid, void** object);

// wmi
HRESULT CreateWbemLocator(REFIID iid, void** object);
// shell
HRESULT CreateShellWindows(REFIID iid, void** object);
HRESULT CreateShellLink(REFIID iid, void** object);
// taskschd
HRESULT CreateTaskService(REFIID iid, void** object);

// Sets the thread's error information to the system text of hr and returns hr.
HRESULT FailWithErrorInfo(HRESULT hr);

}  // namespace winsim::detail
