// The Task Scheduler over the machine's task store: definitions as registered, folders, the
// scheduler's errors, and starting what is due.
#include "fresh_machine.h"
#include "process_support.h"
#include "winsim/oleauto.h"
#include "winsim/taskschd.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

using winsim::testing::FreshMachine;

namespace {

// Drives the Task Scheduler's COM interfaces against a fresh simulated machine and compares what
// the COM objects, the task file on disk and winsim::ScheduledTasks report. The fixture connects a
// service and opens the root folder before a test; Definition builds a definition, Register stores
// it under a folder, and the tests read it back, provoke refusals or let it start. Small wrappers
// own the strings passed as arguments until the end of the full call expression. Interface
// pointers are released by hand, and the tests let theirs go before TearDown uninitializes COM.
struct Bstr {
  explicit Bstr(const wchar_t* s) : b(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
  BSTR b;
};

// Takes over the string: the text is copied by its stored length and the BSTR freed, so the caller
// must not use it again. A null BSTR has length 0 and gives an empty text.
std::wstring Take(BSTR b) {
  std::wstring s(b ? b : L"", SysStringLen(b));
  SysFreeString(b);
  return s;
}

// A VT_EMPTY variant stands for an argument left out. It owns nothing, so nobody has to clear it.
VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// A text argument that frees its string once the call it was passed to has returned.
struct Text {
  explicit Text(const wchar_t* s) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
  }
  // VariantClear frees the string because the type is VT_BSTR.
  ~Text() { VariantClear(&v); }
  // A copy would hold the same string, and both destructors would free it.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  // Hands out a shallow copy of the variant: the callee borrows the string, which stays owned by
  // this object.
  operator VARIANT() const { return v; }
  VARIANT v;
};

VARIANT Index(long i) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = i;
  return v;
}

// The system text that the failed call left as the thread's error information.
std::wstring LastErrorText() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it, so a second call without a
  // new failure in between gives the empty text.
  if (GetErrorInfo(0, &info) != S_OK) return L"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  info->Release();
  return Take(text);
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  // The machine comes first, since the service works on its task store. When an assertion here
  // fails, the test body is skipped but TearDown still runs, which is why the pointers start as
  // null and are tested there.
  void SetUp() override {
    machine = std::make_unique<FreshMachine>();
    // S_OK rather than S_FALSE also shows that COM was not still initialized on this thread by an
    // earlier test.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               reinterpret_cast<void**>(&service)),
              S_OK);
    // A service has to be connected before it gives out folders; the failures test shows the
    // refusal without it.
    ASSERT_EQ(service->Connect(Empty(), Empty(), Empty(), Empty()), S_OK);
    ASSERT_EQ(service->GetFolder(Bstr(L"\\"), &root), S_OK);
  }
  void TearDown() override {
    // The interfaces go before CoUninitialize. The machine is destroyed later, together with the
    // fixture.
    if (root) root->Release();
    if (service) service->Release();
    CoUninitialize();
  }

  // A definition with one daily trigger and one action.
  ITaskDefinition* Definition(const wchar_t* command, const wchar_t* arguments, const wchar_t* start,
                              const wchar_t* interval = L"PT4H", const wchar_t* duration = L"P95D") {
    // The caller owns the returned definition. The default repetition, four hours within 95 days,
    // meets the rule that the duration is not shorter than the interval.
    ITaskDefinition* d = nullptr;
    EXPECT_EQ(service->NewTask(0, &d), S_OK);
    ITriggerCollection* triggers = nullptr;
    d->get_Triggers(&triggers);
    ITrigger* trigger = nullptr;
    EXPECT_EQ(triggers->Create(TASK_TRIGGER_DAILY, &trigger), S_OK);
    trigger->put_StartBoundary(Bstr(start));
    // The number of days is set through the derived interface. It is the same trigger object, so
    // start, days and repetition end up in one trigger.
    IDailyTrigger* daily = nullptr;
    EXPECT_EQ(trigger->QueryInterface(IID_IDailyTrigger, reinterpret_cast<void**>(&daily)), S_OK);
    daily->put_DaysInterval(1);
    IRepetitionPattern* repetition = nullptr;
    trigger->get_Repetition(&repetition);
    // The setters' results are not looked at. A value the scheduler refuses shows up when the
    // definition is registered: PT30S, for instance, makes RegisterTaskDefinition return
    // SCHED_E_INVALIDVALUE.
    repetition->put_Interval(Bstr(interval));
    repetition->put_Duration(Bstr(duration));
    repetition->Release();
    daily->Release();
    trigger->Release();
    triggers->Release();
    // A null command leaves the definition without an action, which the failures test uses to get
    // SCHED_E_MISSINGNODE.
    if (command) {
      IActionCollection* actions = nullptr;
      d->get_Actions(&actions);
      IAction* action = nullptr;
      EXPECT_EQ(actions->Create(TASK_ACTION_EXEC, &action), S_OK);
      IExecAction* exec = nullptr;
      action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(&exec));
      exec->put_Path(Bstr(command));
      exec->put_Arguments(Bstr(arguments));
      exec->Release();
      action->Release();
      actions->Release();
    }
    return d;
  }

  // Hands back the scheduler's result unjudged, so that tests can expect failures too. The
  // definition stays the caller's and can be registered again; the default flags let it replace a
  // task of the same name.
  HRESULT Register(ITaskFolder* folder, const wchar_t* name, ITaskDefinition* d, LONG flags = TASK_CREATE_OR_UPDATE) {
    IRegisteredTask* task = nullptr;
    HRESULT hr = folder->RegisterTaskDefinition(Bstr(name), d, flags, Empty(), Empty(), TASK_LOGON_INTERACTIVE_TOKEN,
                                                Text(L""), &task);
    if (task) task->Release();
    return hr;
  }

  // Registers a definition made for this call only, and lets it go.
  HRESULT RegisterNew(ITaskFolder* folder, const wchar_t* name, ITaskDefinition* d) {
    // Taking over the definition lets a test build and register it in one expression, as the table
    // of failures does.
    HRESULT hr = Register(folder, name, d);
    d->Release();
    return hr;
  }

  // The name is relative to the parent: "Product 1" made in "Maker" becomes \Maker\Product 1. The
  // caller releases the folder.
  ITaskFolder* MakeFolder(ITaskFolder* parent, const wchar_t* name) {
    ITaskFolder* folder = nullptr;
    EXPECT_EQ(parent->CreateFolder(Bstr(name), Text(L""), &folder), S_OK);
    return folder;
  }

  std::unique_ptr<FreshMachine> machine;
  ITaskService* service = nullptr;
  ITaskFolder* root = nullptr;
};

