#pragma once

#include <map>
#include <string>

// The process's switches, parsed once from the command line. Names and values are lower case.
// The line is split into arguments as Windows splits it (CommandLineToArgvW): a quoted value
// arrives without its quotes.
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

  // A value as a command line hands it to the next process, which reads it back unchanged:
  // between double quotes, its quotes and the backslashes before them escaped. Unless always,
  // a value without blanks or quotes goes as it is.
  static std::wstring QuoteValue(const std::wstring& value, bool always = true);

 private:
  std::map<std::wstring, std::wstring> switches;
  std::wstring commandLine;
};
