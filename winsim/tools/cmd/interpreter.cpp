#include "interpreter.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>

namespace cmd {

namespace fs = std::filesystem;

namespace {

bool Blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L';' || c == L','; }

std::wstring GetVar(const std::wstring& name, bool* found) {
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) {
    *found = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(n);
  *found = true;
  return value;
}

// %~ modifiers of an argument: f d p n x (s, a, t, z are not kept here).
std::wstring Modify(const std::wstring& mods, const std::wstring& arg, const std::wstring& fullIfBatch) {
  std::wstring value = Unquote(arg);
  if (mods.empty()) return value;
  std::wstring full = fullIfBatch.empty() ? FullPath(value) : fullIfBatch;
  if (mods.find(L'f') != std::wstring::npos) return full;
  size_t slash = full.find_last_of(L'\\');
  std::wstring dir = slash == std::wstring::npos ? full : full.substr(0, slash + 1);
  std::wstring file = slash == std::wstring::npos ? full : full.substr(slash + 1);
  size_t dot = file.rfind(L'.');
  std::wstring out;
  if (mods.find(L'd') != std::wstring::npos) out += dir.substr(0, 2);
  if (mods.find(L'p') != std::wstring::npos) out += dir.size() > 2 ? dir.substr(2) : L"\\";
  if (mods.find(L'n') != std::wstring::npos) out += dot == std::wstring::npos ? file : file.substr(0, dot);
  if (mods.find(L'x') != std::wstring::npos && dot != std::wstring::npos) out += file.substr(dot);
  return out;
}

// Splits a statement at &, && and || outside quotes and parentheses.
struct Piece {
  std::wstring text;
  std::wstring op;  // the operator before this piece
};

std::vector<Piece> SplitOperators(const std::wstring& line) {
  std::vector<Piece> pieces;
  std::wstring cur, op;
  bool quoted = false;
  int parens = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    wchar_t c = line[i];
    if (c == L'^' && !quoted && i + 1 < line.size()) {
      cur += c;
      cur += line[++i];
      continue;
    }
    if (c == L'"') quoted = !quoted;
    if (!quoted && c == L'(') ++parens;
    if (!quoted && c == L')' && parens > 0) --parens;
    if (!quoted && parens == 0 && (c == L'&' || (c == L'|' && i + 1 < line.size() && line[i + 1] == L'|'))) {
      // "2>&1" is a redirection, not an operator.
      if (c == L'&' && !cur.empty() && cur.back() == L'>') {
        cur += c;
        continue;
      }
      pieces.push_back({cur, op});
      cur.clear();
      if (i + 1 < line.size() && line[i + 1] == c) {
        op = std::wstring(2, c);
        ++i;
      } else {
        op = L"&";
      }
      continue;
    }
    cur += c;
  }
  pieces.push_back({cur, op});
  return pieces;
}

struct Redirection {
  int stream;
  std::wstring target;  // empty: to another stream
  int toStream = -1;
  bool append = false;
};

// Takes the redirections out of a command.
std::wstring TakeRedirections(const std::wstring& command, std::vector<Redirection>* out) {
  std::wstring rest;
  bool quoted = false;
  for (size_t i = 0; i < command.size(); ++i) {
    wchar_t c = command[i];
    if (c == L'"') quoted = !quoted;
    if (quoted || (c != L'>' && c != L'<')) {
      if (c == L'^' && !quoted && i + 1 < command.size()) {
        rest += command[++i];
        continue;
      }
      rest += c;
      continue;
    }
    Redirection r;
    r.stream = c == L'<' ? 0 : 1;
    if (c == L'>' && !rest.empty() && (rest.back() == L'1' || rest.back() == L'2') &&
        (rest.size() == 1 || std::iswspace(rest[rest.size() - 2]))) {
      r.stream = rest.back() - L'0';
      rest.pop_back();
    }
    if (c == L'>' && i + 1 < command.size() && command[i + 1] == L'>') {
      r.append = true;
      ++i;
    }
    if (i + 2 < command.size() + 1 && i + 1 < command.size() && command[i + 1] == L'&' && i + 2 < command.size() &&
        std::iswdigit(command[i + 2])) {
      r.toStream = command[i + 2] - L'0';
      i += 2;
      out->push_back(r);
      continue;
    }
    size_t j = i + 1;
    while (j < command.size() && std::iswspace(command[j])) ++j;
    std::wstring target;
    bool q = false;
    while (j < command.size()) {
      wchar_t d = command[j];
      if (d == L'"') {
        q = !q;
        ++j;
        continue;
      }
      if (!q && (std::iswspace(d) || d == L'>' || d == L'<')) break;
      target += d;
      ++j;
    }
    r.target = target;
    out->push_back(r);
    i = j - 1;
  }
  return rest;
}

