#include "CommandLineArgs.h"

#include <winsim/windows.h>

#include <boost/regex.hpp>

#include <cwctype>

namespace {

// The classic locale's lower-casing: only A to Z change.
wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

std::wstring LowerAscii(std::wstring text) {
  for (auto& c : text) c = LowerAscii(c);
  return text;
}

}  // namespace

CommandLineArgs& CommandLineArgs::Instance() {
  static CommandLineArgs instance(GetCommandLineW() ? GetCommandLineW() : L"");
  return instance;
}

CommandLineArgs::CommandLineArgs(const std::wstring& line) : commandLine(line) {
  const auto flags = boost::regex::perl | boost::regex::icase;
  static const boost::wregex withValue(L"/\\S+=\\S+", flags);
  static const boost::wregex anySwitch(L"(-|/)\\S+", flags);
  static const boost::wregex namePart(L"/([a-z0-9_-]+)", flags);

  const std::wstring lower = LowerAscii(commandLine);

  for (boost::wsregex_iterator it(lower.begin(), lower.end(), withValue), end; it != end; ++it) {
    std::wstring token = it->str();
    boost::wsmatch name;
    if (!boost::regex_search(token, name, namePart)) continue;
    std::wstring key = name.str(0);
    switches.emplace(key, token.substr(std::min(token.size(), key.size() + 1)));
  }
  for (boost::wsregex_iterator it(lower.begin(), lower.end(), anySwitch), end; it != end; ++it) {
    std::wstring token = it->str();
    if (boost::regex_match(token, withValue)) continue;
    switches[token] = std::wstring();
  }
}

bool CommandLineArgs::HasSwitch(const std::wstring& name) const { return switches.count(LowerAscii(name)) != 0; }

std::wstring CommandLineArgs::GetValue(const std::wstring& name) const {
  auto it = switches.find(LowerAscii(name));
  return it == switches.end() ? std::wstring() : it->second;
}

int CommandLineArgs::GetBool(const std::wstring& name) const {
  std::wstring value = GetValue(name);
  if (!HasSwitch(name)) return -1;
  if (value.empty()) return 2;
  value = LowerAscii(value);
  if (value == L"yes" || value == L"1") return 1;
  if (value == L"no" || value == L"0") return 0;
  return -1;
}

std::wstring CommandLineArgs::GetArguments() const {
  if (commandLine.empty()) return std::wstring();
  wchar_t module[MAX_PATH] = {0};
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path = n ? std::wstring(module, n) : std::wstring();
  size_t pos = 0;
  if (!path.empty()) {
    size_t found = commandLine.find(path);
    if (found != std::wstring::npos) pos = found + path.size();
  }
  while (pos < commandLine.size() && commandLine[pos] == L'"') ++pos;
  while (pos < commandLine.size() && std::iswspace(commandLine[pos])) ++pos;
  return commandLine.substr(pos);
}