TEST_F(TaskSchedulerTest, RegisteredDefinitionIsStoredAsTaskXmlAndReadBack) {
  ITaskFolder* maker = MakeFolder(root, L"Maker");
  ITaskFolder* product = MakeFolder(maker, L"Product 1");
  ITaskDefinition* d = Definition(L"C:\\Program Files\\App\\app.exe", L"/check", L"2026-01-02T03:04:05Z");
  IRegistrationInfo* info = nullptr;
  d->get_RegistrationInfo(&info);
  info->put_Author(Bstr(L"Maker GmbH"));
  // The angle brackets and the ampersand have to be escaped in the stored XML, which is checked
  // below.
  info->put_Description(Bstr(L"Keeps <things> & more current."));
  info->put_Version(Bstr(L"1.2.3.4"));
  info->Release();
  IPrincipal* principal = nullptr;
  d->get_Principal(&principal);
  principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
  principal->put_GroupId(Bstr(L"S-1-5-4"));
  // The highest run level is seen twice below: as HighestAvailable in the XML and as 1 in the task
  // listing.
  principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);
  principal->Release();
  ITaskSettings* settings = nullptr;
  d->get_Settings(&settings);
  settings->put_StartWhenAvailable(VARIANT_TRUE);
  settings->put_RunOnlyIfNetworkAvailable(VARIANT_TRUE);
  settings->Release();
  ASSERT_EQ(Register(product, L"Updater", d), S_OK);
  d->Release();

  // On disk as Windows keeps it: UTF-16 with a byte-order mark, under System32\Tasks.
  std::ifstream in(machine->Host(L"C:\\Windows\\System32\\Tasks\\Maker\\Product 1\\Updater"), std::ios::binary);
  ASSERT_TRUE(in);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the subtraction below, which would wrap around for a file of fewer than two bytes.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::wstring xml = winsim::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
  // The parts are looked up one by one, so the order of the elements and further elements do not
  // matter.
  for (const wchar_t* part : {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", L"<URI>\\Maker\\Product 1\\Updater</URI>",
                              L"<Description>Keeps &lt;things&gt; &amp; more current.</Description>",
                              L"<GroupId>S-1-5-4</GroupId>", L"<RunLevel>HighestAvailable</RunLevel>",
                              L"<Interval>PT4H</Interval>", L"<Duration>P95D</Duration>",
                              L"<Command>C:\\Program Files\\App\\app.exe</Command>", L"<Arguments>/check</Arguments>"})
    EXPECT_NE(xml.find(part), std::wstring::npos) << winsim::ToUtf8(part);

  // Back through GetTask, from the root by path and in any case.
  IRegisteredTask* task = nullptr;
  // The lookup ignores case, but the path that comes back has the spelling used at registration.
  ASSERT_EQ(root->GetTask(Bstr(L"\\maker\\PRODUCT 1\\updater"), &task), S_OK);
  BSTR path = nullptr;
  task->get_Path(&path);
  EXPECT_EQ(Take(path), L"\\Maker\\Product 1\\Updater");
  ITaskDefinition* back = nullptr;
  ASSERT_EQ(task->get_Definition(&back), S_OK);
  IActionCollection* actions = nullptr;
  back->get_Actions(&actions);
  IAction* action = nullptr;
  // Collections of the scheduler count from one, so this is the first action.
  ASSERT_EQ(actions->get_Item(1, &action), S_OK);
  IExecAction* exec = nullptr;
  action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(&exec));
  BSTR arguments = nullptr;
  exec->get_Arguments(&arguments);
  EXPECT_EQ(Take(arguments), L"/check");
  exec->Release();
  action->Release();
  actions->Release();
  back->Release();
  task->Release();

  // The same task as the simulator lists it, independent of the COM objects used above.
  auto tasks = winsim::ScheduledTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].path, L"\\Maker\\Product 1\\Updater");
  EXPECT_EQ(tasks[0].author, L"Maker GmbH");
  EXPECT_EQ(tasks[0].version, L"1.2.3.4");
  EXPECT_EQ(tasks[0].logonType, TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(tasks[0].groupId, L"S-1-5-4");
  EXPECT_EQ(tasks[0].runLevel, 1);
  EXPECT_TRUE(tasks[0].startWhenAvailable);
  EXPECT_TRUE(tasks[0].runOnlyIfNetworkAvailable);
  ASSERT_EQ(tasks[0].triggers.size(), 1u);
  EXPECT_EQ(tasks[0].triggers[0].startBoundary, L"2026-01-02T03:04:05Z");
  EXPECT_EQ(tasks[0].triggers[0].repetitionInterval, L"PT4H");
  EXPECT_EQ(tasks[0].triggers[0].repetitionDuration, L"P95D");
  // The task has been registered but not started, so this is the result reported before a first
  // run.
  EXPECT_EQ(tasks[0].lastRunResult, 0x41303u);
  product->Release();
  maker->Release();
}

