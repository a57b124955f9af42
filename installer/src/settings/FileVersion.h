#pragma once

#include <cstdint>
#include <string>

namespace Config {

// A four-part version "a.b.c.d"; text that is not one gives 0.0.0.0.
class FileVersion {
 public:
  FileVersion() = default;
  explicit FileVersion(std::wstring text);

  std::string ToString() const;
  std::wstring ToWString() const;

  bool operator<(const FileVersion& other) const;
  bool operator==(const FileVersion& other) const;
  bool operator>(const FileVersion& other) const;

 private:
  // Least significant first, as the parts are kept in memory.
  uint32_t fourth_ = 0;
  uint32_t third_ = 0;
  uint32_t second_ = 0;
  uint32_t first_ = 0;
};

}  // namespace Config
