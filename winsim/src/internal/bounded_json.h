// JSON that reaches the machine from another process (a request line on a socket) has its
// nesting bounded before it is parsed: copies and dumps of a value recurse once per level, and
// a deep one would end the whole process instead of getting an error reply.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace winsim::detail {

inline constexpr int kMaxJsonDepth = 256;

// The parser's errors, or std::invalid_argument for nesting deeper than kMaxJsonDepth.
inline nlohmann::json ParseBoundedJson(const std::string& text) {
  int depth = 0;
  bool quoted = false, escaped = false;
  for (char c : text) {
    if (quoted) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw std::invalid_argument("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return nlohmann::json::parse(text);
}

}  // namespace winsim::detail