TEST_F(TaskSchedulerTest, FoldersEnumerateFromOneAndKeepTheirSpelling) {
  ITaskFolder* a = MakeFolder(root, L"Beta");
  ITaskFolder* b = MakeFolder(root, L"alpha");
  ITaskFolderCollection* folders = nullptr;
  ASSERT_EQ(root->GetFolders(0, &folders), S_OK);
  LONG count = 0;
  folders->get_Count(&count);
  ASSERT_EQ(count, 2);
  std::vector<std::wstring> names;
  for (long i = 1; i <= count; ++i) {
    ITaskFolder* f = nullptr;
    ASSERT_EQ(folders->get_Item(Index(i), &f), S_OK);
    BSTR name = nullptr;
    f->get_Name(&name);
    names.push_back(Take(name));
    f->Release();
  }
  // The folders were made as Beta, then alpha, and come back sorted without regard to case. A
  // comparison by character code would put "Beta" first, since 'B' is less than 'a'.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"alpha", L"Beta"}));
  ITaskFolder* none = nullptr;
  // Valid indices run from 1 to the count, here 2, so both 3 and 0 are refused.
  EXPECT_EQ(folders->get_Item(Index(3), &none), E_INVALIDARG);
  EXPECT_EQ(folders->get_Item(Index(0), &none), E_INVALIDARG);
  folders->Release();
  a->Release();
  b->Release();
}

