// The machine's task store: task definitions as data, their Task Scheduler XML, and the
// folders and files under C:\Windows\System32\Tasks.
#pragma once

#include "winsim/base.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim::taskschd {

struct TriggerData {
  int type = 2;  // TASK_TRIGGER_DAILY
  std::wstring startBoundary;
  int daysInterval = 1;
  std::wstring interval, duration;
  bool enabled = true;
};

struct ActionData {
  std::wstring path, arguments, workingDirectory;
};

struct Definition {
  std::wstring author, description, version, uri;
  std::wstring userId, groupId;
  int logonType = 0;
  int runLevel = 0;
  bool startWhenAvailable = false, runOnlyIfNetworkAvailable = false, enabled = true;
  std::wstring executionTimeLimit = L"PT72H";
  std::vector<std::shared_ptr<TriggerData>> triggers;
  std::vector<std::shared_ptr<ActionData>> actions;
};

std::wstring ToXml(const Definition& d);
// nullopt when the text is not a task document.
std::optional<Definition> FromXml(const std::wstring& xml);

// Folder paths are "\" or "\A\B"; names are single components.
bool ValidName(const std::wstring& name);
// "\A\B" from a folder path and a relative or rooted path; nullopt for an invalid one.
std::optional<std::wstring> JoinTaskPath(const std::wstring& folder, const std::wstring& path);
std::wstring LastComponent(const std::wstring& path);
std::wstring ParentPath(const std::wstring& path);

// Host paths of the store. An existing component is found ignoring case.
std::string HostOf(const std::wstring& taskPath);
bool FolderExists(const std::wstring& folderPath);
bool TaskExists(const std::wstring& taskPath);
// Stored spellings of the sub-folders and tasks of a folder, sorted.
std::vector<std::wstring> SubFolders(const std::wstring& folderPath);
std::vector<std::wstring> Tasks(const std::wstring& folderPath);
// The stored spelling of an existing entry's path.
std::wstring StoredPath(const std::wstring& path);

bool MakeFolder(const std::wstring& folderPath);
bool RemoveFolder(const std::wstring& folderPath);
bool WriteTask(const std::wstring& taskPath, const Definition& d);
std::optional<Definition> ReadTask(const std::wstring& taskPath);
bool RemoveTask(const std::wstring& taskPath);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[Z]" (local time without "Z"); nullopt when malformed.
std::optional<long long> ParseBoundary(const std::wstring& text);
// Seconds of an XML duration ("PT4H", "P95D", "P1DT30M"); nullopt when malformed.
std::optional<long long> ParseDuration(const std::wstring& text);

// Last runs: "<machine root>/taskschd-runs.json", {"\\A\\Task": {"time": s, "result": code}}.
struct RunRecord {
  long long time = 0;
  DWORD result = 0x41303;
};
std::optional<RunRecord> LastRun(const std::wstring& taskPath);
void RecordRun(const std::wstring& taskPath, const RunRecord& record);
void ForgetRun(const std::wstring& taskPath);

}  // namespace winsim::taskschd
