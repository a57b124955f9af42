// Drives, volumes, path names and the machine's well-known folders.
#include "internal/files.h"

#include "internal/host.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

using namespace winsim::detail;

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

DWORD Out(const std::wstring& text, wchar_t* buffer, DWORD size) {
  SetLastError(ERROR_SUCCESS);
  return CopyOut(text, buffer, size);
}

bool HostFolderReady(const winsim::DriveInfo& d) {
  struct stat st;
  return stat(d.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "C:", "C:\" or "C:/" names a drive's root; anything else does not.
std::optional<wchar_t> RootLetter(const wchar_t* root) {
  std::wstring r = root ? root : winsim::CurrentWindowsDirectory().substr(0, 3);
  if (r.size() < 2 || r.size() > 3 || r[1] != L':' || !iswalpha(r[0])) return std::nullopt;
  if (r.size() == 3 && r[2] != L'\\' && r[2] != L'/') return std::nullopt;
  return winsim::FoldCase(r[0]);
}

DWORD VolumeSerial(const winsim::DriveInfo& d) {
  for (const auto& drive : winsim::MachineFact("/drives", nlohmann::json::array())) {
    std::string letter = drive.value("letter", std::string());
    if (letter.empty() || winsim::FoldCase(static_cast<wchar_t>(letter[0])) != d.letter || !drive.contains("serial"))
      continue;
    const auto& s = drive["serial"];
    if (s.is_number_unsigned()) return s.get<DWORD>();
    if (s.is_string()) {
      std::string hex = s.get<std::string>();
      hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
      return static_cast<DWORD>(std::strtoul(hex.c_str(), nullptr, 16));
    }
  }
  // Stable for a machine and a drive, different between machines.
  return static_cast<DWORD>(std::hash<std::string>{}(winsim::MachineRoot() + ":" + static_cast<char>(d.letter)));
}

}  // namespace

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailable, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER totalFreeBytes) {
  std::wstring dir = directoryName ? directoryName : winsim::CurrentWindowsDirectory();
  auto full = winsim::FullWindowsPath(dir);
  if (!full) return Fail(ERROR_PATH_NOT_FOUND);
  auto drive = winsim::FindDrive((*full)[0]);
  if (!drive) return Fail(ERROR_PATH_NOT_FOUND);
  if (!HostFolderReady(*drive)) return Fail(ERROR_NOT_READY);
  auto host = winsim::HostPath(*full);
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0) return Fail(ERROR_PATH_NOT_FOUND);
  struct statvfs vfs;
  if (statvfs(host->c_str(), &vfs) != 0) return Fail(ErrnoToWin32(errno));
  unsigned long long total = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize;
  unsigned long long freeAll = static_cast<unsigned long long>(vfs.f_bfree) * vfs.f_frsize;
  unsigned long long avail = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  if (drive->totalBytes) total = *drive->totalBytes;
  if (drive->freeBytes) freeAll = avail = *drive->freeBytes;
  freeAll = std::min(freeAll, total);
  avail = std::min(avail, freeAll);
  if (freeBytesAvailable) freeBytesAvailable->QuadPart = avail;
  if (totalBytes) totalBytes->QuadPart = total;
  if (totalFreeBytes) totalFreeBytes->QuadPart = freeAll;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const auto& d : winsim::MachineDrives())
    if (d.letter >= L'A' && d.letter <= L'Z') mask |= 1u << (d.letter - L'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
  DWORD mask = GetLogicalDrives();
  std::wstring all;
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) {
      all += static_cast<wchar_t>(L'A' + i);
      all += L":\\";
      all += L'\0';
    }
  if (!buffer || bufferLength < all.size() + 1) return static_cast<DWORD>(all.size() + 1);
  std::copy(all.begin(), all.end(), buffer);
  buffer[all.size()] = L'\0';
  return static_cast<DWORD>(all.size());
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
  auto letter = RootLetter(rootPathName);
  if (!letter) return DRIVE_NO_ROOT_DIR;
  auto drive = winsim::FindDrive(*letter);
  return drive ? drive->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  if (rootPathName) {
    std::wstring r(rootPathName);
    if (r.empty() || (r.back() != L'\\' && r.back() != L'/')) return Fail(ERROR_INVALID_NAME);
  }
  auto letter = RootLetter(rootPathName);
  if (!letter) return Fail(ERROR_INVALID_NAME);
  auto drive = winsim::FindDrive(*letter);
  if (!drive) return Fail(ERROR_PATH_NOT_FOUND);
  if (!HostFolderReady(*drive)) return Fail(ERROR_NOT_READY);
  const std::wstring fs = L"NTFS";
  if (volumeName && volumeNameSize <= drive->label.size()) return Fail(ERROR_BAD_LENGTH);
  if (fileSystemName && fileSystemNameSize <= fs.size()) return Fail(ERROR_BAD_LENGTH);
  if (volumeName) CopyOut(drive->label, volumeName, volumeNameSize);
  if (fileSystemName) CopyOut(fs, fileSystemName, fileSystemNameSize);
  if (serialNumber) *serialNumber = VolumeSerial(*drive);
  if (maxComponentLength) *maxComponentLength = 255;
  if (fileSystemFlags)
    *fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                       FILE_SUPPORTS_REPARSE_POINTS;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  return Out(winsim::UserProfileDirectory() + L"\\AppData\\Local\\Temp\\", buffer, bufferLength);
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
  if (!pathName || !tempFileName) return Fail(ERROR_INVALID_PARAMETER);
  auto dir = Resolve(pathName);
  if (!dir) return 0;
  struct stat st;
  if (stat(dir->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  std::wstring base(pathName);
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  base += std::wstring(prefix ? prefix : L"").substr(0, 3);
  if (base.size() + 8 >= MAX_PATH) return Fail(ERROR_BUFFER_OVERFLOW);
  auto nameOf = [&](UINT n) {
    wchar_t hex[8];
    std::swprintf(hex, 8, L"%X", n & 0xFFFFu);
    return base + hex + L".tmp";
  };
  if (unique != 0) {
    unique &= 0xFFFFu;
    CopyOut(nameOf(unique), tempFileName, MAX_PATH);
    SetLastError(ERROR_SUCCESS);
    return unique;
  }
  UINT start = static_cast<UINT>(std::chrono::steady_clock::now().time_since_epoch().count()) & 0xFFFFu;
  for (UINT i = 0; i < 0xFFFFu; ++i) {
    UINT n = ((start + i) % 0xFFFFu) + 1;
    std::wstring name = nameOf(n);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      CopyOut(name, tempFileName, MAX_PATH);
      SetLastError(ERROR_SUCCESS);
      return n;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  return Fail(ERROR_FILE_EXISTS);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  if (!shortPath) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring given(shortPath);  // may share the caller's buffer
  auto path = Resolve(given.c_str());
  if (!path) return 0;
  struct stat st;
  if (lstat(path->host.c_str(), &st) != 0) return Fail(MissingStatus(path->host));
  return Out(given, longPath, bufferLength);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  return GetLongPathNameW(longPath, shortPath, bufferLength);
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring given(fileName);
  if (given.empty()) return Fail(ERROR_INVALID_NAME);
  std::wstring full;
  if (auto f = winsim::FullWindowsPath(given)) {
    full = *f;
    bool trailing = given.back() == L'\\' || given.back() == L'/';
    if (trailing && full.size() > 3) full += L'\\';
  } else {
    full = given;
    std::replace(full.begin(), full.end(), L'/', L'\\');
  }
  DWORD n = Out(full, buffer, bufferLength);
  if (filePart && n == full.size()) {
    size_t slash = full.find_last_of(L'\\');
    *filePart = (slash == std::wstring::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
  }
  return n;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  return Out(winsim::CurrentWindowsDirectory(), buffer, bufferLength);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
  auto path = Resolve(pathName);
  if (!path) return FALSE;
  struct stat st;
  if (stat(path->host.c_str(), &st) != 0) return Fail(MissingStatus(path->host));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (!winsim::SetCurrentWindowsDirectory(path->windows)) return Fail(ErrnoToWin32(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return Out(winsim::WindowsDirectory(), buffer, size); }
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return Out(winsim::WindowsDirectory(), buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return Out(winsim::SystemDirectory(), buffer, size); }

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  if (!winsim::IsWindows64()) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  return Out(winsim::WindowsDirectory() + L"\\SysWOW64", buffer, size);
}
