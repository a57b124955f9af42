// The process's handle table and the wait machinery that kernel objects plug into.
#pragma once

#include "winsim/handles.h"

#include <memory>

namespace winsim::detail {

struct KernelObject {
  virtual ~KernelObject() = default;
  // Waitable objects: take the signal if it is there (a mutex becomes owned, an
  // auto-reset event resets). *abandoned is set for a mutex whose owner died.
  virtual bool IsWaitable() const { return false; }
  virtual bool TryAcquire(bool* abandoned) {
    (void)abandoned;
    return false;
  }
  // Gives back what TryAcquire took (used by wait-all when another object is not ready).
  virtual void Undo() {}
  // Objects whose state another process can change are watched while waiting: through a host
  // descriptor that turns readable when the state may have changed (*fd; -1 once the state is
  // final), or, when WatchFd says false, by looking again every few milliseconds.
  virtual bool ChangesOutsideProcess() const { return false; }
  virtual bool WatchFd(int* fd) {
    (void)fd;
    return false;
  }
  // The host file descriptor behind a file, pipe or console handle (-1: none); a child started
  // with STARTF_USESTDHANDLES gets it as its standard stream.
  virtual int HostFd() const { return -1; }
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// Enters an object under a given value (a handle a parent handed down); false when the value is
// taken or no handle value of this table.
bool InsertHandleAt(HANDLE handle, std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; the object lives on while other handles or holders keep it.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// Pseudo handles (GetCurrentProcess, GetCurrentThread) resolve through this hook.
using PseudoHandleResolver = std::shared_ptr<KernelObject> (*)(HANDLE);
void SetPseudoHandleResolver(PseudoHandleResolver resolver);

// Wakes every waiter so that it looks at its objects again; called after a state change.
void NotifyKernelChange();

}  // namespace winsim::detail
