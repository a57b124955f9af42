// The Application event log and the debugger's output stream of the machine. Records are kept
// in the machine's root; `winsim eventlog` lists them.
#pragma once

#include "winsim/base.h"

#include <string>
#include <vector>

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// A source handle of the local machine's Application log; a remote server gives null with
// ERROR_INVALID_PARAMETER.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

void OutputDebugStringW(LPCWSTR text);

namespace winsim {

struct EventLogRecord {
  unsigned long long recordNumber = 0;
  std::wstring source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::wstring> strings;
  DWORD processId = 0;
  std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};
std::vector<EventLogRecord> EventLogRecords();
// Everything OutputDebugStringW sent, in order.
std::wstring DebugOutput();

}  // namespace winsim
