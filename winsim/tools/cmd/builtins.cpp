// The interpreter's built-in commands.
#include "interpreter.h"

#include "winsim/filesystem.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace cmd {

namespace fs = std::filesystem;

namespace {

struct Switches {
  std::vector<std::wstring> flags;  // lower case, without '/'
  std::vector<std::wstring> args;   // unquoted
  bool Has(const std::wstring& f) const {
    for (auto& x : flags)
      if (x == f || x.compare(0, f.size() + 1, f + L":") == 0) return true;
    return false;
  }
};

Switches Parse(const std::wstring& rest) {
  Switches s;
  for (auto& w : Words(rest)) {
    if (w.size() > 1 && (w[0] == L'/' || (w[0] == L'-' && w.size() == 2))) {
      // "/f/q" is two switches
      size_t i = 0;
      while (i < w.size()) {
        size_t next = w.find(L'/', i + 1);
        s.flags.push_back(Lower(w.substr(i + 1, next == std::wstring::npos ? std::wstring::npos : next - i - 1)));
        i = next == std::wstring::npos ? w.size() : next;
      }
    } else {
      s.args.push_back(Unquote(w));
    }
  }
  return s;
}

bool Confirm(Interpreter& in, const std::wstring& question) {
  in.Out(question + L" (Y/N)? ");
  int c = std::getchar();
  in.Out(L"\r\n");
  return c == 'y' || c == 'Y';
}

std::wstring Parent(const std::wstring& full) {
  size_t slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return full;
  return full.substr(0, slash == 2 ? 3 : slash);
}

std::wstring Join(const std::wstring& dir, const std::wstring& name) {
  return dir + (dir.back() == L'\\' ? L"" : L"\\") + name;
}

// The system's text of a status, with cmd's line end.
std::wstring Reason(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                           nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"Error " + std::to_wstring(code) + L".";
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text + L"\r\n";
}

// Deletes the files of dir that match pattern; recursive into subfolders with /s. Deletion goes
// through DeleteFileW, so files in use and read-only files fail as they do on Windows.
void DeleteMatching(Interpreter& in, const std::wstring& dir, const std::wstring& pattern, bool force, bool recurse,
                    bool* any) {
  std::string host = Host(dir);
  std::error_code ec;
  std::vector<std::pair<std::wstring, bool>> entries;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back({winsim::FromUtf8(it->path().filename().string()), it->is_directory()});
  for (auto& [name, isDir] : entries) {
    if (isDir || !WildMatch(pattern, name)) continue;
    *any = true;
    std::wstring path = Join(dir, name);
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (force && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!DeleteFileW(path.c_str())) in.Err(path + L"\r\n" + Reason(GetLastError()));
  }
  if (recurse)
    for (auto& [name, isDir] : entries)
      if (isDir) DeleteMatching(in, Join(dir, name), pattern, force, recurse, any);
}

// rmdir /s: the tree through DeleteFileW and RemoveDirectoryW; junctions go as links.
DWORD RemoveTree(const std::wstring& dir) {
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    std::vector<std::pair<std::wstring, DWORD>> entries;
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") entries.push_back({Join(dir, name), data.dwFileAttributes});
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    for (auto& [path, a] : entries) {
      if (a & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else DeleteFileW(path.c_str());
    }
  }
  return RemoveDirectoryW(dir.c_str()) ? 0 : GetLastError();
}

}  // namespace

void Interpreter::Echo(const std::wstring& rest) {
  std::wstring text = rest.empty() ? rest : rest.substr(1);  // the blank after "echo"
  std::wstring word = Trim(text);
  if (word.empty()) {
    Out(std::wstring(L"ECHO is ") + (echo ? L"on." : L"off.") + L"\r\n");
  } else if (IEquals(word, L"off")) {
    echo = false;
  } else if (IEquals(word, L"on")) {
    echo = true;
  } else {
    Out(text + L"\r\n");
  }
}

void Interpreter::Del(const std::wstring& rest) {
  Switches s = Parse(rest);
  if (s.args.empty()) {
    Err(L"The syntax of the command is incorrect.\r\n");
    errorlevel = 1;
    return;
  }
  bool force = s.Has(L"f"), quiet = s.Has(L"q"), recurse = s.Has(L"s");
  for (auto& arg : s.args) {
    std::wstring full = FullPath(arg);
    std::string host = Host(full);
    std::error_code ec;
    std::wstring dir, pattern;
    if (!host.empty() && fs::is_directory(host, ec)) {
      // A folder stands for all of its files.
      if (!quiet && !Confirm(*this, full + L"\\*, Are you sure")) continue;
      dir = full;
      pattern = L"*";
    } else {
      dir = Parent(full);
      pattern = full.substr(full.find_last_of(L'\\') + 1);
    }
    bool any = false;
    DeleteMatching(*this, dir, pattern, force, recurse, &any);
    if (!any) Err(L"Could Not Find " + full + L"\r\n");
  }
}

