#include "BoundedJson.h"

#include <winsim/filesystem.h>
#include <winsim/windows.h>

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
  const std::string shown = fs::path(path).string();
  // Shared with every other handle, as a reader that changes nothing should be.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  // A pipe or a device put at a file's name would hold the reader as long as its writer likes.
  if (GetFileType(file) != FILE_TYPE_DISK) throw std::runtime_error("The file " + shown + " is not a regular file");
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) > kMaxBytes)
    throw std::runtime_error("The file " + shown + " is longer than " + std::to_string(kMaxBytes) + " bytes");
  bytes->clear();
  char chunk[64 * 1024];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &read, nullptr))
      throw std::runtime_error("Cannot read the file " + shown);
    if (read == 0) break;
    bytes->append(chunk, read);
    // The file may grow while it is read.
    if (bytes->size() > kMaxBytes)
      throw std::runtime_error("The file " + shown + " is longer than " + std::to_string(kMaxBytes) + " bytes");
  }
  return true;
}

}  // namespace BoundedJson
