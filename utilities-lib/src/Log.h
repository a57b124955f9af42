// The process logger: one text file per run, one record per log statement.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

namespace Log {

namespace Level {
enum Enum : int32_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// Writes the severity letter (T, D, I, W, E, F), or the decimal for an unknown value.
std::ostream& operator<<(std::ostream& out, Enum level);
std::wostream& operator<<(std::wostream& out, Enum level);
}  // namespace Level

class Logger {
 public:
  Logger(const std::wstring& folder, Level::Enum level, uint32_t size, uint32_t fileCount);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetDebugLevel();
  Level::Enum GetCurrentLevel() const;
  // Full Windows path of the file being written; empty before the first record.
  std::wstring GetCurrentFileName() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide slot; empty until the shell stores a logger. Threads that run while the slot
// may change read and write it through CurrentLogger and SetLogger only.
std::shared_ptr<Logger>& LoggerInstance();
// A copy of the slot's logger, taken atomically; empty when none is stored.
std::shared_ptr<Logger> CurrentLogger();
// Replaces the slot's logger atomically (an empty pointer releases it).
void SetLogger(std::shared_ptr<Logger> logger);

namespace detail {

// One log statement: holds the logger while the record is built, pushes it when done.
class Statement {
 public:
  Statement(Level::Enum level, const wchar_t* tag, const char* file, int line, const char* function);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Open() const { return open_; }
  class RecordStream& Stream();
  void Done();

 private:
  struct Record;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<Record> record_;
  bool open_ = false;
  int uncaught_;
};

// The message of a record: wide text; narrow text is taken as UTF-8.
class RecordStream {
 public:
  explicit RecordStream(std::wostream& out) : out_(out) {}
  template <class T>
  RecordStream& operator<<(const T& value) {
    out_ << value;
    return *this;
  }
  RecordStream& operator<<(const std::string& text);
  RecordStream& operator<<(const char* text);
  RecordStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  RecordStream& operator<<(char c);
  RecordStream& operator<<(std::wostream& (*manip)(std::wostream&)) {
    out_ << manip;
    return *this;
  }

 private:
  std::wostream& out_;
};

}  // namespace detail

}  // namespace Log

// LOG_RECORD(Log::Level::Info, L"util") << "text" << value;
// The text is built only when the record passes the level filter.
#define LOG_RECORD(level, tag)                                                                     \
  for (::Log::detail::Statement log_statement_(level, tag, __FILE__, __LINE__, __func__);         \
       log_statement_.Open(); log_statement_.Done())                                               \
  log_statement_.Stream()

// The same with the function name given, for records written inside a lambda or thread body.
#define LOG_RECORD_F(level, tag, function)                                                         \
  for (::Log::detail::Statement log_statement_(level, tag, __FILE__, __LINE__, function);          \
       log_statement_.Open(); log_statement_.Done())                                               \
  log_statement_.Stream()
