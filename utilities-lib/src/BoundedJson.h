// JSON documents that come from outside the process (a file any user may write, a resource of a
// copied executable, a server's answer) are bounded before they are parsed: copies and dumps of
// a value recurse once per level, so a deeply nested document would end the process, and a file
// without end would be read whole.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace BoundedJson {

constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
constexpr int kMaxDepth = 256;

// Throws nlohmann::json::parse_error, so that every handler of a malformed document takes it,
// when the text is longer than kMaxBytes or nests deeper than kMaxDepth.
void Check(const std::string& text);

template <class Json>
Json Parse(const std::string& text) {
  Check(text);
  return Json::parse(text);
}

// The whole file through the machine's file functions, opened without waiting. False when it
// does not open (or is a folder); std::runtime_error when it is no regular file (a pipe, a
// device), cannot be read or is longer than kMaxBytes.
bool ReadFile(const std::wstring& path, std::string* bytes);

}  // namespace BoundedJson
