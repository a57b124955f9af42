// cmd.exe of the machine: "/c <command>" (a batch file among them), "/d", "/q", "/s"; with no
// command it reads commands from its input.
#include "interpreter.h"

#include "winsim/entry.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::wstring AfterProgramName(const std::wstring& line) {
  size_t i = 0;
  if (i < line.size() && line[i] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring::npos ? line.size() : i + 1;
  }
  while (i < line.size() && line[i] != L' ' && line[i] != L'\t' && line[i] != L'/') ++i;
  return line.substr(i);
}

// cmd's rule for the quotes of "/c": kept only around a lone program name with blanks in it;
// otherwise the first and the last quote go.
std::wstring CommandOfSwitch(const std::wstring& text, bool stripAlways) {
  std::wstring t = cmd::TrimLeft(text);
  if (t.empty() || t[0] != L'"') return t;
  size_t quotes = 0;
  for (wchar_t c : t) quotes += c == L'"';
  size_t close = t.find(L'"', 1);
  if (!stripAlways && quotes == 2 && close != std::wstring::npos) {
    std::wstring inner = t.substr(1, close - 1);
    bool special = inner.find_first_of(L"&<>()@^|") != std::wstring::npos;
    bool blank = inner.find_first_of(L" \t") != std::wstring::npos;
    if (!special && blank && !cmd::FindProgram(inner).empty()) return t;
  }
  size_t last = t.rfind(L'"');
  return t.substr(1, last - 1) + t.substr(last + 1);
}

}  // namespace

int wmain(int, wchar_t**) {
  winsim::EnsureMachine();
  std::wstring rest = AfterProgramName(GetCommandLineW());
  cmd::Interpreter interpreter;
  bool stripQuotes = false;
  std::wstring command;
  bool haveCommand = false;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == L' ' || rest[i] == L'\t')) ++i;
    if (i >= rest.size() || rest[i] != L'/') break;
    wchar_t flag = static_cast<wchar_t>(towlower(i + 1 < rest.size() ? rest[i + 1] : L' '));
    i += 2;
    if (flag == L'c' || flag == L'k') {
      command = CommandOfSwitch(rest.substr(i), stripQuotes);
      haveCommand = true;
      break;
    }
    if (flag == L's') stripQuotes = true;
    if (flag == L'q') interpreter.echo = false;
    while (i < rest.size() && rest[i] != L' ' && rest[i] != L'\t' && rest[i] != L'/') ++i;  // "/e:on", "/t:0a"
  }
  if (haveCommand) return interpreter.RunCommandLine(command);
  // Commands from the input, one a line, until its end or "exit".
  std::string line;
  int c;
  while (!interpreter.exitProcess) {
    line.clear();
    while ((c = std::getchar()) != EOF && c != '\n') line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) interpreter.RunCommandLine(winsim::FromUtf8(line));
    if (c == EOF) break;
  }
  return interpreter.exitProcess ? interpreter.exitCode : interpreter.errorlevel;
}

WINSIM_WMAIN_ENTRY(64)
