// Resource updates of a program file: collected in memory, written on commit.
#include "winsim/resources.h"

#include "internal/files.h"
#include "internal/host.h"
#include "internal/image_layout.h"
#include "resources/archive.h"
#include "winsim/errors.h"
#include "winsim/files.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace winsim::detail;

// One update in progress. The set is the full list of resources the commit hands to
// RewriteResources, not a list of changes, so whatever is absent from it at that point is not
// passed on.
struct Update {
  std::string hostPath;
  ResourceSet set;
};

// Guards the table and the handle counter; Apply also holds it while it changes a set.
std::mutex g_mutex;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::map<HANDLE, std::shared_ptr<Update>>& g_updates = *new std::map<HANDLE, std::shared_ptr<Update>>;
// Handles step by 4 and are not given out again: the first is 0x5EC0000, the next 0x5EC0004.
uintptr_t g_next = 0x5EC0000;

// Can the file be rewritten? Windows refuses a read-only file and one that runs or is held open.
DWORD WritableStatus(const std::string& hostPath) {
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) return errno == ENOENT ? MissingStatus(hostPath) : ErrnoToWin32(errno);
  if (S_ISDIR(st.st_mode) || IsReadOnly(st) || access(hostPath.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  if (DWORD s = ShareCheck(st, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, hostPath)) return s;
  return FileUsage::Scan().FileBusy(st, hostPath, true);
}

// Hands out a shared pointer, so the update outlives the lock even if EndUpdateResourceW takes it
// out of the table meanwhile.
std::shared_ptr<Update> UpdateOf(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_updates.find(handle);
  return it == g_updates.end() ? nullptr : it->second;
}

// Null data with size 0 deletes the resource, and deleting an absent one still succeeds. Non-null
// data with size 0 stores an empty resource, while null data with a size is refused.
BOOL Apply(HANDLE handle, std::optional<ResourceId> type, std::optional<ResourceId> name, WORD language,
           LPVOID data, DWORD size) {
  auto update = UpdateOf(handle);
  if (!update) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!type || !name || (!data && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ResourceKey key{*type, *name, language};
  // Taken only after UpdateOf has released it: the mutex is not recursive, so holding it across
  // that call would deadlock.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!data)
    update->set.erase(key);
  else
    update->set[key] = std::string(static_cast<const char*>(data), size);
  return TRUE;
}

}  // namespace

HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExistingResources) {
  auto path = Resolve(fileName);
  if (!path) return nullptr;
  if (DWORD status = WritableStatus(path->host)) {
    SetLastError(status);
    return nullptr;
  }
  std::string bytes;
  auto layout = ReadImageLayout(path->host, &bytes);
  if (!layout) {
    SetLastError(ErrnoToWin32(errno));
    return nullptr;
  }
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto update = std::make_shared<Update>();
  update->hostPath = path->host;
  // The set starts with the file's present resources unless the caller wants them dropped; then it
  // starts empty and the old archive is not even parsed. The archive is the range from imageEnd to
  // archiveEnd: with 1000 and 1200, 200 bytes from offset 1000.
  if (layout->hasArchive && !deleteExistingResources &&
      !ReadResourceArchive(bytes.substr(layout->imageEnd, layout->archiveEnd - layout->imageEnd), &update->set)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  HANDLE handle = reinterpret_cast<HANDLE>(g_next);
  g_next += 4;
  g_updates[handle] = update;
  return handle;
}

BOOL UpdateResourceW(HANDLE update, LPCWSTR type, LPCWSTR name, WORD language, LPVOID data, DWORD size) {
  return Apply(update, ResourceIdOf(type), ResourceIdOf(name), language, data, size);
}

BOOL UpdateResourceA(HANDLE update, LPCSTR type, LPCSTR name, WORD language, LPVOID data, DWORD size) {
  return Apply(update, ResourceIdOf(type), ResourceIdOf(name), language, data, size);
}

// The handle is used up before anything else happens, so after a discard or a failed write there
// is no retry: a second call gets ERROR_INVALID_HANDLE.
BOOL EndUpdateResourceW(HANDLE handle, BOOL discard) {
  std::shared_ptr<Update> update;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_updates.find(handle);
    if (it != g_updates.end()) {
      update = it->second;
      g_updates.erase(it);
    }
  }
  if (!update) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (discard) return TRUE;
  // Asked again although BeginUpdateResourceW did: the file may have become read-only, opened or
  // started since.
  DWORD status = WritableStatus(update->hostPath);
  if (status == ERROR_SUCCESS) status = RewriteResources(update->hostPath, update->set);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}
