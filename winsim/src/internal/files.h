// Helpers of the file area: who holds a file, Windows attributes kept beside host files,
// and the conversions between host facts and Windows ones.
#pragma once

#include "winsim/base.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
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
  // openFilesOnly: only the descriptors (enough for HeldOpen); mapped images and current folders,
  // the costly part of the pass, are left out.
  static FileUsage Scan(bool openFilesOnly = false);
  // HeldOpen for one file, without gathering everything: descriptors are told apart by the path
  // they name, and only a file with other links needs each candidate's identity.
  static bool HeldOpenAnywhere(const struct stat& st, const std::string& hostPath);

  // ERROR_SUCCESS, ERROR_SHARING_VIOLATION (held open) or ERROR_ACCESS_DENIED (a running image).
  // forWrite: opening to write or replace content, where Windows reports a running image as
  // a sharing violation.
  DWORD FileBusy(const struct stat& st, const std::string& hostPath, bool forWrite = false) const;
  bool HeldOpen(const struct stat& st, const std::string& hostPath) const;
  bool RunningImage(const struct stat& st, const std::string& hostPath) const;
  // ERROR_SHARING_VIOLATION for a folder that is a process's current directory (its handle shares
  // no deleting), ERROR_ACCESS_DENIED for one that holds, at any depth, an open or running file
  // or another process's current directory, else ERROR_SUCCESS.
  DWORD FolderBusy(const std::string& hostPath) const;

 private:
  // Open descriptors by file and by path, each with its /proc fdinfo: a CreateFileW handle of
  // another process is known by its share locks there, and its share mode decides for it.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> openIds_;
  std::map<std::string, std::vector<std::string>> openPaths_;
  std::set<std::pair<dev_t, ino_t>> imageIds_;
  std::set<std::string> imagePaths_, cwds_;
};

// The share rules between CreateFileW handles: the status a new open (or a delete/rename, as
// DELETE access) would meet. With the file's host path, handles of other processes count too.
DWORD ShareCheck(const struct stat& st, DWORD access, DWORD share, const std::string& host = {});
// The descriptors of this process that belong to CreateFileW handles.
std::set<int> OwnHandleDescriptors();

// Windows attributes of a host file: READONLY from the write bits, HIDDEN/SYSTEM/ARCHIVE
// (and the rest Windows keeps) from a user xattr or the machine's side store.
DWORD AttributesOf(const std::string& hostPath, const struct stat& st, bool isLink);
// Sets the attributes; false with errno on failure.
bool StoreAttributes(const std::string& hostPath, DWORD attributes);
// MoveFileExW(existing, newFile, MOVEFILE_COPY_ALLOWED) for a file that this process made and
// showed to no other program (the installer's extracted files): moved onto a free name, it is
// not looked for in the descriptors of the machine's other processes.
BOOL MoveOwnFile(LPCWSTR existing, LPCWSTR newFile);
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
// Fails (with the Windows status set as last error) for a null, empty or unmapped path, and
// for a name Windows refuses (dots and blanks only, a device name such as CON or NUL.txt).
// A 32-bit process on 64-bit Windows sees SysWOW64 as System32 and reaches the real one as
// Sysnative, unless its thread turned the redirection off.
// limitLength: MAX_PATH holds (the file functions); the streams take longer host paths.
std::optional<ResolvedPath> Resolve(const wchar_t* path, bool limitLength = true);
// Whether this thread turned WOW64 file-system redirection off.
extern thread_local bool t_fsRedirectionOff;
// True when path ends with a separator, which names no file (ERROR_INVALID_NAME for files).
bool EndsWithSeparator(const wchar_t* path);
// Whether the last name of a Windows path is a device name (CON, NUL, COM1, "nul.txt"...); the
// device's name in upper case, else empty.
std::wstring DeviceName(const std::wstring& path);
// ERROR_ACCESS_DENIED for a path on a drive the machine may only read (the host's root, unless
// machine.json grants writing), or one whose folders (and last name, when throughLink: an open
// follows it) are links that lead out of every drive the machine may write; else ERROR_SUCCESS.
DWORD WriteCheck(const ResolvedPath& path, bool throughLink = false);
// The status for a missing file: ERROR_FILE_NOT_FOUND when its folder exists, else ERROR_PATH_NOT_FOUND.
DWORD MissingStatus(const std::string& hostPath);
std::string HostParent(const std::string& hostPath);

// The pending operations that the next start of Windows carries out, in order: the source
// and the target ("" to delete), as Windows keeps them ("\??\" prefixes, "!" for replace).
DWORD AppendPendingRename(const std::wstring& source, const std::wstring& target, bool replace);

// Buffer rules of the path functions: copies text and returns its length, or returns the
// size needed with the terminator when the buffer is short.
DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size);

// Removes everything inside a folder, each entry relative to the opened folder that holds it, so
// that a folder replaced by a link while the removal runs goes as a link and nothing outside is
// touched (as Windows removes a reparse point without following it). Counts what went; the
// first failure's status, ERROR_SUCCESS when all went or the name is no folder.
DWORD RemoveFolderContents(const wchar_t* folder, std::uintmax_t* removed);

// Enters the file handles that a parent handed to this process (its start information) in its table.
void AdoptInheritedFiles(const std::string& handed);

// The host descriptor behind a file handle of CreateFileW, -1 for anything else.
int FileDescriptorOf(HANDLE handle);

}  // namespace winsim::detail
