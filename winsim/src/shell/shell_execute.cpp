/*
 * Opens files and addresses for callers and keeps a log of what was asked, one JSON object per
 * line, which ShellExecuteLog reads back. An address is merely logged, while a file is resolved to
 * a full path and turned into a command line, either directly for a program or through the
 * registry's file associations. The process is then started and the record completed with its
 * command and id. Failed requests set the last error, return a code of 32 or less and leave no
 * record. Change notifications go into the same log under their own kind.
 */
#include "winsim/shellapi.h"
#include "winsim/shlobj.h"

#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/handles.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <cwctype>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kLogFile[] = "/shell-log.jsonl";

// The handle is just a number in pointer form; callers compare it with 32, and larger values mean
// success.
HINSTANCE Result(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

HINSTANCE Failure(DWORD error, INT_PTR code) {
  SetLastError(error);
  return Result(code);
}

// One line per record, written with one append so that processes never interleave.
void Record(const nlohmann::json& record) {
  std::string root = winsim::MachineRoot();
  // JSON escapes line breaks inside strings, so a record stays on one line whatever text it holds.
  std::string line = record.dump() + "\n";
  int fd = open((root + kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Logging is best effort: an unopenable log does not change the result of the request.
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

bool IsAddress(const std::wstring& text) {
  size_t colon = text.find(L':');
  // A colon at index 1 is a drive letter, so C:\a.txt is a file, while http: has its colon at 4
  // and passes.
  if (colon == std::wstring::npos || colon < 2 || !iswalpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i)
    if (!iswalnum(text[i]) && text[i] != L'+' && text[i] != L'-' && text[i] != L'.') return false;
  return true;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// Asks for the size first and then for the text. A null value name reads the key's default value,
// and a missing value looks the same as an empty one.
std::wstring ReadString(const std::wstring& subKey, const wchar_t* value) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::wstring();
  // The size is in bytes. The extra zeroed character guarantees a terminator for the wcslen below.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                   text.data(), &size) != ERROR_SUCCESS)
    return std::wstring();
  text.resize(wcslen(text.c_str()));
  return text;
}

// The command of a file type for a verb; empty when the machine has none.
std::wstring AssociatedCommand(const std::wstring& extension, const wchar_t* verb, std::wstring* usedVerb) {
  // An extension's default value names the class that holds its commands: if .txt gives txtfile,
  // the command is at txtfile\shell\open\command. Without such a name the extension's own key is
  // used.
  std::wstring progId = ReadString(extension, nullptr);
  std::wstring classKey = progId.empty() ? extension : progId;
  // With no verb given, the class may name its default in the shell key; failing that, open is
  // used.
  std::wstring v = verb && *verb ? verb : ReadString(classKey + L"\\shell", nullptr);
  if (v.empty()) v = L"open";
  *usedVerb = v;
  return ReadString(classKey + L"\\shell\\" + v + L"\\command", nullptr);
}

// "%1"/"%L" become the file, "%*" the parameters, "%%" a percent sign; a command that does not
// name the file gets it appended, as the shell does.
std::wstring Substitute(const std::wstring& command, const std::wstring& file, const std::wstring& parameters) {
  // The command is scanned once and inserted text is not scanned again, so a percent sign in a
  // file name stays as it is.
  std::wstring out;
  bool fileUsed = false, paramsUsed = false;
  for (size_t i = 0; i < command.size(); ++i) {
    // A percent sign at the very end has nothing after it and is copied.
    if (command[i] != L'%' || i + 1 >= command.size()) {
      out += command[i];
      continue;
    }
    wchar_t n = command[i + 1];
    if (n == L'1' || n == L'l' || n == L'L') {
      out += file;
      fileUsed = true;
      ++i;
    } else if (n == L'*') {
      out += parameters;
      paramsUsed = true;
      ++i;
    } else if (n == L'%') {
      out += L'%';
      ++i;
    } else if (n >= L'2' && n <= L'9') {
      ++i;  // no further arguments are passed
    } else {
      // An unknown letter keeps its percent sign; the letter itself is copied on the next turn.
      out += command[i];
    }
  }
  // For example, the command view.exe with the file C:\a.txt becomes view.exe "C:\a.txt".
  if (!fileUsed) out += L" \"" + file + L"\"";
  if (!paramsUsed && !parameters.empty()) out += L" " + parameters;
  return out;
}

// Maps a start error to a result of 32 or less, since callers take anything larger as success.
INT_PTR StartFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
    case ERROR_BAD_EXE_FORMAT: return ERROR_BAD_FORMAT;
    // Small codes pass through unchanged. Larger ones would look like success, so they are
    // reported as access denied.
    default: return error < 32 ? static_cast<INT_PTR>(error) : SE_ERR_ACCESSDENIED;
  }
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT showCommand) {
  if (!file || !*file) return Failure(ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  std::wstring target = file;
  std::wstring params = parameters ? parameters : L"";
  std::wstring dir = directory ? directory : L"";
  nlohmann::json record = {{"verb", winsim::ToUtf8(verb ? verb : L"")},
                           {"parameters", winsim::ToUtf8(params)},
                           {"directory", winsim::ToUtf8(dir)},
                           {"show", showCommand}};
  // This test comes before any path handling, which would otherwise treat the address as a
  // relative file name.
  if (IsAddress(target)) {
    record["kind"] = "url";
    record["target"] = winsim::ToUtf8(target);
    Record(record);
    // The value carries no meaning beyond being above 32.
    return Result(42);
  }

  // A relative name is taken from the given folder.
  bool relative = !(target.size() > 1 && target[1] == L':') && target[0] != L'\\' && target[0] != L'/';
  if (relative && !dir.empty()) target = dir + L"\\" + target;
  auto full = winsim::FullWindowsPath(target);
  if (!full) return Failure(ERROR_PATH_NOT_FOUND, SE_ERR_PNF);
  DWORD attributes = GetFileAttributesW(full->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return Failure(error, error == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF);
  }

  std::wstring extension;
  size_t dot = full->find_last_of(L'.');
  size_t slash = full->find_last_of(L'\\');
  // The dot must come after the last backslash: C:\a.b\file has no extension.
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) extension = Lower(full->substr(dot));
  std::wstring command, usedVerb = verb && *verb ? verb : L"open";
  // A folder named x.exe is not a program, hence the attribute test.
  bool program = !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 (extension == L".exe" || extension == L".com" || extension == L".bat" || extension == L".cmd");
  if (program && Lower(usedVerb) == L"open") {
    command = L"\"" + *full + L"\"" + (params.empty() ? L"" : L" " + params);
  } else {
    // The caller's own verb is passed, not the open assumed above, so that a null verb lets the
    // class choose its default. The verb chosen comes back in usedVerb.
    std::wstring associated = extension.empty() ? std::wstring() : AssociatedCommand(extension, verb, &usedVerb);
    if (associated.empty()) return Failure(ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    command = Substitute(associated, *full, params);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(showCommand);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may modify its buffer, so it gets a copy and the log keeps the command as
  // built.
  std::wstring line = command;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.empty() ? nullptr : dir.c_str(),
                      &startup, &info)) {
    DWORD error = GetLastError();
    return Failure(error, StartFailure(error));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  record["kind"] = "file";
  // Replaces the verb as the caller gave it with the one that was used.
  record["verb"] = winsim::ToUtf8(usedVerb);
  record["target"] = winsim::ToUtf8(*full);
  record["command"] = winsim::ToUtf8(command);
  record["pid"] = info.dwProcessId;
  Record(record);
  return Result(42);
}

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2) {
  nlohmann::json record = {{"kind", "notify"}, {"event", static_cast<uint32_t>(eventId)}, {"flags", flags}};
  // The low byte of the flags tells what the item pointers refer to. They are read as wide text
  // for this type alone; for others just the event and flags are logged.
  if ((flags & 0xFF) == SHCNF_PATHW) {
    if (item1) record["item1"] = winsim::ToUtf8(static_cast<const wchar_t*>(item1));
    if (item2) record["item2"] = winsim::ToUtf8(static_cast<const wchar_t*>(item2));
  }
  Record(record);
}

namespace winsim {

// Returns starts, addresses and notifications together in file order; without a log file the list
// is empty.
std::vector<nlohmann::json> ShellExecuteLog() {
  std::vector<nlohmann::json> records;
  std::ifstream in(MachineRoot() + kLogFile);
  std::string line;
  while (std::getline(in, line)) {
    try {
      records.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      // a line cut by a crash is skipped
    }
  }
  return records;
}

}  // namespace winsim
