#pragma once

#include <map>
#include <string>

// The process's switches, parsed once from the command line. Names and values are lower case.
class CommandLineArgs {
 public:
  static CommandLineArgs& Instance();

  bool HasSwitch(const std::wstring& name) const;
  std::wstring GetValue(const std::wstring& name) const;
  // -1 absent or unknown word, 0 "no"/"0", 1 "yes"/"1", 2 present without a value.
  int GetBool(const std::wstring& name) const;
  // What follows the program path, letter case unchanged.
  std::wstring GetArguments() const;

  // Parses a given command line; Instance() parses the process's own.
  explicit CommandLineArgs(const std::wstring& commandLine);

 private:
  std::map<std::wstring, std::wstring> switches;
  std::wstring commandLine;
};
