// Task Scheduler 2.0: the service object, task folders, task definitions (registration info,
// principal, settings, triggers, actions) and registered tasks.
//
// Tasks are kept as Task Scheduler XML (UTF-16 with a byte-order mark) under
// C:\Windows\System32\Tasks, a folder per task folder, a file per task, as Windows keeps them.
// Names are looked up ignoring case, as on Windows; the stored spelling is the first one given.
// Changing tasks or folders needs an elevated user (else E_ACCESSDENIED). Every failure also sets
// the thread's error information with the code's system text, which GetErrorInfo hands over.
// "faults/taskschd/<Operation>": <HRESULT> makes one operation of every object fail, where
// <Operation> is e.g. "Connect", "GetFolder", "CreateFolder", "RegisterTaskDefinition".
#pragma once

#include "winsim/com.h"

#include <string>
#include <vector>

extern const CLSID CLSID_TaskScheduler;
extern const IID IID_ITaskService;
extern const IID IID_ITaskFolder;
extern const IID IID_ITaskFolderCollection;
extern const IID IID_IRegisteredTask;
extern const IID IID_IRegisteredTaskCollection;
extern const IID IID_ITaskDefinition;
extern const IID IID_IRegistrationInfo;
extern const IID IID_IPrincipal;
extern const IID IID_ITaskSettings;
extern const IID IID_ITriggerCollection;
extern const IID IID_ITrigger;
extern const IID IID_IDailyTrigger;
extern const IID IID_IRepetitionPattern;
extern const IID IID_IActionCollection;
extern const IID IID_IAction;
extern const IID IID_IExecAction;

typedef enum _TASK_LOGON_TYPE {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6
} TASK_LOGON_TYPE;

typedef enum _TASK_RUNLEVEL { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 } TASK_RUNLEVEL_TYPE;

typedef enum _TASK_TRIGGER_TYPE2 {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9
} TASK_TRIGGER_TYPE2;

typedef enum _TASK_ACTION_TYPE { TASK_ACTION_EXEC = 0 } TASK_ACTION_TYPE;

typedef enum _TASK_CREATION {
  TASK_VALIDATE_ONLY = 0x1,
  TASK_CREATE = 0x2,
  TASK_UPDATE = 0x4,
  TASK_CREATE_OR_UPDATE = 0x6,
  TASK_DISABLE = 0x8
} TASK_CREATION;

#define TASK_ENUM_HIDDEN 0x1

#define SCHED_E_INVALIDVALUE ((HRESULT)0x80041318L)
#define SCHED_E_MISSINGNODE ((HRESULT)0x80041319L)
#define SCHED_E_MALFORMEDXML ((HRESULT)0x8004131AL)
#define SCHED_E_TRIGGER_NOT_FOUND ((HRESULT)0x80041309L)
#define SCHED_E_TASK_NOT_READY ((HRESULT)0x8004130AL)
#define ERROR_ONLY_IF_CONNECTED 1251L

struct IRegistrationInfo : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Author(BSTR* author) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Author(BSTR author) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR description) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Version(BSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Version(BSTR version) = 0;
};

struct IPrincipal : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* logon) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE logon) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* group) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_GroupId(BSTR group) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE level) = 0;
};

struct ITaskSettings : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_StartWhenAvailable(VARIANT_BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RunOnlyIfNetworkAvailable(VARIANT_BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL value) = 0;
  // "PT72H" by default.
  virtual HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* limit) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) = 0;
};

// Durations are XML durations ("PT4H", "P95D", "P1DT30M"); an interval must lie between one
// minute and 31 days and a duration must not be shorter than the interval.
struct IRepetitionPattern : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Interval(BSTR* interval) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Interval(BSTR interval) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Duration(BSTR* duration) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Duration(BSTR duration) = 0;
};

struct ITrigger : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern** pattern) = 0;
  // "YYYY-MM-DDTHH:MM:SS", with "Z" for UTC or without for the local time.
  virtual HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR* start) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL value) = 0;
};

struct IDailyTrigger : ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_DaysInterval(short* days) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DaysInterval(short days) = 0;
};

