#include "ForceRemove.h"

#include "AdministratorsDacl.h"
#include "FSUtilBase.h"
#include "Log.h"
#include "ProcUtil.h"

#include <winsim/codepage.h>
#include <winsim/errors.h>
#include <winsim/files.h>
#include <winsim/process.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

std::atomic<uint32_t> g_scriptCounter{0};

// The standard library's quoted output of a path: in double quotes, "\" and '"' escaped.
std::wstring Quoted(const std::wstring& path) {
  std::wstring out = L"\"";
  for (wchar_t c : path) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

std::wstring LastComponent(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ParentFolder(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L"";
  if (slash == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, slash);
}

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string DoublePercent(std::string text) {
  boost::algorithm::replace_all(text, "%", "%%");
  return text;
}

// The system's temporary folder (made when missing), where what an administrator writes stays
// his; empty when there is none to be had.
std::wstring SystemTempFolder() {
  wchar_t windows[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  const std::wstring folder = Join(windows, L"Temp");
  CreateDirectoryW(folder.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::wstring();
  return folder;
}

// Writes a new script file. The name must be new: a file left by an earlier run (or put there
// by someone else) is never reused, the next counter value is taken instead. The script is run
// with this process's rights, so it is written where only administrators can change it, with an
// access list of its own set before anyone else can open it; only a process that may not write
// there (one without elevation, which gains nothing) writes it into its user's folder.
bool WriteNewScript(const std::string& prefix, const std::wstring& target, std::wstring& scriptPath,
                    const std::function<std::string(const std::string&)>& text) {
  bool userFolder = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = MakeForceRemoveScriptPath(prefix, target).wstring();
    if (userFolder) candidate = Join(FSUtilBase::GetTempDir(), LastComponent(candidate));
    std::string name;
    ForceRemove::detail::ToAnsi(LastComponent(candidate), name);
    HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      if (error == ERROR_ACCESS_DENIED && !userFolder) {
        userFolder = true;
        continue;
      }
      return false;
    }
    if (!userFolder) SetAdministratorsDacl(candidate, false);
    std::string content = text(name);
    DWORD written = 0;
    BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != content.size()) return false;
    scriptPath = candidate;
    return true;
  }
  return false;
}

// Writes the script of a target and starts it; its path, or empty when there is none.
std::wstring StartScript(const std::string& prefix, const std::wstring& target, bool isFile) {
  // The script's text is in the code page the command interpreter reads batch files in (the
  // OEM one), so that a name such as "Caf\u00e9" reaches it unchanged; in the ANSI code page
  // it would name another file.
  std::string oemTarget, oemParent;
  // A name with characters outside the code page would reach the script as "?" wildcards,
  // which could match other files: such targets get no script.
  if (!ForceRemove::detail::ToOem(target, oemTarget)) return L"";
  if (isFile && !ForceRemove::detail::ToOem(ParentFolder(target), oemParent)) return L"";
  std::wstring script;
  bool written = WriteNewScript(prefix, target, script, [&](const std::string& name) {
    return isFile ? ForceRemove::detail::FileScript(name, oemTarget, oemParent)
                  : ForceRemove::detail::FolderScript(name, oemTarget);
  });
  if (!written) return L"";
  // Log lines never stop a removal, the start's own ones included.
  try {
    CreateProcessNoWait(L"\"" + script + L"\"", CREATE_NO_WINDOW, false);
  } catch (...) {
  }
  return script;
}

}  // namespace

namespace ForceRemove::detail {

bool ToAnsi(const std::wstring& text, std::string& out) {
  // Windows-1252 above 0x7F: 0x80-0x9F hold these characters, 0xA0-0xFF are Latin-1.
  static const wchar_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  out.clear();
  bool exact = true;
  for (wchar_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    int found = -1;
    for (int i = 0; i < 32 && found < 0; ++i)
      if (k80[i] && k80[i] == c) found = i;
    if (found >= 0) {
      out += static_cast<char>(0x80 + found);
    } else {
      out += '?';
      exact = false;
    }
  }
  return exact;
}

bool ToOem(const std::wstring& text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              "?", &usedDefault);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), &out[0], n, "?",
                      &usedDefault);
  return !usedDefault;
}