// A command that starts with "(" runs what its parentheses hold; what follows the closing one
// (its redirections) goes to tail and applies to the whole block.
bool StripParens(std::wstring* text, std::wstring* tail) {
  std::wstring t = Trim(*text);
  tail->clear();
  if (t.empty() || t[0] != L'(') return false;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == L'"') quoted = !quoted;
    if (quoted) continue;
    if (t[i] == L'(') ++depth;
    if (t[i] == L')' && --depth == 0) {
      *text = t.substr(1, i - 1);
      *tail = Trim(t.substr(i + 1));
      return true;
    }
  }
  *text = t.substr(1);
  return true;
}

int ParenBalance(const std::wstring& line) {
  int depth = 0;
  bool quoted = false;
  for (wchar_t c : line) {
    if (c == L'"') quoted = !quoted;
    if (quoted) continue;
    if (c == L'(') ++depth;
    if (c == L')' && depth > 0) --depth;
  }
  return depth;
}

// A batch file is read in the console's code page: the machine's OEM one until chcp changes it.
std::wstring DecodeBatchBytes(const std::string& bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

}  // namespace

// ---- helpers ----

std::wstring TrimLeft(const std::wstring& s) {
  size_t i = 0;
  while (i < s.size() && std::iswspace(s[i])) ++i;
  return s.substr(i);
}

std::wstring Trim(const std::wstring& s) {
  std::wstring t = TrimLeft(s);
  while (!t.empty() && std::iswspace(t.back())) t.pop_back();
  return t;
}

bool IEquals(const std::wstring& a, const std::wstring& b) { return winsim::EqualsNoCase(a, b); }

