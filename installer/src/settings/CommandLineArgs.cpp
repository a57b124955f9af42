#include "CommandLineArgs.h"

#include "FSUtilBase.h"

#include <winsim/windows.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace {

// The classic locale's lower-casing: only A to Z change.
wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

std::wstring LowerAscii(std::wstring text) {
  for (auto& c : text) c = LowerAscii(c);
  return text;
}

// The arguments as Windows splits them: a value given in double quotes arrives without them,
// blanks and all, so that what one process quotes for the next one is what the next one reads.
std::vector<std::wstring> SplitArguments(const std::wstring& line) {
  std::vector<std::wstring> arguments;
  if (line.empty()) return arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  if (!argv) return arguments;
  for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
  LocalFree(argv);
  return arguments;
}

}  // namespace

CommandLineArgs& CommandLineArgs::Instance() {
  static CommandLineArgs instance(GetCommandLineW() ? GetCommandLineW() : L"");
  return instance;
}

CommandLineArgs::CommandLineArgs(const std::wstring& line) : commandLine(line) {
  const auto flags = boost::regex::perl | boost::regex::icase;
  // Within one argument: a blank there was quoted and belongs to it.
  static const boost::wregex withValue(L"/.+=.+", flags);
  static const boost::wregex anySwitch(L"(-|/).+", flags);
  static const boost::wregex namePart(L"/([a-z0-9_-]+)", flags);

  const std::vector<std::wstring> arguments = SplitArguments(LowerAscii(commandLine));
  for (const std::wstring& argument : arguments) {
    for (boost::wsregex_iterator it(argument.begin(), argument.end(), withValue), end; it != end; ++it) {
      std::wstring token = it->str();
      boost::wsmatch name;
      if (!boost::regex_search(token, name, namePart)) continue;
      std::wstring key = name.str(0);
      switches.emplace(key, token.substr(std::min(token.size(), key.size() + 1)));
    }
  }
  for (const std::wstring& argument : arguments) {
    for (boost::wsregex_iterator it(argument.begin(), argument.end(), anySwitch), end; it != end; ++it) {
      std::wstring token = it->str();
      if (boost::regex_match(token, withValue)) continue;
      switches[token] = std::wstring();
    }
  }
}

std::wstring CommandLineArgs::QuoteValue(const std::wstring& value, bool always) {
  if (!always && !value.empty() && value.find_first_of(L" \t\"") == std::wstring::npos) return value;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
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
  const std::wstring path = FSUtilBase::GetModuleFilePathOrEmpty();
  size_t pos = 0;
  if (!path.empty()) {
    size_t found = commandLine.find(path);
    if (found != std::wstring::npos) pos = found + path.size();
  }
  while (pos < commandLine.size() && commandLine[pos] == L'"') ++pos;
  while (pos < commandLine.size() && std::iswspace(commandLine[pos])) ++pos;
  return commandLine.substr(pos);
}