void Interpreter::Rmdir(const std::wstring& rest) {
  Switches s = Parse(rest);
  if (s.args.empty()) {
    Err(L"The syntax of the command is incorrect.\r\n");
    errorlevel = 1;
    return;
  }
  for (auto& arg : s.args) {
    std::wstring full = FullPath(arg);
    std::string host = Host(full);
    std::error_code ec;
    if (host.empty() || !fs::exists(fs::symlink_status(host, ec))) {
      Err(L"The system cannot find the file specified.\r\n");
      errorlevel = ERROR_FILE_NOT_FOUND;
      continue;
    }
    if (!fs::is_directory(host, ec)) {
      Err(L"The directory name is invalid.\r\n");
      errorlevel = ERROR_DIRECTORY;
      continue;
    }
    bool empty = fs::is_empty(host, ec);
    if (!empty && !s.Has(L"s")) {
      Err(L"The directory is not empty.\r\n");
      errorlevel = ERROR_DIR_NOT_EMPTY;
      continue;
    }
    if (!empty && !s.Has(L"q") && !Confirm(*this, full + L", Are you sure")) continue;
    DWORD code = s.Has(L"s") ? RemoveTree(full) : (RemoveDirectoryW(full.c_str()) ? 0 : GetLastError());
    if (code) {
      Err(Reason(code));
      errorlevel = static_cast<int>(code);
    }
  }
}

void Interpreter::Mkdir(const std::wstring& rest) {
  Switches s = Parse(rest);
  for (auto& arg : s.args) {
    // Through the machine's own file calls, so that a folder is made only where the machine may
    // write (never on a read-only drive, never through a link out of the machine).
    const std::wstring full = FullPath(arg);
    std::error_code ec;
    if (!winsim::filesystem::exists(full, ec) && !ec) {
      winsim::filesystem::create_directories(full, ec);
      if (!ec) continue;
    }
    const DWORD code = ec ? static_cast<DWORD>(ec.value()) : ERROR_ALREADY_EXISTS;
    if (code == ERROR_ALREADY_EXISTS)
      Err(L"A subdirectory or file " + arg + L" already exists.\r\n");
    else if (code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH)
      Err(L"The system cannot find the path specified.\r\n");
    else
      Err(L"Access is denied.\r\n");
    errorlevel = 1;
  }
}

void Interpreter::Timeout(const std::wstring& rest) {
  Switches s = Parse(rest);
  std::wstring value;
  auto words = Words(rest);
  for (size_t k = 0; k < words.size(); ++k) {
    if (IEquals(words[k], L"/t") && k + 1 < words.size()) value = words[++k];
    else if (words[k][0] != L'/') value = words[k];
  }
  wchar_t* end = nullptr;
  long seconds = std::wcstol(value.c_str(), &end, 10);
  if (value.empty() || *end || seconds < -1 || seconds > 99999) {
    Err(L"ERROR: Invalid value for timeout (/T) specified. Valid range is -1 to 99999.\r\n");
    errorlevel = 1;
    return;
  }
  if (seconds == -1) {
    Out(L"\r\nPress any key to continue ...");
    std::getchar();
    Out(L"\r\n");
    errorlevel = 0;
    return;
  }
  Out(L"\r\nWaiting for " + std::to_wstring(seconds) + L" seconds, press a key to continue ...");
  Sleep(static_cast<DWORD>(seconds) * 1000);
  Out(L"\r\n");
  errorlevel = 0;
}

void Interpreter::Ping(const std::wstring& rest) {
  // Only its use as a delay: one echo a second, the first at once.
  auto words = Words(rest);
  long count = 4;
  std::wstring host = L"127.0.0.1";
  for (size_t k = 0; k < words.size(); ++k) {
    if ((IEquals(words[k], L"-n") || IEquals(words[k], L"/n")) && k + 1 < words.size())
      count = std::wcstol(words[++k].c_str(), nullptr, 10);
    else if ((IEquals(words[k], L"-w") || IEquals(words[k], L"-l")) && k + 1 < words.size())
      ++k;
    else if (words[k][0] != L'-' && words[k][0] != L'/')
      host = Unquote(words[k]);
  }
  Out(L"\r\nPinging " + host + L" with 32 bytes of data:\r\n");
  for (long k = 0; k < count; ++k) {
    if (k) Sleep(1000);
    Out(L"Reply from " + host + L": bytes=32 time<1ms TTL=128\r\n");
  }
  errorlevel = 0;
}

