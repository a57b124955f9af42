// Every network failure: a code, a message (also the what text) and the URL of the operation.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace http {

class rest_error : public std::runtime_error {
 public:
  rest_error(uint16_t code, const std::string& message, const std::string& url)
      : std::runtime_error(message), code_(code), url_(url) {}
  ~rest_error() override = default;
  const char* what() const noexcept override { return std::runtime_error::what(); }
  // A copy of the most-derived error, for handing to another thread.
  virtual std::shared_ptr<rest_error> Clone() const = 0;

  uint16_t Code() const { return code_; }
  std::string Message() const { return what(); }
  const std::string& Url() const { return url_; }

 private:
  uint16_t code_;
  std::string url_;
};

std::string StatusText(long status);

class server_error : public rest_error {
 public:
  server_error(long status, const std::string& message, const std::string& url)
      : rest_error(static_cast<uint16_t>(status), message.empty() ? StatusText(status) : message, url) {}
  std::shared_ptr<rest_error> Clone() const override { return std::make_shared<server_error>(*this); }
};

class connection_error : public rest_error {
 public:
  connection_error(uint16_t code, const std::string& message, const std::string& url)
      : rest_error(code, message, url) {}
  std::shared_ptr<rest_error> Clone() const override { return std::make_shared<connection_error>(*this); }
};

class cancel_error : public connection_error {
 public:
  explicit cancel_error(const std::string& url)
      : connection_error(42, "An operation was cancelled by a user.", url) {}
  std::shared_ptr<rest_error> Clone() const override { return std::make_shared<cancel_error>(*this); }
};

// Turns a CURLcode into the family's error; 0 returns quietly.
void ThrowOnCurlError(int code, const std::string& url);

}  // namespace http
