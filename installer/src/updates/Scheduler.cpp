/*
 * Registers and removes a daily, repeating task in the Windows Task Scheduler through its COM
 * interfaces. AddTask and RemoveTask enter an apartment and run CreateTask or DeleteTaskAndFolders
 * inside Failure, which turns an exception into text for the log. Below them, Check turns a failed
 * HRESULT into an exception, so each step may rely on the ones before it, while ComRef, Text and
 * TextVariant release what they hold on the way out. Both operations walk the same two folder
 * levels, maker then product.
 */
#include "Scheduler.h"

#include "ComInitializer.h"
#include "ComRef.h"
#include "ComTextToUtf8.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "InstallerResources.h"
#include "Log.h"
#include "PublisherConfig.h"

#include <winsim/oleauto.h>
#include <winsim/taskschd.h>
#include <winsim/windows.h>

#include <ctime>
#include <cwchar>
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace VeldInstaller {

namespace {

// The task is found again by this name and the two folder names below. Changing one of them leaves
// a task registered under the old names out of reach of both AddTask and RemoveTask.
const wchar_t kTaskName[] = L"Installer updater";
const wchar_t kMakerFolder[] = L"Morlend Software";
const wchar_t kProductFolder[] = L"Tarn PDF Desktop 14";
const wchar_t kArguments[] = L"/check-updates";
const wchar_t kDescription[] = L"The task is designed to provide users with up-to-date installer information.";
const wchar_t kInteractiveUsers[] = L"S-1-5-4";

// A failed call raises the COM error with what the call left as error information.
template <class T>
void Check(HRESULT hr, T* object, REFIID iid) {
  // Success codes other than S_OK, such as S_FALSE, pass as well.
  if (FAILED(hr)) _com_issue_errorex(hr, object, iid);
}

// Owns a BSTR for the length of a call. A temporary Text lives until the full expression ends, so
// the string is still valid while the COM method runs.
class Text {
 public:
  explicit Text(const std::wstring& text) : text_(SysAllocString(text.c_str())) {
    // SysAllocString reports lack of memory only by returning null, which a COM method could take
    // for an empty string.
    if (!text_) _com_issue_error(E_OUTOFMEMORY);
  }
  ~Text() { SysFreeString(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

// Stands for an argument left out. It owns nothing, so it needs no VariantClear.
VARIANT EmptyVariant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// An empty string: the default security descriptor.
struct TextVariant {
  explicit TextVariant(const wchar_t* text) {
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text);
    if (!value.bstrVal) _com_issue_error(E_OUTOFMEMORY);
  }
  ~TextVariant() { VariantClear(&value); }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  VARIANT value;
};

std::wstring FolderName(ITaskFolder* folder) {
  BSTR name = nullptr;
  Check(folder->get_Name(&name), folder, IID_ITaskFolder);
  // A null BSTR is a valid empty string: SysStringLen gives 0 for it, and the name comes out
  // empty.
  std::wstring out(name ? name : L"", SysStringLen(name));
  SysFreeString(name);
  return out;
}

void CreateTaskService(ComRef<ITaskService>& service) {
  // There is no object yet to ask for error information, hence the null pointer.
  Check(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service.OutVoid()),
        static_cast<IUnknown*>(nullptr), IID_ITaskService);
  // Four empty arguments connect to the local computer as the current user. The service's other
  // methods fail until Connect has succeeded.
  Check(service->Connect(EmptyVariant(), EmptyVariant(), EmptyVariant(), EmptyVariant()), service.Get(),
        IID_ITaskService);
}

long CountSubFolders(ITaskFolder* folder) {
  ComRef<ITaskFolderCollection> folders;
  Check(folder->GetFolders(0, folders.Out()), folder, IID_ITaskFolder);
  LONG count = 0;
  Check(folders->get_Count(&count), folders.Get(), IID_ITaskFolderCollection);
  return count;
}

long CountTasks(ITaskFolder* folder) {
  ComRef<IRegisteredTaskCollection> tasks;
  Check(folder->GetTasks(0, tasks.Out()), folder, IID_ITaskFolder);
  LONG count = 0;
  Check(tasks->get_Count(&count), tasks.Get(), IID_IRegisteredTaskCollection);
  return count;
}

// Names are compared exactly: a folder that differs in letter case is not ours.
bool FindSubFolder(ITaskFolder* folder, const std::wstring& name, ComRef<ITaskFolder>& found) {
  ComRef<ITaskFolderCollection> folders;
  Check(folder->GetFolders(0, folders.Out()), folder, IID_ITaskFolder);
  LONG count = 0;
  Check(folders->get_Count(&count), folders.Get(), IID_ITaskFolderCollection);
  // Task Scheduler collections count from 1, so the last index is count itself.
  for (LONG i = 1; i <= count; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    ComRef<ITaskFolder> item;
    Check(folders->get_Item(index, item.Out()), folders.Get(), IID_ITaskFolderCollection);
    if (FolderName(item.Get()) == name) {
      *found.Out() = item.Get();
      // item releases its reference when this round ends, so found needs one of its own.
      item.Get()->AddRef();
      return true;
    }
  }
  return false;
}

void CreateSubFolder(ITaskFolder* folder, const std::wstring& name, ComRef<ITaskFolder>& made) {
  TextVariant defaultSecurity(L"");
  Check(folder->CreateFolder(Text(name), defaultSecurity.value, made.Out()), folder, IID_ITaskFolder);
}

// Leaves product holding the product's folder, with the missing levels created on the way and no
// task called taskName in it.
void OpenProductTaskFolder(ITaskService* service, const std::wstring& taskName, ComRef<ITaskFolder>& product) {
  ComRef<ITaskFolder> root;
  Check(service->GetFolder(Text(L"\\"), root.Out()), service, IID_ITaskService);
  ComRef<ITaskFolder> maker;
  if (!FindSubFolder(root.Get(), kMakerFolder, maker)) CreateSubFolder(root.Get(), kMakerFolder, maker);
  if (!FindSubFolder(maker.Get(), kProductFolder, product)) CreateSubFolder(maker.Get(), kProductFolder, product);
  // A task of the same name is replaced; there may be none.
  product->DeleteTask(Text(taskName), 0);
  IErrorInfo* ignored = nullptr;
  // GetErrorInfo takes the error object off the thread. Left there, the record of a failed
  // DeleteTask could be attached to a later, unrelated COM error.
  if (GetErrorInfo(0, &ignored) == S_OK && ignored) ignored->Release();
}

// Gives the time in UTC, marked by the final Z: 0 becomes 1970-01-01T00:00:00Z. If the conversion
// or the formatting fails, a fixed past date is used, so the trigger still gets a valid start.
std::wstring FormatTaskTime(time_t now) {
  std::tm utc = {};
  wchar_t buffer[100] = {0};
  if (!gmtime_r(&now, &utc) || std::wcsftime(buffer, 100, L"%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return L"2010-01-01T00:00:00Z";
  return buffer;
}

void SetRegistrationInfo(ITaskDefinition* definition) {
  ComRef<IRegistrationInfo> info;
  Check(definition->get_RegistrationInfo(info.Out()), definition, IID_ITaskDefinition);
  Check(info->put_Author(Text(INSTALLER_PUBLISHER)), info.Get(), IID_IRegistrationInfo);
  Check(info->put_Description(Text(kDescription)), info.Get(), IID_IRegistrationInfo);
  // The version of the installer copy that the task starts: after a self-update, the new one,
  // and the old one still when the new installer could not take its place.
  const std::wstring version = InstalledCopyVersion();
  // Without a known version the field is left unset and the task is registered all the same.
  if (!version.empty()) Check(info->put_Version(Text(version)), info.Get(), IID_IRegistrationInfo);
}

// The first start is the moment of registration. Durations are in ISO 8601 form: PT4H is four
// hours and P95D is 95 days, so a task registered at 09:00 UTC starts again at 13:00, 17:00 and so
// on.
void ConfigureDailyTrigger(ITrigger* trigger) {
  Check(trigger->put_StartBoundary(Text(FormatTaskTime(time(nullptr)))), trigger, IID_ITrigger);
  ComRef<IDailyTrigger> daily;
  // The interval in days exists only on the daily trigger's own interface, not on ITrigger.
  Check(trigger->QueryInterface(IID_IDailyTrigger, daily.OutVoid()), trigger, IID_ITrigger);
  Check(daily->put_DaysInterval(1), daily.Get(), IID_IDailyTrigger);
  ComRef<IRepetitionPattern> repetition;
  Check(trigger->get_Repetition(repetition.Out()), trigger, IID_ITrigger);
  Check(repetition->put_Duration(Text(L"P95D")), repetition.Get(), IID_IRepetitionPattern);
  Check(repetition->put_Interval(Text(L"PT4H")), repetition.Get(), IID_IRepetitionPattern);
}

void AddDailyTrigger(ITaskDefinition* definition) {
  ComRef<ITriggerCollection> triggers;
  Check(definition->get_Triggers(triggers.Out()), definition, IID_ITaskDefinition);
  ComRef<ITrigger> trigger;
  Check(triggers->Create(TASK_TRIGGER_DAILY, trigger.Out()), triggers.Get(), IID_ITriggerCollection);
  ConfigureDailyTrigger(trigger.Get());
}

void AddExecAction(ITaskDefinition* definition, const std::wstring& program, const std::wstring& arguments) {
  ComRef<IActionCollection> actions;
  Check(definition->get_Actions(actions.Out()), definition, IID_ITaskDefinition);
  ComRef<IAction> action;
  Check(actions->Create(TASK_ACTION_EXEC, action.Out()), actions.Get(), IID_IActionCollection);
  ComRef<IExecAction> exec;
  Check(action->QueryInterface(IID_IExecAction, exec.OutVoid()), action.Get(), IID_IAction);
  Check(exec->put_Path(Text(program)), exec.Get(), IID_IExecAction);
  Check(exec->put_Arguments(Text(arguments)), exec.Get(), IID_IExecAction);
}

// Nothing built here takes effect before RegisterTaskDefinition at the end. OpenProductTaskFolder
// has by then deleted the earlier task, so a failure in between leaves no task registered.
void CreateTask(const std::wstring& name, const std::wstring& program, const std::wstring& arguments) {
  ComRef<ITaskService> service;
  CreateTaskService(service);
  ComRef<ITaskFolder> folder;
  OpenProductTaskFolder(service.Get(), name, folder);

  ComRef<ITaskDefinition> definition;
  Check(service->NewTask(0, definition.Out()), service.Get(), IID_ITaskService);
  SetRegistrationInfo(definition.Get());

  ComRef<IPrincipal> principal;
  Check(definition->get_Principal(principal.Out()), definition.Get(), IID_ITaskDefinition);
  Check(principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN), principal.Get(), IID_IPrincipal);
  // The principal is a group, the well-known SID of interactively logged-on users, so the task is
  // not tied to the account that registered it. That is also why no user or password is passed at
  // registration.
  Check(principal->put_GroupId(Text(kInteractiveUsers)), principal.Get(), IID_IPrincipal);
  // Runs with the highest rights the logged-on user has, without a prompt at each start.
  Check(principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST), principal.Get(), IID_IPrincipal);

  ComRef<ITaskSettings> settings;
  Check(definition->get_Settings(settings.Out()), definition.Get(), IID_ITaskDefinition);
  // A start missed while the computer was off is made up for once it can run.
  Check(settings->put_StartWhenAvailable(VARIANT_TRUE), settings.Get(), IID_ITaskSettings);
  Check(settings->put_RunOnlyIfNetworkAvailable(VARIANT_TRUE), settings.Get(), IID_ITaskSettings);

  AddDailyTrigger(definition.Get());
  AddExecAction(definition.Get(), program, arguments);

  TextVariant defaultSecurity(L"");
  ComRef<IRegisteredTask> registered;
  Check(folder->RegisterTaskDefinition(Text(name), definition.Get(), TASK_CREATE_OR_UPDATE, EmptyVariant(),
                                       EmptyVariant(), TASK_LOGON_INTERACTIVE_TOKEN, defaultSecurity.value,
                                       registered.Out()),
        folder.Get(), IID_ITaskFolder);
}

// Works from the inside out, as a folder must be empty before it can be deleted. A missing maker
// folder means there is nothing to remove and counts as success; a missing product folder still
// lets an empty maker folder go.
void DeleteTaskAndFolders(const std::wstring& name) {
  ComRef<ITaskService> service;
  CreateTaskService(service);
  ComRef<ITaskFolder> root;
  Check(service->GetFolder(Text(L"\\"), root.Out()), service.Get(), IID_ITaskService);
  ComRef<ITaskFolder> maker;
  if (!FindSubFolder(root.Get(), kMakerFolder, maker)) return;
  ComRef<ITaskFolder> product;
  if (FindSubFolder(maker.Get(), kProductFolder, product)) {
    Check(product->DeleteTask(Text(name), 0), product.Get(), IID_ITaskFolder);
    if (CountTasks(product.Get()) > 0) return;
    // A product folder kept for its subfolders also keeps the maker folder, whose subfolder count
    // below is then at least 1.
    if (CountSubFolders(product.Get()) == 0) {
      // Lets go of the folder before it is deleted by name through its parent.
      product.Reset();
      Check(maker->DeleteFolder(Text(kProductFolder), 0), maker.Get(), IID_ITaskFolder);
    }
  }
  if (CountTasks(maker.Get()) == 0 && CountSubFolders(maker.Get()) == 0) {
    maker.Reset();
    Check(root->DeleteFolder(Text(kMakerFolder), 0), root.Get(), IID_ITaskFolder);
  }
}

// Runs one of the two operations; the text of its failure, or nothing when it ran through.
template <class F>
std::optional<std::string> Failure(F&& work) {
  // _com_error does not derive from std::exception, so each needs its own handler. Exceptions of
  // other types pass through to the caller.
  try {
    work();
    return std::nullopt;
  } catch (const _com_error& e) {
    return WinCommon::ComTextToUtf8(e);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

std::wstring GetInstallerFileName() { return std::wstring(L"TarnPDFDesktop14") + L".exe"; }

bool AddTask() {
  // An apartment of another model is kept as it is; one that cannot be entered is the caller's.
  WinCommon::ComInitializer apartment(COINIT_APARTMENTTHREADED);
  std::wstring program = GetCommonFilesDir();
  if (!program.empty() && program.back() != L'\\') program += L'\\';
  program += GetInstallerFileName();
  // The interface pointers live inside CreateTask and are released before apartment, declared
  // first, goes. COM objects must not outlast their apartment.
  auto failure = Failure([&] { CreateTask(kTaskName, program, kArguments); });
  if (!failure) return true;
  // An exception from logging is dropped, so the caller still gets false.
  try {
    LOG_RECORD(Log::Level::Error, L"inst") << *failure;
  } catch (...) {
  }
  return false;
}

bool RemoveTask() {
  WinCommon::ComInitializer apartment(COINIT_APARTMENTTHREADED);
  // As in AddTask, the interface pointers are gone before the apartment is left.
  auto failure = Failure([&] { DeleteTaskAndFolders(kTaskName); });
  if (!failure) return true;
  try {
    LOG_RECORD(Log::Level::Error, L"inst") << *failure;
  } catch (...) {
  }
  return false;
}

}  // namespace VeldInstaller