void Interpreter::Start(const std::wstring& rest) {
  std::wstring t = TrimLeft(rest);
  std::wstring after;
  bool wait = false, sameConsole = false;
  std::wstring dir;
  // The first quoted word is the window's title.
  if (!t.empty() && t[0] == L'"') {
    FirstWord(t, &after);
    t = TrimLeft(after);
  }
  for (;;) {
    std::wstring word = FirstWord(t, &after);
    if (word.empty() || word[0] != L'/') break;
    std::wstring flag = Lower(word);
    if (flag == L"/wait") wait = true;
    else if (flag == L"/b") sameConsole = true;
    else if (flag == L"/d") {
      dir = Unquote(FirstWord(after, &after));
    } else if (flag.compare(0, 2, L"/d") == 0) {
      dir = Unquote(word.substr(2));
    }
    t = TrimLeft(after);
  }
  std::wstring args;
  std::wstring program = FirstWord(t, &args);
  if (program.empty()) {
    Err(L"The syntax of the command is incorrect.\r\n");
    errorlevel = 1;
    return;
  }
  std::wstring found = FindProgram(Unquote(program));
  std::wstring line = t;
  if (!found.empty()) {
    size_t dot = found.rfind(L'.');
    std::wstring ext = dot == std::wstring::npos ? L"" : Lower(found.substr(dot));
    if (ext == L".bat" || ext == L".cmd") line = L"\"" + found + L"\"" + args;
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::fflush(nullptr);
  DWORD flags = sameConsole ? 0 : CREATE_NEW_CONSOLE;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir.empty() ? nullptr : dir.c_str(),
                      &si, &pi)) {
    Err(L"The system cannot find the file " + Unquote(program) + L".\r\n");
    errorlevel = 9059;
    return;
  }
  DWORD code = 0;
  if (wait) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  errorlevel = static_cast<int>(code);
}

void Interpreter::Set(const std::wstring& rest) {
  std::wstring t = Trim(rest);
  if (t.empty()) {
    LPWCH block = GetEnvironmentStringsW();
    for (LPWCH p = block; *p; p += std::wcslen(p) + 1)
      if (*p != L'=') Out(std::wstring(p) + L"\r\n");
    FreeEnvironmentStringsW(block);
    return;
  }
  if (t.size() >= 2 && t[0] == L'"') {
    size_t close = t.rfind(L'"');
    t = t.substr(1, close > 0 ? close - 1 : std::wstring::npos);
  }
  size_t eq = t.find(L'=');
  if (eq == std::wstring::npos || eq == 0) {
    // "set NAME" lists the variables that start with NAME.
    LPWCH block = GetEnvironmentStringsW();
    bool any = false;
    for (LPWCH p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring entry = p;
      if (Lower(entry).compare(0, t.size(), Lower(t)) == 0) {
        Out(entry + L"\r\n");
        any = true;
      }
    }
    FreeEnvironmentStringsW(block);
    if (!any) {
      Err(L"Environment variable " + t + L" not defined\r\n");
      errorlevel = 1;
    }
    return;
  }
  std::wstring name = t.substr(0, eq), value = t.substr(eq + 1);
  SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
}

void Interpreter::Cd(const std::wstring& rest) {
  Switches s = Parse(rest);
  std::wstring target = Trim(Unquote(rest));
  if (s.Has(L"d")) target = s.args.empty() ? L"" : s.args[0];
  if (target.empty()) {
    Out(winsim::CurrentWindowsDirectory() + L"\r\n");
    return;
  }
  if (!winsim::SetCurrentWindowsDirectory(FullPath(target))) {
    Err(L"The system cannot find the path specified.\r\n");
    errorlevel = 1;
  }
}

void Interpreter::Type(const std::wstring& rest) {
  for (auto& arg : Parse(rest).args) {
    // Opened as a program opens it, so that devices (type nul) and "file\" behave as there.
    HANDLE file = CreateFileW(arg.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      Err(L"The system cannot find the file specified.\r\n");
      errorlevel = 1;
      continue;
    }
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) std::fwrite(chunk, 1, got, stdout);
    CloseHandle(file);
    std::fflush(stdout);
  }
}

// chcp: the console's code page, in which the following lines of a batch file are read.
void Interpreter::Chcp(const std::wstring& rest) {
  if (!codePage) codePage = GetOEMCP();
  std::wstring arg = Trim(rest);
  if (!arg.empty()) {
    wchar_t* end = nullptr;
    unsigned long wanted = std::wcstoul(arg.c_str(), &end, 10);
    char probe = 'a';
    wchar_t out = 0;
    if (!end || *end || wanted < 4 || wanted > 65535 ||  // 0 to 3 are aliases, not pages
        MultiByteToWideChar(static_cast<UINT>(wanted), 0, &probe, 1, &out, 1) != 1) {
      Err(L"Invalid code page\r\n");
      errorlevel = 1;
      return;
    }
    codePage = static_cast<unsigned>(wanted);
  }
  Out(L"Active code page: " + std::to_wstring(codePage) + L"\r\n");
}

void Interpreter::Exit(const std::wstring& rest, Frame& frame) {
  auto words = Words(rest);
  bool batchOnly = false;
  size_t k = 0;
  if (k < words.size() && IEquals(words[k], L"/b")) {
    batchOnly = true;
    ++k;
  }
  if (k < words.size()) {
    // The code is taken as a 32-bit number: "exit -1" leaves 0xFFFFFFFF.
    std::wstring text = words[k];
    long long value = std::wcstoll(text.c_str(), nullptr, text.compare(0, 2, L"0x") == 0 ? 16 : 10);
    errorlevel = static_cast<int>(static_cast<uint32_t>(value));
  }
  if (batchOnly && frame.batch) {
    frame.done = true;
    return;
  }
  exitProcess = true;
  exitCode = errorlevel;
  frame.done = true;
}

}  // namespace cmd
