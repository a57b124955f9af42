// The command interpreter: the batch language that setup programs write, run as Windows runs it.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// One running batch file (or the single command of "/c").
struct Frame {
  bool batch = false;
  std::wstring fullPath;             // %~f0
  std::vector<std::wstring> args;    // %0 .. %9 as typed, quotes kept
  std::vector<std::string> lines;    // as the file holds them: read in the code page in force
  size_t next = 0;                   // the line that runs next
  bool done = false;                 // goto :eof, exit /b, end of file
};

class Interpreter {
 public:
  // Runs one command line (as after "cmd /c"); returns the errorlevel.
  int RunCommandLine(const std::wstring& line);
  // Runs a batch file with its arguments (args[0] is the name as typed).
  int RunBatch(const std::wstring& fullPath, const std::vector<std::wstring>& args);

  bool echo = true;
  unsigned codePage = 0;  // the console's; 0 until the first use takes the machine's OEM one
  int errorlevel = 0;
  bool exitProcess = false;  // "exit" without /b: the interpreter ends with exitCode
  int exitCode = 0;

  // Output in the console's form: CR LF line ends.
  void Out(const std::wstring& text);
  void Err(const std::wstring& text);

 private:
  void RunFrame(Frame& frame);
  void RunLine(const std::wstring& line, Frame& frame);
  void RunStatement(const std::wstring& statement, Frame& frame);
  void RunSimple(const std::wstring& command, Frame& frame);
  void RunIf(const std::wstring& rest, Frame& frame);
  void RunExternal(const std::wstring& command, Frame& frame);
  void RunRedirected(const std::wstring& command, const std::wstring& redirections, Frame& frame);
  std::wstring LineText(const Frame& frame, size_t index);
  void Goto(const std::wstring& label, Frame& frame);
  void Call(const std::wstring& rest, Frame& frame);
  std::wstring Expand(const std::wstring& line, const Frame& frame) const;

  // Built-in commands (builtins.cpp). Each takes the text after its name.
  void Echo(const std::wstring& rest);
  void Del(const std::wstring& rest);
  void Rmdir(const std::wstring& rest);
  void Mkdir(const std::wstring& rest);
  void Timeout(const std::wstring& rest);
  void Ping(const std::wstring& rest);
  void Start(const std::wstring& rest);
  void Set(const std::wstring& rest);
  void Cd(const std::wstring& rest);
  void Type(const std::wstring& rest);
  void Chcp(const std::wstring& rest);
  void Exit(const std::wstring& rest, Frame& frame);

  int depth_ = 0;
};

// ---- helpers shared by the interpreter's sources ----

std::wstring Trim(const std::wstring& s);
std::wstring TrimLeft(const std::wstring& s);
bool IEquals(const std::wstring& a, const std::wstring& b);
std::wstring Lower(const std::wstring& s);
// Splits at blanks; quoted parts stay in their word, with their quotes.
std::vector<std::wstring> Words(const std::wstring& text);
std::wstring Unquote(const std::wstring& word);
// The first word of text and what follows it.
std::wstring FirstWord(const std::wstring& text, std::wstring* rest);
bool WildMatch(const std::wstring& pattern, const std::wstring& name);
std::wstring FullPath(const std::wstring& path);
// Host path of a Windows path, empty when the path names nothing of the machine.
std::string Host(const std::wstring& windowsPath);
bool Exists(const std::wstring& windowsPath);  // wildcards allowed in the last component
// Program lookup as the interpreter does it: current folder, then PATH, trying PATHEXT.
std::wstring FindProgram(const std::wstring& name);

}  // namespace cmd
