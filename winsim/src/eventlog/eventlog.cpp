#include "winsim/eventlog.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/winerror.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

const char kEventLog[] = "/eventlog-application.jsonl";
const char kDebugOutput[] = "/debug-output.txt";

struct EventSource {
  unsigned magic = 0x45564C47;
  std::wstring name;
};

// One append per record, under a lock of the file, so that record numbers follow the lines.
void Append(const char* file, const std::string& text, bool numbered, nlohmann::json record) {
  const std::string path = winsim::MachineRoot() + file;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = text;
  if (numbered) {
    flock(fd, LOCK_EX);
    unsigned long long count = 0;
    std::ifstream in(path);
    std::string existing;
    while (std::getline(in, existing)) ++count;
    record["record"] = count + 1;
    line = record.dump() + "\n";
  }
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  if (numbered) flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  if ((server && *server) || !source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winsim::EnsureMachine();
  auto* s = new EventSource;
  s->name = source;
  return reinterpret_cast<HANDLE>(s);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD numStrings, DWORD,
                  LPCWSTR* strings, void*) {
  auto* source = reinterpret_cast<EventSource*>(eventLog);
  if (!source || source->magic != 0x45564C47 || (numStrings > 0 && !strings)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  nlohmann::json record = {{"source", winsim::ToUtf8(source->name)},
                           {"type", type},
                           {"category", category},
                           {"event_id", eventId},
                           {"pid", static_cast<DWORD>(getpid())}};
  nlohmann::json texts = nlohmann::json::array();
  for (WORD i = 0; i < numStrings; ++i) texts.push_back(winsim::ToUtf8(strings[i] ? strings[i] : L""));
  record["strings"] = texts;
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &parts);
  record["time"] = when;
  Append(kEventLog, std::string(), true, record);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  auto* source = reinterpret_cast<EventSource*>(eventLog);
  if (!source || source->magic != 0x45564C47) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  source->magic = 0;
  delete source;
  return TRUE;
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  Append(kDebugOutput, winsim::ToUtf8(text), false, nullptr);
}

namespace winsim {

std::vector<EventLogRecord> EventLogRecords() {
  std::vector<EventLogRecord> records;
  std::ifstream in(MachineRoot() + kEventLog);
  std::string line;
  while (std::getline(in, line)) {
    try {
      auto j = nlohmann::json::parse(line);
      EventLogRecord r;
      r.recordNumber = j.value("record", 0ull);
      r.source = FromUtf8(j.value("source", ""));
      r.type = j.value("type", 0);
      r.category = j.value("category", 0);
      r.eventId = j.value("event_id", 0u);
      r.processId = j.value("pid", 0u);
      r.time = j.value("time", "");
      for (const auto& s : j.value("strings", nlohmann::json::array())) r.strings.push_back(FromUtf8(s.get<std::string>()));
      records.push_back(std::move(r));
    } catch (const std::exception&) {
      // a line cut by a crash is skipped
    }
  }
  return records;
}

std::wstring DebugOutput() {
  std::ifstream in(MachineRoot() + kDebugOutput, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromUtf8(all);
}

}  // namespace winsim
