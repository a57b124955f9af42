// A logger for one test, and the records written since the last look.
#pragma once

#include "Log.h"

#include <winsim/machine.h>
#include <winsim/strings.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

class LogCapture {
 public:
  // Installs the logger in the shared slot, so records written by the code under test reach this
  // object's file.
  LogCapture() : logger_(std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Trace, 20971520, 50)) {
    Log::LoggerInstance() = logger_;
  }
  ~LogCapture() { Log::LoggerInstance().reset(); }

  // The text written since the previous call.
  std::string Fresh() {
    // The whole file is read again on each call, and seen_ is the byte count already returned. A
    // file that has not grown gives an empty string.
    std::string all = ReadAll();
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
    seen_ = all.size();
    return fresh;
  }

 private:
  std::string ReadAll() const {
    std::wstring file = logger_->GetCurrentFileName();
    if (file.empty()) return std::string();
    std::ifstream in(winsim::HostPath(file).value_or(""), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::shared_ptr<Log::Logger> logger_;
  size_t seen_ = 0;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}
