#include "Log.h"

#include "AdministratorsDacl.h"
#include "FSUtilBase.h"

#include <winsim/windows.h>
#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/locale/generator.hpp>

#include <iomanip>
#include <sstream>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

BOOST_LOG_ATTRIBUTE_KEYWORD(log_severity, "Severity", Log::Level::Enum)
BOOST_LOG_ATTRIBUTE_KEYWORD(log_timestamp, "TimeStamp", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(log_thread, "ThreadID", DWORD)

namespace Log {

namespace {

template <class Out>
Out& WriteLevel(Out& out, Level::Enum level) {
  static const char* const kLetters[] = {"T", "D", "I", "W", "E", "F"};
  int v = static_cast<int>(level);
  if (v >= 0 && v <= 5)
    out << kLetters[v];
  else
    out << v;
  return out;
}

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

// The thread id as "0x" and eight lower-case hex digits.
struct ThreadIdFormatter {
  void operator()(logging::record_view const& rec, logging::formatting_ostream& strm) const {
    auto id = logging::extract<DWORD>("ThreadID", rec);
    std::ostringstream hex;
    hex << "0x" << std::hex << std::nouppercase << std::setw(8) << std::setfill('0') << (id ? *id : 0u);
    strm << hex.str();
  }
};

}  // namespace

namespace Level {
std::ostream& operator<<(std::ostream& out, Enum level) { return WriteLevel(out, level); }
std::wostream& operator<<(std::wostream& out, Enum level) { return WriteLevel(out, level); }
}  // namespace Level

struct Logger::Impl {
  boost::shared_ptr<logging::core> core = logging::core::get();
  logging::sources::severity_logger_mt<Level::Enum> source;
  Level::Enum level = Level::Info;
  boost::shared_ptr<FileSink> sink;
};

Logger::Logger(const std::wstring& folder, Level::Enum level, uint32_t size, uint32_t fileCount)
    : impl_(std::make_unique<Impl>()) {
  impl_->level = level;

  std::wstring stem = winsim::filesystem::path(FSUtilBase::GetModuleFilePathOrEmpty()).stem().wstring();
  std::wstring name = L"%Y.%m.%d_%H.%M.%S_" + stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L".txt";

  // Boost.Log opens its files itself, so it is handed the machine's folder for the Windows one.
  winsim::filesystem::create_directories(winsim::filesystem::path(folder));
  std::string hostFolder = winsim::HostPath(folder).value_or(winsim::ToUtf8(folder));
  std::string pattern = hostFolder + "/" + winsim::ToUtf8(name);

  // The sink only converts the records' wide text to UTF-8: the conversion facet alone is made,
  // not the collation, formatting and calendar data of a whole locale, which take milliseconds.
  boost::locale::generator generator;
  generator.categories(boost::locale::codepage_facet);
  std::locale utf8 = generator("en_US.UTF-8");

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = pattern, keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
      keywords::rotation_size = size, keywords::auto_flush = true, keywords::enable_final_rotation = true,
      keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing);
  backend->set_file_collector(sinks::file::make_collector(keywords::target = hostFolder, keywords::max_size = size,
                                                          keywords::min_free_space = size,
                                                          keywords::max_files = fileCount));
  // Only this run's own files are counted and rotated away: the folder also holds earlier runs'
  // logs, the analytics queue and the MSI logs, which are not the logger's to remove.
  backend->scan_for_files(sinks::file::scan_matching);

  auto sink = boost::make_shared<FileSink>(backend);
  // Lines end as text-mode files end them on Windows: carriage return and line feed.
  sink->set_formatter(expr::stream << "[" << log_severity << "]"
                                   << "[" << expr::format_date_time(log_timestamp, "%Y-%m-%d %H:%M:%S") << "]"
                                   << "[" << expr::wrap_formatter(ThreadIdFormatter()) << "]" << expr::message
                                   << "\r\n");
  sink->imbue(utf8);
  impl_->core->add_sink(sink);

  impl_->core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
  impl_->core->add_global_attribute("ThreadID", logging::attributes::make_function(&GetCurrentThreadId));
  impl_->core->set_filter(log_severity >= level);
  impl_->sink = sink;
}

Logger::~Logger() {
  try {
    std::wstring file = GetCurrentFileName();
    // Read by the user and attached to reports; changed by administrators only.
    if (!file.empty()) SetAdministratorsDacl(file, true);
  } catch (...) {
  }
  // The logging core is the process's: left there, the sink would keep the file open to the end
  // of the process, and the folder that holds it could not be removed.
  try {
    if (impl_->sink) {
      impl_->core->remove_sink(impl_->sink);
      impl_->sink->flush();
      impl_->sink.reset();
    }
  } catch (...) {
  }
}

void Logger::SetDebugLevel() {
  impl_->core->reset_filter();
  impl_->core->set_filter(log_severity >= Level::Debug);
  impl_->level = Level::Debug;
}

Level::Enum Logger::GetCurrentLevel() const { return impl_->level; }

std::wstring Logger::GetCurrentFileName() const {
  if (!impl_->sink) return std::wstring();
  auto backend = impl_->sink->locked_backend();
  auto name = backend->get_current_file_name();
  if (name.empty()) return std::wstring();
  return winsim::WindowsPathOfHost(name.string());
}

std::shared_ptr<Logger>& LoggerInstance() {
  static std::shared_ptr<Logger> instance;
  return instance;
}

std::shared_ptr<Logger> CurrentLogger() { return std::atomic_load(&LoggerInstance()); }

void SetLogger(std::shared_ptr<Logger> logger) { std::atomic_store(&LoggerInstance(), std::move(logger)); }

namespace detail {

struct Statement::Record {
  logging::record rec;
  std::unique_ptr<logging::wrecord_ostream> stream;
  std::unique_ptr<RecordStream> wrapper;
};

Statement::Statement(Level::Enum level, const wchar_t* tag, const char* file, int line, const char* function)
    : logger_(CurrentLogger()), uncaught_(std::uncaught_exceptions()) {
  if (!logger_) return;
  auto& source = logger_->impl().source;
  logging::record rec;
  try {
    rec = source.open_record(keywords::severity = level);
  } catch (...) {
    return;
  }
  if (!rec) return;
  record_ = std::make_unique<Record>();
  record_->rec = std::move(rec);
  record_->stream = std::make_unique<logging::wrecord_ostream>(record_->rec);
  record_->wrapper = std::make_unique<RecordStream>(record_->stream->stream());
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  std::string fn = function;
  if (fn == "operator()") fn = "operator ()";
  *record_->wrapper << L"[" << tag << L"][" << base << ":" << line << L"][" << fn << L"]: ";
  open_ = true;
}

Statement::~Statement() {
  if (record_ && std::uncaught_exceptions() > uncaught_) record_.reset();
}

RecordStream& Statement::Stream() { return *record_->wrapper; }

void Statement::Done() {
  open_ = false;
  if (!record_) return;
  if (std::uncaught_exceptions() <= uncaught_) {
    // A file that cannot be opened or written loses the record; the code that logs goes on.
    try {
      record_->stream->flush();
      logger_->impl().source.push_record(std::move(record_->rec));
    } catch (...) {
    }
  }
  record_.reset();
}

RecordStream& RecordStream::operator<<(const std::string& text) {
  out_ << winsim::FromUtf8(text);
  return *this;
}

RecordStream& RecordStream::operator<<(const char* text) {
  out_ << winsim::FromUtf8(text ? text : "");
  return *this;
}

RecordStream& RecordStream::operator<<(char c) {
  out_ << static_cast<wchar_t>(static_cast<unsigned char>(c));
  return *this;
}

}  // namespace detail

}  // namespace Log
