#include "FileVersion.h"

#include <boost/regex.hpp>

#include <sstream>
#include <tuple>

namespace Config {

FileVersion::FileVersion(std::wstring text) {
  // The separators are any character: "1,2,3,4" and "1.2.3.4-beta" are versions too.
  static const boost::wregex kPattern(L"(\\d+).(\\d+).(\\d+).(\\d+).*?", boost::regex::perl);
  try {
    if (!boost::regex_match(text, kPattern)) return;
    std::wistringstream in(text);
    wchar_t sep = 0;
    uint32_t parts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !in.get(sep)) break;
      if (!(in >> parts[i])) {
        parts[i] = 0;
        break;
      }
    }
    first_ = parts[0];
    second_ = parts[1];
    third_ = parts[2];
    fourth_ = parts[3];
  } catch (const std::exception&) {
  }
}

std::string FileVersion::ToString() const {
  return std::to_string(first_) + "." + std::to_string(second_) + "." + std::to_string(third_) + "." +
         std::to_string(fourth_);
}

std::wstring FileVersion::ToWString() const {
  return std::to_wstring(first_) + L"." + std::to_wstring(second_) + L"." + std::to_wstring(third_) + L"." +
         std::to_wstring(fourth_);
}

bool FileVersion::operator<(const FileVersion& other) const {
  return std::tie(first_, second_, third_, fourth_) < std::tie(other.first_, other.second_, other.third_, other.fourth_);
}

bool FileVersion::operator==(const FileVersion& other) const {
  return first_ == other.first_ && second_ == other.second_ && third_ == other.third_ && fourth_ == other.fourth_;
}

bool FileVersion::operator>(const FileVersion& other) const { return !(*this == other) && !(*this < other); }

}  // namespace Config
