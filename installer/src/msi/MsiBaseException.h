// Root of the Windows Installer failures: a code and a UTF-8 message (also the what() text).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace MSIInstaller {

class MsiBaseException : public std::runtime_error {
 public:
  MsiBaseException(int32_t code, const std::string& message)
      : std::runtime_error(message), code_(code), message_(message) {}

  int32_t Code() const { return code_; }
  const std::string& Message() const { return message_; }

 protected:
  int32_t code_;
  std::string message_;
};

}  // namespace MSIInstaller
