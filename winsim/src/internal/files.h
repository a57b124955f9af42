// Helpers of the file area: who holds a file, Windows attributes kept beside host files,
// and the conversions between host facts and Windows ones.
#pragma once

#include "winsim/base.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace winsim::detail {

// What the machine's processes hold, taken from /proc in one pass. Files of this process
// opened through CreateFileW are left out: their share modes decide for them.
class FileUsage {
 public:
  static FileUsage Scan();

  // ERROR_SUCCESS, ERROR_SHARING_VIOLATION (held open) or ERROR_ACCESS_DENIED (a running image).
  // forWrite: opening to write or replace content, where Windows reports a running image as
  // a sharing violation.
  DWORD FileBusy(const struct stat& st, const std::string& hostPath, bool forWrite = false) const;
  bool HeldOpen(const struct stat& st, const std::string& hostPath) const;
  bool RunningImage(const struct stat& st, const std::string& hostPath) const;
  // A folder that is a process's current directory, or holds (at any depth) an open or running file.
  bool FolderBusy(const std::string& hostPath) const;

 private:
  std::set<std::pair<dev_t, ino_t>> openIds_, imageIds_;
  std::set<std::string> openPaths_, imagePaths_, cwds_;
};

// The share rules between CreateFileW handles of this process: the status a new open (or a
// delete/rename, as DELETE access) would meet.
DWORD ShareCheck(const struct stat& st, DWORD access, DWORD share);
// The descriptors of this process that belong to CreateFileW handles.
std::set<int> OwnHandleDescriptors();

// Windows attributes of a host file: READONLY from the write bits, HIDDEN/SYSTEM/ARCHIVE
// (and the rest Windows keeps) from a user xattr or the machine's side store.
DWORD AttributesOf(const std::string& hostPath, const struct stat& st, bool isLink);
// Sets the attributes; false with errno on failure.
bool StoreAttributes(const std::string& hostPath, DWORD attributes);
// Forgets the stored attributes of a file about to be deleted.
void DropAttributes(const struct stat& st);
bool IsReadOnly(const struct stat& st);

// Host times and Windows FILETIME (100 ns since 1601).
FILETIME ToFileTime(const struct timespec& ts);
struct timespec FromFileTime(const FILETIME& ft);
// Creation time where the host keeps one, else the last change.
struct timespec BirthTime(const std::string& hostPath, const struct stat& st);
struct timespec BirthTimeOfFd(int fd, const struct stat& st);

// A Windows path resolved for a file call: its full Windows form and its host path.
struct ResolvedPath {
  std::wstring windows;
  std::string host;
};
// Fails (with the Windows status set as last error) for a null, empty or unmapped path.
std::optional<ResolvedPath> Resolve(const wchar_t* path);
// The status for a missing file: ERROR_FILE_NOT_FOUND when its folder exists, else ERROR_PATH_NOT_FOUND.
DWORD MissingStatus(const std::string& hostPath);
std::string HostParent(const std::string& hostPath);

// The pending operations that the next start of Windows carries out, in order: the source
// and the target ("" to delete), as Windows keeps them ("\??\" prefixes, "!" for replace).
DWORD AppendPendingRename(const std::wstring& source, const std::wstring& target, bool replace);

// Buffer rules of the path functions: copies text and returns its length, or returns the
// size needed with the terminator when the buffer is short.
DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size);

}  // namespace winsim::detail
