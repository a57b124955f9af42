// The table of installer handles: small numbers, per process, remembered with the thread
// that opened them (MsiCloseAllHandles closes only the calling thread's).
#include "msi_internal.h"

#include <map>
#include <thread>

namespace winsim::msi {

namespace {

struct Entry {
  std::shared_ptr<Object> object;
  std::thread::id owner;
};

struct Table {
  std::map<MSIHANDLE, Entry> entries;
  MSIHANDLE next = 1;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

std::recursive_mutex& AreaLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

MSIHANDLE InsertHandle(std::shared_ptr<Object> object) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  Table& t = TheTable();
  while (t.next == 0 || t.entries.count(t.next)) ++t.next;
  MSIHANDLE handle = t.next++;
  t.entries[handle] = Entry{std::move(object), std::this_thread::get_id()};
  return handle;
}

std::shared_ptr<Object> LookupHandle(MSIHANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto& entries = TheTable().entries;
  auto it = entries.find(handle);
  return it == entries.end() ? nullptr : it->second.object;
}

bool RemoveHandle(MSIHANDLE handle) {
  std::shared_ptr<Object> last;  // released after the table entry is gone
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto& entries = TheTable().entries;
  auto it = entries.find(handle);
  if (it == entries.end()) return false;
  last = std::move(it->second.object);
  entries.erase(it);
  return true;
}

UINT RemoveHandlesOfThisThread() {
  std::vector<std::shared_ptr<Object>> released;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto& entries = TheTable().entries;
  const auto self = std::this_thread::get_id();
  UINT count = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.owner == self) {
      released.push_back(std::move(it->second.object));
      it = entries.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

}  // namespace winsim::msi

UINT WINAPI MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0) return ERROR_SUCCESS;
  return winsim::msi::RemoveHandle(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

UINT WINAPI MsiCloseAllHandles() { return winsim::msi::RemoveHandlesOfThisThread(); }