std::wstring Lower(const std::wstring& s) {
  std::wstring out = s;
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

std::vector<std::wstring> Words(const std::wstring& text) {
  std::vector<std::wstring> words;
  std::wstring cur;
  bool quoted = false, any = false;
  for (wchar_t c : text) {
    if (c == L'"') quoted = !quoted;
    if (!quoted && (c == L' ' || c == L'\t')) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
    any = true;
  }
  if (any) words.push_back(cur);
  return words;
}

std::wstring Unquote(const std::wstring& word) {
  std::wstring out;
  for (wchar_t c : word)
    if (c != L'"') out += c;
  return out;
}

std::wstring FirstWord(const std::wstring& text, std::wstring* rest) {
  std::wstring t = TrimLeft(text);
  size_t i = 0;
  bool quoted = false;
  while (i < t.size()) {
    wchar_t c = t[i];
    if (c == L'"') quoted = !quoted;
    if (!quoted && (Blank(c) || c == L'=' || c == L'(')) break;
    ++i;
  }
  if (rest) *rest = t.substr(i);
  return t.substr(0, i);
}

bool WildMatch(const std::wstring& pattern, const std::wstring& name) {
  std::wstring p = Lower(pattern), n = Lower(name);
  if (p == L"*.*" || p == L"*") return true;
  // "*.txt" and the like, with '?' for one character; iterative with backtracking on '*'.
  size_t pi = 0, ni = 0, star = std::wstring::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == L'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::wstring::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && (p[pi] == L'*' || (p[pi] == L'.' && pi + 1 == p.size()))) ++pi;
  return pi == p.size();
}

std::wstring FullPath(const std::wstring& path) {
  auto full = winsim::FullWindowsPath(path);
  return full ? *full : path;
}

std::string Host(const std::wstring& windowsPath) { return winsim::HostPath(windowsPath).value_or(""); }

bool Exists(const std::wstring& windowsPath) {
  std::wstring full = FullPath(windowsPath);
  size_t slash = full.find_last_of(L'\\');
  std::wstring last = slash == std::wstring::npos ? full : full.substr(slash + 1);
  if (last.find_first_of(L"*?") == std::wstring::npos) {
    // A device (NUL, CON...) is there in any folder that is; "file\" names no file.
    std::wstring given = Trim(windowsPath);
    size_t sep = given.find_last_of(L"\\/:");
    std::wstring name = sep == std::wstring::npos ? given : given.substr(sep + 1);
    std::wstring stem = Lower(name.substr(0, name.find(L'.')));
    for (const wchar_t* device : {L"nul", L"con", L"prn", L"aux"})
      if (stem == device) {
        if (sep == std::wstring::npos || sep < 3) return true;
        return Exists(given.substr(0, sep + 1));
      }
    return GetFileAttributesW(given.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string dir = Host(full.substr(0, slash == 2 ? 3 : slash));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (WildMatch(last, winsim::FromUtf8(it->path().filename().string()))) return true;
  return false;
}

std::wstring FindProgram(const std::wstring& name) {
  bool found;
  std::wstring pathext = GetVar(L"PATHEXT", &found);
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  size_t dot = name.find_last_of(L".\\/:");
  if (dot != std::wstring::npos && name[dot] == L'.') exts.push_back(L"");
  for (size_t start = 0; start <= pathext.size();) {
    size_t end = pathext.find(L';', start);
    if (end == std::wstring::npos) end = pathext.size();
    if (end > start) exts.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }
  auto isFile = [](const std::wstring& p) {
    std::string h = Host(p);
    std::error_code ec;
    return !h.empty() && fs::is_regular_file(h, ec);
  };
  auto tryIn = [&](const std::wstring& base) -> std::wstring {
    for (auto& ext : exts)
      if (isFile(base + ext)) return FullPath(base + ext);
    return L"";
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return tryIn(name);
  if (auto hit = tryIn(winsim::CurrentWindowsDirectory() + L"\\" + name); !hit.empty()) return hit;
  std::wstring path = GetVar(L"PATH", &found);
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = Unquote(path.substr(start, end - start));
    if (!dir.empty()) {
      if (dir.back() != L'\\') dir += L'\\';
      if (auto hit = tryIn(dir + name); !hit.empty()) return hit;
    }
    start = end + 1;
  }
  return L"";
}

// ---- the interpreter ----

void Interpreter::Out(const std::wstring& text) {
  std::string bytes = winsim::ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void Interpreter::Err(const std::wstring& text) {
  std::string bytes = winsim::ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

std::wstring Interpreter::Expand(const std::wstring& line, const Frame& frame) const {
  std::wstring out;
  for (size_t i = 0; i < line.size(); ++i) {
    wchar_t c = line[i];
    if (c != L'%') {
      out += c;
      continue;
    }
    if (frame.batch && i + 1 < line.size()) {
      wchar_t d = line[i + 1];
      if (d == L'%') {
        out += L'%';
        ++i;
        continue;
      }
      if (d == L'*') {
        for (size_t k = 1; k < frame.args.size(); ++k) out += (k > 1 ? L" " : L"") + frame.args[k];
        ++i;
        continue;
      }
      if (std::iswdigit(d)) {
        size_t k = d - L'0';
        if (k < frame.args.size()) out += frame.args[k];
        ++i;
        continue;
      }
      if (d == L'~') {
        size_t j = i + 2;
        std::wstring mods;
        while (j < line.size() && std::wcschr(L"fdpnxsatz", std::towlower(line[j]))) mods += std::towlower(line[j++]);
        if (j < line.size() && std::iswdigit(line[j])) {
          size_t k = line[j] - L'0';
          std::wstring arg = k < frame.args.size() ? frame.args[k] : L"";
          out += Modify(mods, arg, k == 0 ? frame.fullPath : L"");
          i = j;
          continue;
        }
      }
    }
    size_t close = line.find(L'%', i + 1);
    if (close == std::wstring::npos) {
      if (!frame.batch) out += c;
      continue;
    }
    std::wstring name = line.substr(i + 1, close - i - 1);
    bool found = false;
    std::wstring value;
    if (IEquals(name, L"ERRORLEVEL")) {
      value = std::to_wstring(errorlevel);
      found = true;
    } else if (IEquals(name, L"CD")) {
      value = winsim::CurrentWindowsDirectory();
      found = true;
    } else if (!name.empty()) {
      value = GetVar(name, &found);
    }
    if (found) {
      out += value;
      i = close;
    } else if (frame.batch) {
      i = close;  // an undefined variable expands to nothing in a batch file
    } else {
      out += c;  // on a command line it stays as typed
    }
  }
  return out;
}

int Interpreter::RunCommandLine(const std::wstring& line) {
  Frame frame;
  RunLine(line, frame);
  return exitProcess ? exitCode : errorlevel;
}

int Interpreter::RunBatch(const std::wstring& fullPath, const std::vector<std::wstring>& args) {
  std::ifstream in(Host(fullPath), std::ios::binary);
  if (!in) {
    Err(L"The system cannot find the path specified.\r\n");
    errorlevel = 1;
    return errorlevel;
  }
  // Read at once: a script may delete itself as its last step.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  Frame frame;
  frame.batch = true;
  frame.fullPath = fullPath;
  frame.args = args;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    frame.lines.push_back(line);
    start = end + 1;
  }
  if (++depth_ > 64) {
    Err(L"Batch recursion exceeds stack limits.\r\n");
    --depth_;
    return errorlevel = 1;
  }
  RunFrame(frame);
  --depth_;
  return exitProcess ? exitCode : errorlevel;
}

std::wstring Interpreter::LineText(const Frame& frame, size_t index) {
  if (!codePage) codePage = GetOEMCP();
  return DecodeBatchBytes(frame.lines[index], codePage);
}

void Interpreter::RunFrame(Frame& frame) {
  while (!frame.done && !exitProcess && frame.next < frame.lines.size()) {
    std::wstring line = LineText(frame, frame.next++);
    // A block opened by "(" goes on over the following lines.
    while (ParenBalance(line) > 0 && frame.next < frame.lines.size()) line += L" & " + LineText(frame, frame.next++);
    std::wstring t = TrimLeft(line);
    if (t.empty() || t[0] == L':') continue;  // labels and "::" comments
    RunLine(line, frame);
  }
}

void Interpreter::RunLine(const std::wstring& raw, Frame& frame) {
  std::wstring line = Expand(raw, frame);
  std::wstring t = TrimLeft(line);
  bool quiet = false;
  while (!t.empty() && t[0] == L'@') {
    quiet = true;
    t = TrimLeft(t.substr(1));
  }
  if (t.empty()) return;
  if (frame.batch && echo && !quiet) Out(L"\r\n" + winsim::CurrentWindowsDirectory() + L">" + t + L"\r\n");
  RunStatement(t, frame);
}

void Interpreter::RunStatement(const std::wstring& statement, Frame& frame) {
  for (auto& piece : SplitOperators(statement)) {
    if (frame.done || exitProcess) return;
    if (piece.op == L"&&" && errorlevel != 0) continue;
    if (piece.op == L"||" && errorlevel == 0) continue;
    std::wstring text = piece.text;
    if (Trim(text).empty()) continue;
    std::wstring tail;
    if (StripParens(&text, &tail)) {
      RunRedirected(text, tail, frame);
      continue;
    }
    std::wstring rest;
    std::wstring word = FirstWord(text, &rest);
    // IF takes the whole rest of the statement, operators included, as its command.
    if (IEquals(word, L"if")) {
      RunIf(rest, frame);
      continue;
    }
    if (IEquals(word, L"rem")) continue;
    RunSimple(text, frame);
  }
}

namespace {

// The redirections of a command, in force while it lives.
class Redirected {
 public:
  explicit Redirected(const std::vector<Redirection>& redirections) {
    for (auto& r : redirections) {
      int token = r.toStream >= 0 ? winsim::RedirectStdStreamToStream(r.stream, r.toStream)
                                  : winsim::RedirectStdStream(r.stream, r.target, r.append);
      if (token < 0) {
        failed_ = true;
        status_ = GetLastError();
        return;
      }
      saved_.push_back({r.stream, token});
    }
  }
  ~Redirected() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) winsim::RestoreStdStream(it->stream, it->token);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;
  bool failed() const { return failed_; }
  // What cmd.exe says of the redirection that could not be made.
  const wchar_t* reason() const {
    return status_ == ERROR_ACCESS_DENIED ? L"Access is denied.\r\n" : L"The system cannot find the path specified.\r\n";
  }

 private:
  struct Saved {
    int stream, token;
  };
  std::vector<Saved> saved_;
  bool failed_ = false;
  DWORD status_ = 0;
};

}  // namespace

void Interpreter::RunRedirected(const std::wstring& command, const std::wstring& redirections, Frame& frame) {
  std::vector<Redirection> taken;
  TakeRedirections(redirections, &taken);
  Redirected scope(taken);
  if (scope.failed()) {
    Err(scope.reason());
    errorlevel = 1;
    return;
  }
  RunStatement(command, frame);
}

void Interpreter::RunSimple(const std::wstring& command, Frame& frame) {
  std::vector<Redirection> redirections;
  std::wstring text = TakeRedirections(command, &redirections);
  Redirected scope(redirections);
  if (scope.failed()) {
    Err(scope.reason());
    errorlevel = 1;
    return;
  }
  std::wstring rest;
  std::wstring word = FirstWord(text, &rest);
  std::wstring name = Lower(Unquote(word));
  // "echo." and "echo:" print what follows, an empty line for nothing.
  std::wstring lead = Lower(TrimLeft(text).substr(0, 5));
  if (lead.size() == 5 && lead.compare(0, 4, L"echo") == 0 && std::wcschr(L".:/\\(", lead[4])) {
    Out(TrimLeft(text).substr(5) + L"\r\n");
  } else if (name == L"echo") Echo(rest);
  else if (name == L"rem") {}
  else if (name == L"goto") Goto(Trim(rest), frame);
  else if (name == L"call") Call(rest, frame);
  else if (name == L"exit") Exit(rest, frame);
  else if (name == L"del" || name == L"erase") Del(rest);
  else if (name == L"rmdir" || name == L"rd") Rmdir(rest);
  else if (name == L"mkdir" || name == L"md") Mkdir(rest);
  else if (name == L"timeout") Timeout(rest);
  else if (name == L"ping") Ping(rest);
  else if (name == L"start") Start(rest);
  else if (name == L"set") Set(rest);
  else if (name == L"cd" || name == L"chdir") Cd(rest);
  else if (name == L"type") Type(rest);
  else if (name == L"chcp") Chcp(rest);
  else if (name == L"setlocal" || name == L"endlocal" || name == L"title" || name == L"cls" || name == L"pause") {}
  else RunExternal(text, frame);
}

void Interpreter::RunIf(const std::wstring& rest, Frame& frame) {
  std::wstring t = TrimLeft(rest);
  bool ignoreCase = false, negate = false;
  std::wstring after;
  std::wstring word = FirstWord(t, &after);
  if (IEquals(word, L"/i")) {
    ignoreCase = true;
    t = TrimLeft(after);
    word = FirstWord(t, &after);
  }
  if (IEquals(word, L"not")) {
    negate = true;
    t = TrimLeft(after);
    word = FirstWord(t, &after);
  }
  bool result = false;
  std::wstring command;
  if (IEquals(word, L"exist")) {
    std::wstring path = FirstWord(after, &command);
    result = Exists(Unquote(path));
  } else if (IEquals(word, L"errorlevel")) {
    std::wstring number = FirstWord(after, &command);
    result = errorlevel >= std::wcstol(number.c_str(), nullptr, 10);
  } else if (IEquals(word, L"defined")) {
    std::wstring name = FirstWord(after, &command);
    bool found;
    GetVar(name, &found);
    result = found;
  } else {
    // string1==string2, or string1 OP string2; quotes are part of the strings.
    size_t i = 0;
    auto token = [&](std::wstring* out) {
      while (i < t.size() && std::iswspace(t[i])) ++i;
      bool quoted = false;
      size_t start = i;
      while (i < t.size()) {
        if (t[i] == L'"') quoted = !quoted;
        if (!quoted && (std::iswspace(t[i]) || t.compare(i, 2, L"==") == 0)) break;
        ++i;
      }
      *out = t.substr(start, i - start);
    };
    std::wstring left, right, op;
    token(&left);
    while (i < t.size() && std::iswspace(t[i])) ++i;
    if (t.compare(i, 2, L"==") == 0) {
      op = L"==";
      i += 2;
      while (i < t.size() && t[i] == L'=') ++i;
    } else {
      token(&op);
      op = Lower(op);
    }
    token(&right);
    command = t.substr(i);
    auto cmp = [&]() -> long {
      wchar_t* e1;
      wchar_t* e2;
      long a = std::wcstol(left.c_str(), &e1, 10), b = std::wcstol(right.c_str(), &e2, 10);
      if (!left.empty() && !right.empty() && !*e1 && !*e2) return a < b ? -1 : a > b ? 1 : 0;
      std::wstring l = ignoreCase ? Lower(left) : left, r = ignoreCase ? Lower(right) : right;
      return l.compare(r);
    };
    if (op == L"==") result = (ignoreCase ? Lower(left) == Lower(right) : left == right);
    else if (op == L"equ") result = cmp() == 0;
    else if (op == L"neq") result = cmp() != 0;
    else if (op == L"lss") result = cmp() < 0;
    else if (op == L"leq") result = cmp() <= 0;
    else if (op == L"gtr") result = cmp() > 0;
    else if (op == L"geq") result = cmp() >= 0;
    else {
      Err(L"The syntax of the command is incorrect.\r\n");
      errorlevel = 1;
      return;
    }
  }
  if (negate) result = !result;
  command = TrimLeft(command);
  // "( ... ) else ( ... )"
  std::wstring elseCommand;
  if (!command.empty() && command[0] == L'(') {
    int depth = 0;
    bool quoted = false;
    for (size_t k = 0; k < command.size(); ++k) {
      if (command[k] == L'"') quoted = !quoted;
      if (quoted) continue;
      if (command[k] == L'(') ++depth;
      if (command[k] == L')' && --depth == 0) {
        std::wstring tail = TrimLeft(command.substr(k + 1));
        std::wstring tailRest;
        if (IEquals(FirstWord(tail, &tailRest), L"else")) {
          elseCommand = TrimLeft(tailRest);
          command = command.substr(0, k + 1);
        }
        break;
      }
    }
  }
  if (result)
    RunStatement(command, frame);
  else if (!elseCommand.empty())
    RunStatement(elseCommand, frame);
}

void Interpreter::Goto(const std::wstring& target, Frame& frame) {
  std::wstring label = target;
  if (!label.empty() && label[0] == L':') label = label.substr(1);
  label = Trim(Words(label).empty() ? L"" : Words(label)[0]);
  if (IEquals(label, L"eof")) {
    frame.done = true;
    return;
  }
  for (size_t k = 0; k < frame.lines.size(); ++k) {
    std::wstring t = TrimLeft(LineText(frame, k));
    if (t.empty() || t[0] != L':') continue;
    auto words = Words(t.substr(1));
    if (!words.empty() && IEquals(words[0], label)) {
      frame.next = k + 1;
      return;
    }
  }
  Err(L"The system cannot find the batch label specified - " + label + L"\r\n");
  errorlevel = 1;
  frame.done = true;
}

void Interpreter::Call(const std::wstring& rest, Frame& frame) {
  std::wstring t = TrimLeft(rest);
  if (!t.empty() && t[0] == L':' && frame.batch) {
    Frame sub = frame;
    sub.done = false;
    auto words = Words(t);
    sub.args.assign(words.begin(), words.end());
    Goto(words[0], sub);
    if (!sub.done) RunFrame(sub);
    return;
  }
  RunStatement(t, frame);
}

void Interpreter::RunExternal(const std::wstring& command, Frame&) {
  std::wstring text = TrimLeft(command);
  std::wstring args;
  std::wstring word = FirstWord(text, &args);
  std::wstring program = FindProgram(Unquote(word));
  if (program.empty()) {
    Err(L"'" + Unquote(word) + L"' is not recognized as an internal or external command,\r\n"
        L"operable program or batch file.\r\n");
    errorlevel = 9009;
    return;
  }
  size_t dot = program.rfind(L'.');
  std::wstring ext = dot == std::wstring::npos ? L"" : Lower(program.substr(dot));
  if (ext == L".bat" || ext == L".cmd") {
    std::vector<std::wstring> batchArgs = {word};
    for (auto& a : Words(args)) batchArgs.push_back(a);
    RunBatch(program, batchArgs);
    return;
  }
  std::wstring line = text;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::fflush(nullptr);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD err = GetLastError();
    if (err == ERROR_BAD_EXE_FORMAT)
      Err(L"This version of " + program + L" is not compatible with the version of Windows you're running.\r\n");
    else
      Err(L"Access is denied.\r\n");
    errorlevel = static_cast<int>(err);
    return;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  errorlevel = static_cast<int>(code);
}

}  // namespace cmd