std::string FileScript(const std::string& name, const std::string& file, const std::string& folder) {
  // "del /f": a read-only file would otherwise keep the script retrying for good.
  static const char* const kTemplate =
      "rem the script %1% will be removed after reboot \r\n"
      "\r\n"
      "timeout 2 \r\n"
      ":RepeatRemove \r\n"
      "if exist \"%2%\" del /f \"%2%\" \r\n"
      "if exist \"%2%\" timeout 5 \r\n"
      "if exist \"%2%\" goto RepeatRemove \r\n"
      "rmdir \"%3%\" \r\n"
      "exit";
  return (boost::format(kTemplate) % name % DoublePercent(file) % DoublePercent(folder)).str();
}

std::string FolderScript(const std::string& name, const std::string& folder) {
  static const char* const kTemplate =
      "rem the script %1% will be removed after reboot \r\n"
      "\r\n"
      "timeout 2 \r\n"
      ":RepeatRemove \r\n"
      "if exist \"%2%\" rmdir \"%2%\" \r\n"
      "if exist \"%2%\" timeout 5 \r\n"
      "if exist \"%2%\" goto RepeatRemove \r\n"
      "exit";
  return (boost::format(kTemplate) % name % DoublePercent(folder)).str();
}

}  // namespace ForceRemove::detail

winsim::filesystem::path MakeForceRemoveScriptPath(std::string prefix, const winsim::filesystem::path& target) {
  uint32_t counter = ++g_scriptCounter;
  std::string ansi;
  ForceRemove::detail::ToAnsi(target.wstring(), ansi);
  char name[64];
  std::snprintf(name, sizeof name, "%s_%03u_%04u.bat", prefix.c_str(), counter, Fnv1a(ansi));
  std::wstring wideName(name, name + std::char_traits<char>::length(name));
  std::wstring temp = SystemTempFolder();
  if (temp.empty()) temp = FSUtilBase::GetTempDir();
  if (temp.empty()) return wideName;
  return Join(temp, wideName);
}

// Log lines never stop a removal.
#define FORCE_REMOVE_WARNING(text)                     \
  try {                                                \
    LOG_RECORD(Log::Level::Warning, L"util") << text; \
  } catch (...) {                                      \
  }

void _ForceRemoveFile(const winsim::filesystem::path& path) {
  FORCE_REMOVE_WARNING(L"force-removing file: " << Quoted(path.wstring()));
  std::wstring script = StartScript("_hrmf", path.wstring(), true);
  if (script.empty()) return;
  FORCE_REMOVE_WARNING(L"Start force-removing script: " << Quoted(script));
  // Needs an elevated user; without it the script file stays in the temporary folder.
  MoveFileExW(script.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

void _ForceRemoveDir(const winsim::filesystem::path& path) {
  FORCE_REMOVE_WARNING(L"force-removing dir: " << Quoted(path.wstring()));
  std::wstring script = StartScript("_hrmd", path.wstring(), false);
  if (script.empty()) return;
  FORCE_REMOVE_WARNING(L"Start force-removing script: " << Quoted(script));
  MoveFileExW(script.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

#define FORCE_REMOVE_FAILURE(path, code)                                                               \
  FORCE_REMOVE_WARNING(L"Failed to remove " << (path) << L". Error:" << (code) << L" ("                \
                                            << ProcUtil::GetWin32ErrorTextW(code, 1033)                \
                                            << L"). Go to force removing ...")

void DeleteFolderEx(const winsim::filesystem::path& folder) {
  const std::wstring root = folder.wstring();
  std::vector<std::wstring> files;
  std::vector<std::pair<std::wstring, bool>> folders;  // path, reparse point
  WIN32_FIND_DATAW data = {};
  HANDLE find = FindFirstFileW(Join(root, L"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring entry = Join(root, name);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        folders.push_back({entry, (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
      else
        files.push_back(entry);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  for (const auto& file : files) {
    if (DeleteFileW(file.c_str())) continue;
    DWORD code = GetLastError();
    FORCE_REMOVE_FAILURE(file, code);
    _ForceRemoveFile(file);
  }
  for (const auto& [sub, isLink] : folders) {
    if (!isLink) {
      DeleteFolderEx(sub);
      continue;
    }
    // A junction goes as a link; what it points at stays untouched.
    if (RemoveDirectoryW(sub.c_str())) continue;
    DWORD code = GetLastError();
    FORCE_REMOVE_FAILURE(sub, code);
    _ForceRemoveDir(sub);
  }
  if (RemoveDirectoryW(root.c_str())) return;
  DWORD code = GetLastError();
  FORCE_REMOVE_FAILURE(root, code);
  _ForceRemoveDir(root);
}