TEST_F(TaskSchedulerTest, FailuresGiveTheSchedulersCodesAndErrorInformation) {
  ITaskFolder* maker = MakeFolder(root, L"Maker");
  ITaskDefinition* good = Definition(L"C:\\app.exe", L"", L"2026-01-02T03:04:05Z");
  // The cases below build on this one task: it makes the folder non-empty, is the existing task
  // for TASK_CREATE, and must be the only one left at the end.
  ASSERT_EQ(Register(maker, L"Task", good), S_OK);
  ITaskFolder* out = nullptr;

  // A second service that is left unconnected, so its first call has to fail.
  ITaskService* fresh = nullptr;
  CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                   reinterpret_cast<void**>(&fresh));
  EXPECT_EQ(fresh->GetFolder(Bstr(L"\\"), &out), HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED));
  // Read right after the failing call, because the next failure replaces the thread's error
  // information.
  EXPECT_EQ(LastErrorText(), L"This operation is supported only when you are connected to the server.");
  EXPECT_EQ(fresh->Connect(Text(L"\\\\OTHER-PC"), Empty(), Empty(), Empty()), HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
  fresh->Release();

  struct Case {
    const char* what;
    HRESULT got, expected;
  };
  // The calls run while the table is filled, from top to bottom. The last failing call is
  // therefore the one with the short duration, and its text is what LastErrorText finds
  // afterwards. The malformed start has month 13 and no T between date and time.
  const Case cases[] = {
      {"missing folder", root->GetFolder(Bstr(L"Nobody"), &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"folder that differs in case only", root->CreateFolder(Bstr(L"MAKER"), Text(L""), &out),
       HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
      {"bad folder name", root->CreateFolder(Bstr(L"a:b"), Text(L""), &out), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {"missing task", maker->DeleteTask(Bstr(L"Other"), 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"folder with a task", root->DeleteFolder(Bstr(L"Maker"), 0), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY)},
      {"missing folder deleted", root->DeleteFolder(Bstr(L"Nobody"), 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"create over an existing task", Register(maker, L"task", good, TASK_CREATE),
       HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
      {"update of a missing task", Register(maker, L"New", good, TASK_UPDATE), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no action", RegisterNew(maker, L"New", Definition(nullptr, nullptr, L"2026-01-02T03:04:05Z")), SCHED_E_MISSINGNODE},
      {"malformed start", RegisterNew(maker, L"New", Definition(L"C:\\a.exe", L"", L"2026-13-02 03:04")),
       SCHED_E_INVALIDVALUE},
      {"interval under a minute", RegisterNew(maker, L"New", Definition(L"C:\\a.exe", L"", L"2026-01-02T03:04:05Z", L"PT30S")),
       SCHED_E_INVALIDVALUE},
      {"duration shorter than the interval",
       RegisterNew(maker, L"New", Definition(L"C:\\a.exe", L"", L"2026-01-02T03:04:05Z", L"PT4H", L"PT1H")),
       SCHED_E_INVALIDVALUE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(LastErrorText(), L"The task XML contains a value which is incorrectly formatted or out of range.");
  // None of the refused registrations left a task behind.
  EXPECT_EQ(winsim::ScheduledTasks().size(), 1u);

  // An ordinary user changes nothing.
  auto facts = winsim::MachineFacts();
  // The folder objects were opened while the user was elevated, so the refusals show that the
  // right is checked at the call and not at connecting.
  facts["user"]["elevated"] = false;
  winsim::WriteMachineFacts(facts);
  EXPECT_EQ(maker->DeleteTask(Bstr(L"Task"), 0), E_ACCESSDENIED);
  EXPECT_EQ(root->CreateFolder(Bstr(L"Other"), Text(L""), &out), E_ACCESSDENIED);
  EXPECT_EQ(Register(maker, L"Task", good), E_ACCESSDENIED);
  good->Release();
  maker->Release();
}

TEST_F(TaskSchedulerTest, TaskRunsAsTheSchedulerStartsItAndWhenItFallsDue) {
  winsim::testing::InstallChild(L"C:\\Tools\\child.exe");
  // The action sees the user's environment, not the starter's.
  SetEnvironmentVariableW(L"STARTER_ONLY", L"yes");
  ITaskDefinition* d = Definition(L"C:\\Tools\\child.exe", L"env STARTER_ONLY C:\\out.txt", L"2026-03-01T00:00:00Z");
  ASSERT_EQ(Register(root, L"Env", d), S_OK);
  d->Release();
  // A value the child does not return, so that the zero below must come from the run.
  DWORD code = 99;
  std::string error;
  // The path differs from "Env" in case and is still found.
  ASSERT_TRUE(winsim::RunScheduledTask(L"\\env", &code, &error)) << error;
  EXPECT_EQ(code, 0u);
  std::ifstream out(machine->Host(L"C:\\out.txt"));
  std::string seen;
  std::getline(out, seen);
  EXPECT_EQ(seen, "<unset>");
  SetEnvironmentVariableW(L"STARTER_ONLY", nullptr);

  // A task of the interactive users runs for the logged-on user; one of a group the user is not
  // in does not start.
  auto withGroup = [&](const wchar_t* group, const wchar_t* arguments) {
    ITaskDefinition* g = Definition(L"C:\\Tools\\child.exe", arguments, L"2026-03-01T00:00:00Z");
    IPrincipal* principal = nullptr;
    g->get_Principal(&principal);
    principal->put_GroupId(Bstr(group));
    principal->Release();
    return g;
  };
  d = withGroup(L"S-1-5-4", L"return 7");
  ASSERT_EQ(Register(root, L"Seven", d), S_OK);
  d->Release();
  d = withGroup(L"S-1-5-32-551", L"return 0");
  ASSERT_EQ(Register(root, L"Backup", d), S_OK);
  d->Release();
  EXPECT_FALSE(winsim::RunScheduledTask(L"\\Backup", &code, &error));
  EXPECT_NE(error.find("not a member of S-1-5-32-551"), std::string::npos) << error;
  ASSERT_EQ(root->DeleteTask(Bstr(L"Backup"), 0), S_OK);
  EXPECT_FALSE(winsim::RunScheduledTask(L"\\Nothing", &code, &error));
  ASSERT_TRUE(winsim::RunScheduledTask(L"\\Seven", &code, &error)) << error;
  EXPECT_EQ(code, 7u);
  // The exit code of the child, 7, is kept as the task's last result.
  for (const auto& t : winsim::ScheduledTasks()) {
    if (t.path == L"\\Seven") {
      EXPECT_EQ(t.lastRunResult, 7u);
    }
  }
  // Env and Seven share the start and the repetition of the next task; with them gone, the counts
  // below belong to Repeat alone.
  ASSERT_EQ(root->DeleteTask(Bstr(L"Env"), 0), S_OK);

  // Every four hours from the start boundary: due at the start, not again until four hours on.
  ASSERT_EQ(root->DeleteTask(Bstr(L"Seven"), 0), S_OK);
  d = Definition(L"C:\\Tools\\child.exe", L"return 0", L"2026-03-01T00:00:00Z");
  ITaskSettings* settings = nullptr;
  d->get_Settings(&settings);
  settings->put_StartWhenAvailable(VARIANT_TRUE);
  settings->Release();
  ASSERT_EQ(Register(root, L"Repeat", d), S_OK);
  d->Release();
  const long long start = 1772323200;  // 2026-03-01T00:00:00Z
  struct Step {
    long long at;
    size_t runs;
  };
  // The time is passed in, so nothing waits. The steps depend on their order, since a start uses
  // up its slot: +30 s takes the first, +3 h lies before the second, +4 h 5 s takes it, and five
  // seconds later nothing is due. Two days are twelve slots of four hours; an hour past that one,
  // the missed slots give a single start.
  for (Step s : {Step{start - 60, 0}, Step{start + 30, 1}, Step{start + 3 * 3600, 0}, Step{start + 4 * 3600 + 5, 1},
                 Step{start + 4 * 3600 + 10, 0}, Step{start + 2 * 86400 + 3600, 1}})
    EXPECT_EQ(winsim::RunDueTasks(s.at).size(), s.runs) << s.at - start;
}

}  // namespace
