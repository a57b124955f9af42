/*
 * Gives an installer error its code: a nonzero one is kept, and 0 makes the constructor search the
 * message for one.
 */
#include "MsiError.h"

#include <boost/regex.hpp>

#include <limits>

namespace MSIInstaller {

MsiError::MsiError(int32_t code, const std::string& message)
    : MsiBaseException(code != 0 ? code : MsiErrorTextToCode(message), message) {}

int32_t MsiErrorTextToCode(const std::string& message) {
  if (message.find("ERROR_CREATE_FAILED") != std::string::npos) return 1631;
  if (message.find("ERROR_INVALID_PARAMETER") != std::string::npos) return 87;
  if (message.find("ERROR_OPEN_FAILED") != std::string::npos) return 110;
  try {
    boost::smatch match;
    static const boost::regex digits("(\\d+)");
    if (!boost::regex_search(message, match, digits)) return 0;
    const std::string run = match[1].str();
    // A uint32_t has at most ten digits, so longer runs are refused before the conversion.
    if (run.size() > 10) return 0;
    const unsigned long long value = std::stoull(run);
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
    // Codes above INT32_MAX keep their bits and turn negative: 2147942405 becomes -2147024891.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  } catch (...) {
    return 0;
  }
}

}  // namespace MSIInstaller