struct ITriggerCollection : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(long* count) = 0;
  // Items count from 1.
  virtual HRESULT STDMETHODCALLTYPE get_Item(long index, ITrigger** trigger) = 0;
  // Only daily triggers are kept here; another type gives E_NOTIMPL.
  virtual HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
};

struct IAction : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* type) = 0;
};

struct IExecAction : IAction {
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Path(BSTR path) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* arguments) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* directory) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR directory) = 0;
};

struct IActionCollection : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(long* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(long index, IAction** action) = 0;
  virtual HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** action) = 0;
};

struct ITaskDefinition : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** triggers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** principal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** actions) = 0;
  // The definition as Task Scheduler XML.
  virtual HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* xml) = 0;
};

struct IRegisteredTask : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  // "\Folder\Task".
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** definition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Xml(BSTR* xml) = 0;
};

struct IRegisteredTaskCollection : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // index: VT_I4 from 1, or VT_BSTR a name.
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRegisteredTask** task) = 0;
};

struct ITaskFolder;

struct ITaskFolderCollection : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // index: VT_I4 from 1, or VT_BSTR a name.
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ITaskFolder** folder) = 0;
};

struct ITaskFolder : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
  // A path below this folder ("Sub\Sub2") or from the root ("\Sub"); missing: ERROR_FILE_NOT_FOUND.
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** folders) = 0;
  // An existing name (in any case): ERROR_ALREADY_EXISTS.
  virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR name, VARIANT sddl, ITaskFolder** folder) = 0;
  // Missing: ERROR_FILE_NOT_FOUND; holding tasks or folders: ERROR_DIR_NOT_EMPTY.
  virtual HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR name, LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** task) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** tasks) = 0;
  // Missing: ERROR_FILE_NOT_FOUND.
  virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) = 0;
  // flags TASK_CREATE (an existing task: ERROR_ALREADY_EXISTS), TASK_UPDATE (a missing one:
  // ERROR_FILE_NOT_FOUND) or both. A definition without an action: SCHED_E_MISSINGNODE; a value
  // out of range (a start boundary, a repetition, a logon type): SCHED_E_INVALIDVALUE.
  virtual HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                                                           VARIANT userId, VARIANT password,
                                                           TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                           IRegisteredTask** task) = 0;
};

struct ITaskService : IDispatch {
  // "\" is the root; before Connect: HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED).
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** definition) = 0;
  // Empty variants: the local machine and the caller's account; a named server other than this
  // machine: HRESULT_FROM_WIN32(ERROR_BAD_NETPATH).
  virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* connected) = 0;
};

namespace winsim {

// The machine's tasks, as the scheduler sees them (for the winsim tool and tests).
struct ScheduledTask {
  std::wstring path;  // "\Folder\Task"
  std::wstring author, description, version;
  int logonType = 0;
  std::wstring userId, groupId;
  int runLevel = 0;
  bool enabled = true, startWhenAvailable = false, runOnlyIfNetworkAvailable = false;
  struct Trigger {
    std::wstring type;  // "Calendar" for a daily trigger
    std::wstring startBoundary;
    int daysInterval = 1;
    std::wstring repetitionInterval, repetitionDuration;
  };
  std::vector<Trigger> triggers;
  struct Action {
    std::wstring command, arguments, workingDirectory;
  };
  std::vector<Action> actions;
  // Of the last run that the scheduler started: the time (UTC, "YYYY-MM-DDTHH:MM:SSZ") and the
  // exit code; empty and 0x41303 (never run) before.
  std::wstring lastRunTime;
  DWORD lastRunResult = 0x41303;
};

std::vector<ScheduledTask> ScheduledTasks();

// Starts the task's actions as the scheduler does: each command line in the machine, under the
// task's principal, and waits for it; the last exit code is recorded. False when there is no
// such task (or it has no action that starts), with a reason.
bool RunScheduledTask(const std::wstring& path, DWORD* exitCode, std::string* error);

// The tasks whose triggers fell due at or before `nowUtc` (seconds since 1970) since their last
// run (or since their start boundary), run one after another. Their paths are returned.
std::vector<std::wstring> RunDueTasks(long long nowUtc);

}  // namespace winsim
