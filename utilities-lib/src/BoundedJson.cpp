#include "BoundedJson.h"

#include <winsim/filesystem.h>

#include <stdexcept>

namespace BoundedJson {

void Check(const std::string& text) {
  if (text.size() > kMaxBytes)
    throw nlohmann::json::parse_error::create(
        101, kMaxBytes, "document longer than " + std::to_string(kMaxBytes) + " bytes", nullptr);
  int depth = 0;
  bool quoted = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
      if (++depth > kMaxDepth)
        throw nlohmann::json::parse_error::create(
            101, i + 1, "document nested deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

bool ReadFile(const std::wstring& path, std::string* bytes) {
  namespace fs = winsim::filesystem;
  std::error_code ec;
  if (fs::is_directory(fs::path(path), ec)) return false;  // a folder does not open as a file on Windows
  fs::ifstream in(fs::path(path), std::ios::binary);
  if (!in.is_open()) return false;
  bytes->clear();
  char chunk[64 * 1024];
  while (in) {
    in.read(chunk, sizeof chunk);
    bytes->append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes->size() > kMaxBytes)
      throw std::runtime_error("The file " + fs::path(path).string() + " is longer than " +
                               std::to_string(kMaxBytes) + " bytes");
  }
  if (in.bad()) throw std::runtime_error("Cannot read the file " + fs::path(path).string());
  return true;
}

}  // namespace BoundedJson
