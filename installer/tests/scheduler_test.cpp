// The scheduled update task: what is registered, folders reused and left, and failures.
#include <winsim/filesystem.h>
#include "InstallerFolders.h"
#include "Log.h"
#include "PublisherConfig.h"
#include "Scheduler.h"
#include "fresh_machine.h"

#include <winsim/machine.h>
#include <winsim/taskschd.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kTask[] = L"\\Morlend Software\\Tarn PDF Desktop 14\\Installer updater";

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VeldInstaller::detail::ResetInstallerFolders();
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Trace, 20971520, 50);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    VeldInstaller::detail::ResetInstallerFolders();
  }

  std::vector<std::wstring> TaskPaths() {
    std::vector<std::wstring> out;
    for (const auto& t : winsim::ScheduledTasks()) out.push_back(t.path);
    return out;
  }
  bool StoreHas(const std::wstring& path) {
    std::error_code ec;
    return winsim::filesystem::exists(L"C:\\Windows\\System32\\Tasks" + path, ec);
  }
  // Another product of the maker, or another task of ours, registered as a Task Scheduler user would.
  void RegisterOther(const std::wstring& folder, const std::wstring& name) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITaskService* service = nullptr;
    CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                     reinterpret_cast<void**>(&service));
    VARIANT none;
    VariantInit(&none);
    service->Connect(none, none, none, none);
    ITaskFolder* root = nullptr;
    BSTR rootPath = SysAllocString(L"\\");
    service->GetFolder(rootPath, &root);
    std::wstring made;
    size_t at = 1;
    while (at <= folder.size()) {
      size_t next = folder.find(L'\\', at);
      if (next == std::wstring::npos) next = folder.size();
      made += L"\\" + folder.substr(at, next - at);
      BSTR name = SysAllocString(made.c_str());
      ITaskFolder* f = nullptr;
      if (FAILED(root->GetFolder(name, &f))) root->CreateFolder(name, none, &f);
      if (f) f->Release();
      SysFreeString(name);
      at = next + 1;
    }
    ITaskFolder* target = nullptr;
    BSTR path = SysAllocString(folder.c_str());
    ASSERT_EQ(root->GetFolder(path, &target), S_OK);
    ITaskDefinition* d = nullptr;
    service->NewTask(0, &d);
    IActionCollection* actions = nullptr;
    d->get_Actions(&actions);
    IAction* action = nullptr;
    actions->Create(TASK_ACTION_EXEC, &action);
    IExecAction* exec = nullptr;
    action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(&exec));
    BSTR program = SysAllocString(L"C:\\other.exe");
    exec->put_Path(program);
    BSTR taskName = SysAllocString(name.c_str());
    IRegisteredTask* task = nullptr;
    ASSERT_EQ(target->RegisterTaskDefinition(taskName, d, TASK_CREATE_OR_UPDATE, none, none,
                                             TASK_LOGON_INTERACTIVE_TOKEN, none, &task),
              S_OK);
    task->Release();
    for (BSTR b : {rootPath, path, program, taskName}) SysFreeString(b);
    exec->Release();
    action->Release();
    actions->Release();
    d->Release();
    target->Release();
    root->Release();
    service->Release();
    CoUninitialize();
  }
  std::string Records() const {
    std::wstring file = logger_->GetCurrentFileName();
    if (file.empty()) return "";
    std::ifstream in(winsim::HostPath(file).value_or(""), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
};

TEST_F(SchedulerTest, AddTaskRegistersTheUpdateCheckAndReplacesItsEarlierTask) {
  EXPECT_EQ(VeldInstaller::GetInstallerFileName(), L"TarnPDFDesktop14.exe");
  ASSERT_TRUE(VeldInstaller::AddTask());
  auto first = winsim::ScheduledTasks();
  ASSERT_EQ(first.size(), 1u);
  // The boundaries are whole seconds: the second registration must come in a later one.
  Sleep(1100);
  ASSERT_TRUE(VeldInstaller::AddTask());

  auto tasks = winsim::ScheduledTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks[0];
  EXPECT_EQ(t.path, kTask);
  EXPECT_EQ(t.author, INSTALLER_PUBLISHER);
  EXPECT_EQ(t.description, L"The task is designed to provide users with up-to-date installer information.");
  EXPECT_EQ(t.version, L"14.0.355.3101");
  EXPECT_EQ(t.logonType, TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(t.groupId, L"S-1-5-4");
  EXPECT_EQ(t.runLevel, TASK_RUNLEVEL_HIGHEST);
  EXPECT_TRUE(t.startWhenAvailable);
  EXPECT_TRUE(t.runOnlyIfNetworkAvailable);
  ASSERT_EQ(t.triggers.size(), 1u);
  EXPECT_EQ(t.triggers[0].daysInterval, 1);
  EXPECT_EQ(t.triggers[0].repetitionInterval, L"PT4H");
  EXPECT_EQ(t.triggers[0].repetitionDuration, L"P95D");
  EXPECT_GT(t.triggers[0].startBoundary, first[0].triggers[0].startBoundary);
  ASSERT_EQ(t.triggers[0].startBoundary.size(), 20u);
  EXPECT_EQ(t.triggers[0].startBoundary.back(), L'Z');
  ASSERT_EQ(t.actions.size(), 1u);
  EXPECT_EQ(t.actions[0].command, VeldInstaller::GetCommonFilesDir() + L"\\TarnPDFDesktop14.exe");
  EXPECT_EQ(t.actions[0].arguments, L"/check-updates");
  EXPECT_EQ(t.actions[0].workingDirectory, L"");
}

TEST_F(SchedulerTest, FoldersAreReusedAndOnlyAnExactNameIsTheMakersFolder) {
  RegisterOther(L"\\Morlend Software", L"Maker task");
  ASSERT_TRUE(VeldInstaller::AddTask());
  EXPECT_EQ(TaskPaths(), (std::vector<std::wstring>{L"\\Morlend Software\\Maker task", kTask}));

  // The scheduler's names ignore case, ours do not: "morlend software" is not taken for the
  // maker's folder, its creation is refused, and the run reports the failure.
  FreshMachine other;
  VeldInstaller::detail::ResetInstallerFolders();
  RegisterOther(L"\\morlend software", L"Someone");
  EXPECT_FALSE(VeldInstaller::AddTask());
  EXPECT_EQ(TaskPaths(), (std::vector<std::wstring>{L"\\morlend software\\Someone"}));
  EXPECT_NE(Records().find("[AddTask]: Cannot create a file when that file already exists."), std::string::npos)
      << Records();
}

TEST_F(SchedulerTest, RemoveTaskLeavesWhatElseLivesInTheMakersFolders) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, std::wstring>> others;
    bool addOurs;
    bool result;
    std::vector<std::wstring> left;
    bool makerFolderLeft, productFolderLeft;
  };
  const Case cases[] = {
      {"only ours", {}, true, true, {}, false, false},
      {"no maker folder", {}, false, true, {}, false, false},
      {"another product of the maker",
       {{L"\\Morlend Software\\Other Product", L"Its task"}},
       true,
       true,
       {L"\\Morlend Software\\Other Product\\Its task"},
       true,
       false},
      {"another task in our folder",
       {{L"\\Morlend Software\\Tarn PDF Desktop 14", L"Second"}},
       true,
       true,
       {L"\\Morlend Software\\Tarn PDF Desktop 14\\Second"},
       true,
       true},
      {"our task gone already", {{L"\\Morlend Software\\Tarn PDF Desktop 14", L"Second"}}, false, false,
       {L"\\Morlend Software\\Tarn PDF Desktop 14\\Second"}, true, true},
  };
  for (const auto& c : cases) {
    FreshMachine m;
    VeldInstaller::detail::ResetInstallerFolders();
    for (const auto& o : c.others) RegisterOther(o.first, o.second);
    if (c.addOurs) {
      ASSERT_TRUE(VeldInstaller::AddTask()) << c.what;
    }
    EXPECT_EQ(VeldInstaller::RemoveTask(), c.result) << c.what;
    EXPECT_EQ(TaskPaths(), c.left) << c.what;
    std::error_code ec;
    EXPECT_EQ(winsim::filesystem::exists(L"C:\\Windows\\System32\\Tasks\\Morlend Software", ec),
              c.makerFolderLeft)
        << c.what;
    EXPECT_EQ(winsim::filesystem::exists(L"C:\\Windows\\System32\\Tasks\\Morlend Software\\Tarn PDF Desktop 14", ec),
              c.productFolderLeft)
        << c.what;
  }
  EXPECT_NE(Records().find("[RemoveTask]: The system cannot find the file specified."), std::string::npos);
}

TEST_F(SchedulerTest, FailureAfterTheOldTaskWentIsReportedAndAnOtherApartmentIsKept) {
  ASSERT_TRUE(VeldInstaller::AddTask());
  auto facts = winsim::MachineFacts();
  facts["faults"]["taskschd"]["RegisterTaskDefinition"] = static_cast<int64_t>(static_cast<uint32_t>(E_ACCESSDENIED));
  winsim::WriteMachineFacts(facts);
  EXPECT_FALSE(VeldInstaller::AddTask());
  EXPECT_TRUE(TaskPaths().empty());  // the earlier task was deleted before the registration failed
  EXPECT_NE(Records().find("[AddTask]: Access is denied."), std::string::npos) << Records();
  facts["faults"] = nlohmann::json::object();
  winsim::WriteMachineFacts(facts);

  // A thread already in the multithreaded apartment: both run, and the apartment stays.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_TRUE(VeldInstaller::AddTask());
  EXPECT_TRUE(VeldInstaller::RemoveTask());
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_TRUE(TaskPaths().empty());
}

}  // namespace
