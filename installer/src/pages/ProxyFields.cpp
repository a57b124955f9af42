#include "ProxyFields.h"

#include <boost/regex.hpp>

#include <cstdio>
#include <stdexcept>

namespace VeldInstaller {

bool IsValidIPv4(const std::wstring& text) {
  static const boost::wregex pattern(L"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\\.|$)){4}");
  return boost::regex_match(text, pattern);
}

bool IsValidPort(const std::wstring& text) {
  int value = 0;
  try {
    value = std::stoi(text);
  } catch (const std::exception&) {
    return false;
  }
  const unsigned int port = static_cast<unsigned int>(value);
  if (port == 0) return text.size() == 1;
  return port <= 65535;
}

void FormatMaskedIPv4(std::string& text) {
  if (text.empty()) return;
  int a = 0, b = 0, c = 0, d = 0;
  char s1 = 0, s2 = 0, s3 = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c%d%c%d%n", &a, &s1, &b, &s2, &c, &s3, &d, &used) != 7 ||
      static_cast<size_t>(used) != text.size())
    return;
  char out[64];
  std::snprintf(out, sizeof out, "%03d%c%03d%c%03d%c%03d", a, s3, b, s3, c, s3, d);
  text = out;
}

}  // namespace VeldInstaller
