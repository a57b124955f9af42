// The maintenance flows' decisions: which module step runs for which masks, how a failure,
// a cancel or a module left behind ends a run, the feature plans of the main module, the
// package cache's clean-up and the module lookups. Windows Installer and the downloads are
// scripted here; the flows against real packages run through the executable end to end.
#include "ApplyFeatureStates.h"
#include "CleanupCachedPackages.h"
#include "IMainFarme.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "MaintenanceWorker.h"
#include "ModifyProgressPresenter.h"
#include "ModuleFlagHelpers.h"
#include "MsiError.h"
#include "MsiExecError.h"
#include "MsiPackageQueries.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "RepairProgressPresenter.h"
#include "UninstallCompletedPresenter.h"
#include "UninstallProgressPresenter.h"
#include "ViewHolderImpl.h"
#include "fresh_machine.h"
#include "options_stub.h"

#include <winsim/filesystem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace VeldInstaller;
using namespace std::chrono_literals;

namespace {

// Stands in for the installer's options. The two masks are separate because the flows read
// different ones: the repair tests set installedNow, the removal tests set installedAtStart.
class FakeOptions : public options_test::OptionsStub {
 public:
  uint32_t installedAtStart = 0, installedNow = 0, selected = 0;
  // Keyed by module name, so a later text for the same module replaces the earlier one. The object
  // lives for a whole test, which lets the repair test look here once after its loop over the
  // cases.
  std::map<std::wstring, std::wstring> errors;
  uint32_t GetInstalledModules() override { return installedNow; }
  uint32_t GetInstalledModulesCached() override { return installedAtStart; }
  uint32_t GetModulesToInstall() override { return selected; }
  void SetModuleError(const std::wstring& name, const std::wstring& text) override { errors[name] = text; }
};

// Records what a flow asks of the main window. A run goes on while the test thread acts, so the
// balloon list sits behind a lock and the counters are atomic.
class FakeFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t kind) override {
    std::lock_guard<std::mutex> guard(lock);
    balloons.push_back(kind);
  }
  void CloseBalloon() override {}
  bool IsClosing() const override { return false; }
  void Close() override { ++closed; }
  void EnableClose(bool enabled) override { closeEnabled = enabled; }
  void SetCurrentModeLabel(const Action&) override {}
  // Answering false here and running the function inline in Invoke lets the presenters work
  // without a window or a message loop; the call ends on whichever thread made it.
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }
  // Returns a copy, so the caller compares a snapshot and holds no lock while doing so.
  std::vector<Balloon_t> Balloons() {
    std::lock_guard<std::mutex> guard(lock);
    return balloons;
  }
  std::mutex lock;
  std::vector<Balloon_t> balloons;
  std::atomic<int> closed{0};
  std::atomic<bool> closeEnabled{true};
};

// What a page was told, in order.
class PageRecord {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(what);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  std::vector<int> progress;

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// Turns a view interface into a recorder: each call becomes one string with a fixed prefix ("page
// ", "progress ", "text "). The prefixes are what Steps() filters on, so a change here has to be
// made there as well.
template <class Base>
class RecordingPage : public Base {
 public:
  // Copies character by character from wide to narrow, which keeps the text exact for ASCII only.
  void SetInstallingText(const std::wstring& text) override { record.Add("text " + std::string(text.begin(), text.end())); }
  void ShowPage(const std::string& page) override { record.Add("page " + page); }
  void SetProgress(int percent) override { record.Add("progress " + std::to_string(percent)); }
  PageRecord record;
};

class ModifyPage : public RecordingPage<IModifyProgressView> {
 public:
  void Stop() override {}
};
class RepairPage : public RecordingPage<IRepairProgressView> {
 public:
  void Stop() override {}
};
class RemovalPage : public RecordingPage<IUninstallProgressView> {
 public:
  void HideCancel() override { record.Add("hide cancel"); }
  void Cancel() override {}
};

bool Has(const std::vector<std::string>& events, const std::string& what) {
  return std::find(events.begin(), events.end(), what) != events.end();
}

// Drops the progress and text events, whose number and wording the tests don't pin down, and keeps
// the rest in order.
std::vector<std::string> Steps(const std::vector<std::string>& events) {
  std::vector<std::string> steps;
  // rfind with position 0 can match only at the start, so this is a prefix test: "progress 40" is
  // dropped and "page interrupted.htm" stays.
  for (const std::string& e : events)
    if (e.rfind("progress ", 0) != 0 && e.rfind("text ", 0) != 0) steps.push_back(e);
  return steps;
}

// The steps that ended, without the starts of the removals.
std::vector<std::string> Finished(const std::vector<std::string>& steps) {
  // ScriptedRemoval records "removing 2" when a step starts and "remove 2" when it ends. Dropping
  // the first kind makes the list comparable with the expected steps in the tables.
  std::vector<std::string> out;
  for (const std::string& s : steps)
    if (s.rfind("removing ", 0) != 0) out.push_back(s);
  return out;
}

// Polls up to 200 times at 10 ms, about two seconds, and returns early once the condition holds.
// The last call matters: a condition that came true during the final sleep still counts.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Gives each test fresh options, a fresh frame and a logger, and hands them to the global holders
// the flows read. The machine is the first member, so it is built before the others and destroyed
// after them.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetInstallerFolders();
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
    options = std::make_shared<FakeOptions>();
    Options::OptionsImpl::SetInstance(options);
    frame = std::make_shared<FakeFrame>();
    ViewHolderImpl::Instance().SetMainFrame(frame);
  }
  void TearDown() override {
    // The holders outlive the test, so they are emptied here; otherwise the next test could reach
    // this one's frame, options or logger.
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    detail::ResetInstallerFolders();
  }
  // Creates the parent folder first, since opening a stream creates a file but no missing folders.
  static void Touch(const std::wstring& path) {
    winsim::filesystem::create_directories(winsim::filesystem::path(path).parent_path());
    winsim::filesystem::ofstream(winsim::filesystem::path(path)) << "package";
  }
  // Writes the package path as a value named after the module. This is the record the repair flow
  // takes its source from, so a module without it has nothing to be repaired with.
  static void Record(const std::wstring& module, const std::wstring& path) {
    RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), module, path);
  }

  winsim::testing::FreshMachine machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<FakeOptions> options;
  std::shared_ptr<FakeFrame> frame;
};

// ---- module lookups --------------------------------------------------------------------------

TEST_F(MaintenanceTest, ModuleLookupsAreExactAndKnowOnlySingleModuleBits) {
  // The three ways a mask can fail to name a module: 0 has no bit, 3 has two, and 16 is a single
  // bit above the four modules 1, 2, 4 and 8.
  for (uint32_t bad : {0u, 3u, 16u}) {
    EXPECT_EQ(GetModuleUpgradeCodeA(bad), L"") << bad;
    EXPECT_EQ(GetModuleUpgradeCodeB(bad), L"") << bad;
    EXPECT_EQ(SelectByProcessBitness(static_cast<int32_t>(bad)), L"") << bad;
  }
  // Which of the two upgrade codes is right depends on the machine the test runs on, so the
  // expectation is chosen the same way rather than fixed.
  EXPECT_EQ(SelectByProcessBitness(1), ProcUtil::Is64BitWindows() ? GetModuleUpgradeCodeA(1) : GetModuleUpgradeCodeB(1));
  EXPECT_NE(GetModuleUpgradeCodeA(4), GetModuleUpgradeCodeB(4));
  // "ocr" is a prefix of "ocr-tess", yet the two have to give 4 and 8, so a prefix match would be
  // wrong. "OCR" and "Main" give 0 because the comparison respects case.
  const std::map<std::wstring, uint32_t> names = {{L"main", 1}, {L"edit", 2}, {L"ocr", 4}, {L"ocr-tess", 8},
                                                  {L"OCR", 0},  {L"Main", 0}, {L"", 0}};
  for (const auto& name : names) EXPECT_EQ(FirstModuleFlagMatching(name.first), name.second) << name.first.size();
  // The way back from a code to a name covers both sets of codes: one from the A set and one from
  // the B set are looked up.
  EXPECT_EQ(GetModuleNameByUpgradeCode(GetModuleUpgradeCodeA(8)), L"ocr-tess");
  EXPECT_EQ(GetModuleNameByUpgradeCode(GetModuleUpgradeCodeB(2)), L"edit");
  // The same code is spelled in lower and in upper case. An exact comparison can match at most one
  // of two different spellings, so at least one lookup has to come back empty, whichever case the
  // stored code uses.
  std::wstring lowered = GetModuleUpgradeCodeA(2);
  for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
  std::wstring raised = GetModuleUpgradeCodeA(2);
  for (auto& c : raised) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_TRUE(GetModuleNameByUpgradeCode(lowered).empty() || GetModuleNameByUpgradeCode(raised).empty());
  EXPECT_EQ(GetModuleNameByUpgradeCode(L""), L"");
}

// ---- feature plans ---------------------------------------------------------------------------

std::map<std::wstring, bool> AsMap(const FeatureStatePlan& plan) { return {plan.begin(), plan.end()}; }

TEST_F(MaintenanceTest, FeaturePlansFollowTheMaskAndTheOfficeBitness) {
  // A mask of 0 still yields a full list of 17 entries, each set to false: a feature that is off
  // is listed as off, not left out.
  const FeatureStatePlan none = BuildFeatureStatesB(0);
  ASSERT_EQ(none.size(), 17u);
  for (const auto& feature : none) EXPECT_FALSE(feature.second) << std::string(feature.first.begin(), feature.first.end());
  // The plan is an ordered list, so its first and last entries are pinned as well as its size.
  EXPECT_EQ(none.front().first, L"convert_feature");
  EXPECT_EQ(none.back().first, L"firefox_feature");

  // Looking the plan up as a map separates two outcomes: at() throws for a feature that isn't
  // listed, while a listed feature that is off gives false. count() is used where a name must be
  // absent.
  const auto b = AsMap(BuildFeatureStatesB(0x20));
  EXPECT_TRUE(b.at(L"viewer_ie_feature") && b.at(L"ie_feature"));
  EXPECT_EQ(b.count(L"ie_feature_x86"), 0u);

  // 64-bit Word, 32-bit Excel, both add-ins wanted; the Firefox viewer of its own bit clear.
  const FeatureStatePlan planA = BuildFeatureStatesA(0x1 | 0x2 | 0x40 | 0x20, 0x100);
  ASSERT_EQ(planA.size(), 21u);
  const auto a = AsMap(planA);
  // Word and Excel appear under one name each, the plain one or the one ending in _x86, and the
  // other name is absent instead of being listed as false.
  EXPECT_TRUE(a.at(L"word_feature"));
  EXPECT_TRUE(a.at(L"excel_feature_x86"));
  EXPECT_EQ(a.count(L"word_feature_x86"), 0u);
  EXPECT_EQ(a.count(L"excel_feature"), 0u);
  EXPECT_TRUE(a.at(L"viewer_firefox_feature_x86"));
  EXPECT_TRUE(a.at(L"firefox_feature"));
  // This entry is listed but off, unlike the plain Internet Explorer viewer below, which isn't in
  // the plan at all.
  EXPECT_FALSE(a.at(L"viewer_firefox_feature"));
  // Bit 0x20 is the one that switched on the plain names in plan B; in plan A it switches on the
  // _x86 names.
  EXPECT_TRUE(a.at(L"viewer_ie_feature_x86") && a.at(L"ie_feature_x86"));
  EXPECT_EQ(a.count(L"viewer_ie_feature"), 0u);
  // Pins Word's place in the order, the seventeenth entry, which the map comparison above can't
  // see.
  EXPECT_EQ(planA[16].first, L"word_feature");

  // The 32-bit preview handler goes local where the installation adds it: with the handler
  // chosen and a 32-bit Outlook there, so that a modification left as it is changes nothing.
  const struct {
    // The _x86 handler needs both inputs: 0x80 with 0x10 turns on both entries, 0x80 with 0x1000
    // or with 0 turns on just the plain one, and 0x10 without 0x80 turns on neither.
    uint32_t features, available;
    bool plain, x86;
  } previews[] = {{0x80, 0x10, true, true}, {0x80, 0x1000, true, false}, {0x80, 0, true, false}, {0, 0x10, false, false}};
  for (const auto& p : previews) {
    const auto plan = AsMap(BuildFeatureStatesA(p.features, p.available));
    EXPECT_EQ(plan.at(L"viewer_preview_handler_feature"), p.plain) << p.features << " " << p.available;
    EXPECT_EQ(plan.at(L"viewer_preview_handler_feature_x86"), p.x86) << p.features << " " << p.available;
  }
}

// ---- package clean-up ------------------------------------------------------------------------

TEST_F(MaintenanceTest, CleanupKeepsTheTwoHighestVersionsAndEveryModulesRepairSource) {
  const std::wstring dir = L"C:\\Cache\\";
  struct Case {
    // The packages created for the case, those that have to be gone afterwards, and the one still
    // recorded as a module's source, empty if there is none.
    std::vector<std::wstring> files;
    std::vector<std::wstring> deleted;
    std::wstring recorded;
  };
  const std::vector<Case> cases = {
      {{L"tarn-desktop14-startup-14.0.1.1-x64.msi", L"tarn-desktop14-startup-14.0.2.1-x64.msi",
        L"tarn-desktop14-startup-14.0.3.1-x64.msi"},
       {L"tarn-desktop14-startup-14.0.1.1-x64.msi"}, L""},
      {{L"tarn-desktop14-startup-14.0.3.1-x64.msi", L"tarn-desktop14-edit-module-14.0.3.1-x64.msi",
        L"tarn-desktop14-startup-14.0.2.1-x64.msi", L"tarn-desktop14-edit-module-14.0.2.1-x64.msi",
        L"tarn-desktop14-ocr-module-13.0.9.1-x64.msi"},
       {L"tarn-desktop14-ocr-module-13.0.9.1-x64.msi"}, L""},
      {{L"a-14.0.2.1.msi", L"b-14.0.3.1.msi"}, {}, L""},
      // The older OCR package is still the module's recorded package: repair needs it.
      {{L"tarn-desktop14-startup-14.0.3.1-x64.msi", L"tarn-desktop14-startup-14.0.2.1-x64.msi",
        L"tarn-desktop14-ocr-module-13.0.9.1-x64.msi"},
       {}, L"tarn-desktop14-ocr-module-13.0.9.1-x64.msi"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case works in its own numbered folder, so files that an earlier case kept can't affect
    // the checks.
    const std::wstring folder = dir + std::to_wstring(++n) + L"\\";
    // A multimap, because several modules share a version: the second case has five packages but
    // three versions. The set next to it holds each version once and so decides which are the two
    // highest.
    std::multimap<Config::FileVersion, std::wstring> packages;
    std::set<Config::FileVersion> versions;
    for (const std::wstring& file : c.files) {
      Touch(folder + file);
      Config::FileVersion v;
      // The version has to be found inside the whole file name, which has other digits around it,
      // as in "desktop14" and "x64".
      ASSERT_TRUE(ParseVersionString(file, v));
      packages.emplace(v, folder + file);
      versions.insert(v);
    }
    std::set<std::wstring> spared;
    // The spared path is passed in lower case, folder included, while the package list keeps the
    // spelling the file was created with. The fourth case passes only if the clean-up ignores case
    // when it compares the two.
    if (!c.recorded.empty()) {
      std::wstring lowered = folder + c.recorded;
      for (auto& ch : lowered) ch = static_cast<wchar_t>(std::towlower(ch));
      spared.insert(lowered);
    }
    DeletePackagesOfOldVersions(packages, versions, spared);
    // Goes through every file of the case, so a package deleted by mistake fails the test just
    // like one left behind.
    for (const std::wstring& file : c.files) {
      const bool gone = std::find(c.deleted.begin(), c.deleted.end(), file) != c.deleted.end();
      EXPECT_EQ(winsim::filesystem::exists(winsim::filesystem::path(folder + file)), !gone)
          << "case " << n << " " << std::string(file.begin(), file.end());
    }
  }
}

// ---- repair ----------------------------------------------------------------------------------

class ScriptedRepair : public RepairProgressPresenter {
 public:
  std::map<std::wstring, int32_t> failWith;  // package file -> Windows Installer code
  std::set<std::wstring> untrusted;
  // Filled by the run without a lock, so the tests read it only after Wait() has returned.
  std::vector<std::wstring> repaired;
  // The run calls the overrides below and uses the members above. Waiting in the base destructor
  // would be too late, as both are gone by then.
  ~ScriptedRepair() override { Wait(); }

 protected:
  void PrepareRepair() override {}
  bool CheckConfiguration() override { return false; }
  void RecreateShortcuts() override { repaired.push_back(L"shortcuts"); }
  bool IsPackageTrusted(const std::wstring& path) override { return !untrusted.count(path); }
  // The path is recorded before the scripted failure is thrown, so a package that failed still
  // shows up as the last one tried.
  void RepairPackage(const std::wstring& path) override {
    repaired.push_back(path);
    auto fail = failWith.find(path);
    if (fail != failWith.end()) {
      // A user exit arrives as a different exception type from the other codes, so both of the
      // flow's ways to learn of a failure are exercised. Code 3010 is thrown too, although it has
      // to count as success.
      if (fail->second == 1602) throw MSIInstaller::MsiError(1602, "1602");
      throw MSIInstaller::MsiExecError(fail->second);
    }
  }
};

TEST_F(MaintenanceTest, RepairRunsEachInstalledModuleFromItsTrustedRecordedPackage) {
  const std::wstring main = L"C:\\Cache\\tarn-desktop14-startup-14.0.3.1-x64.msi";
  const std::wstring edit = L"C:\\Cache\\tarn-desktop14-edit-module-14.0.3.1-x64.msi";
  const std::wstring ocr = L"C:\\Cache\\tarn-desktop14-ocr-module-14.0.3.1-x64.msi";
  for (const auto& p : {main, edit, ocr}) Touch(p);
  Record(L"main", main);
  Record(L"edit", edit);
  Record(L"ocr", ocr);
  struct Case {
    const char* name;
    // The mask of installed modules: 7 is main (1), edit (2) and ocr (4).
    uint32_t installed;
    std::map<std::wstring, int32_t> failWith;
    std::set<std::wstring> untrusted;
    std::vector<std::wstring> repaired;
    InstallerExitCode result;
    bool finished;
  };
  // Traced for mask 7: main, its shortcuts, edit, ocr. With 3010 on edit the run still goes on to
  // ocr. With 1603 on main the list ends at main, without shortcuts. With edit untrusted the run
  // ends after the shortcuts, so edit isn't started and ocr isn't reached.
  const std::vector<Case> cases = {
      // The shortcuts follow the main module, whose files they point at.
      {"only main", 1, {}, {}, {main, L"shortcuts"}, InstallModuleSuccess, true},
      {"all three", 7, {}, {}, {main, L"shortcuts", edit, ocr}, InstallModuleSuccess, true},
      {"reboot needed counts as repaired", 7, {{edit, 3010}}, {}, {main, L"shortcuts", edit, ocr}, InstallModuleSuccess,
       true},
      {"a failure stops the run", 7, {{main, 1603}}, {}, {main}, InstallModuleFail, false},
      {"user exit", 7, {{main, 1602}}, {}, {main}, Cancel, false},
      {"an unsigned package is not run", 7, {}, {edit}, {main, L"shortcuts"}, InstallModuleFail, false},
  };
  for (const Case& c : cases) {
    options->installedNow = c.installed;
    // The frame is shared by the cases, unlike the page and the presenter, so its balloons have to
    // be cleared. No run is active at this point.
    frame->balloons.clear();
    RepairPage page;
    ScriptedRepair repair;
    repair.SetPageView(&page);
    repair.failWith = c.failWith;
    repair.untrusted = c.untrusted;
    ASSERT_TRUE(repair.Start());
    repair.Wait();
    EXPECT_EQ(repair.repaired, c.repaired) << c.name;
    EXPECT_EQ(repair.GetResult(), c.result) << c.name;
    EXPECT_EQ(Has(page.record.Events(), "page repairing-finished.htm"), c.finished) << c.name;
    if (!c.finished) {
      // A run that doesn't finish shows exactly one balloon, and a cancel has a different one from
      // a failure.
      EXPECT_EQ(frame->Balloons(), std::vector<Balloon_t>{c.result == Cancel ? Balloon_t::Interrupted : Balloon_t::Failed})
          << c.name;
    }
  }
  EXPECT_EQ(options->errors.count(L"main"), 1u);  // the 1603 row's details text
}

TEST_F(MaintenanceTest, RepairOfAModuleWhosePackageIsGoneFailsAndLeavesTheRest) {
  // The path is recorded but no file is created for it. Main comes first, so its missing package
  // ends the run before edit, the other bit in mask 3, is tried.
  Record(L"main", L"C:\\Cache\\gone-14.0.3.1.msi");
  options->installedNow = 3;
  RepairPage page;
  ScriptedRepair repair;
  repair.SetPageView(&page);
  repair.Start();
  repair.Wait();
  EXPECT_TRUE(repair.repaired.empty());
  EXPECT_EQ(repair.GetResult(), InstallModuleFail);
  EXPECT_EQ(frame->Balloons(), std::vector<Balloon_t>{Balloon_t::Failed});
}

// ---- removal ---------------------------------------------------------------------------------

class ScriptedRemoval : public UninstallProgressPresenter {
 public:
  bool quiet = false;
  // 0 stands for no failure, since no module has that bit.
  uint32_t failBit = 0;
  // Answers which modules are still installed, independently of the steps that ran; this is how a
  // case can leave a module behind after its removal seemed to work.
  std::function<uint32_t()> left = [] { return 0u; };
  std::chrono::milliseconds stepTime{0};
  // Overrides stepTime for single modules, so one removal can be slow while the others take no
  // time.
  std::map<uint32_t, std::chrono::milliseconds> stepTimes;
  // Waits here for the same reason as ScriptedRepair: the run uses this class's overrides and
  // members.
  ~ScriptedRemoval() override { Wait(); }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
  }

 protected:
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> guard(lock_);
    steps_.push_back(step);
  }
  bool IsQuiet() override { return quiet; }
  void PrepareRemoval() override {}
  ModuleUninstallResult RemoveModuleProducts(uint32_t bit) override {
    // Marking the start separately lets a test act while a removal is under way.
    Add("removing " + std::to_string(bit));
    // The standard library's sleep is not one of Boost's interruption points, so a stop request
    // can't cut a removal short; it stays pending until the run reaches such a point.
    std::this_thread::sleep_for(stepTimes.count(bit) ? stepTimes[bit] : stepTime);
    Add("remove " + std::to_string(bit));
    // Thrown after the step is recorded, so a failed module appears among the ended steps.
    if (bit == failBit) throw MSIInstaller::MsiExecError(1603);
    return {};
  }
  uint32_t GetInstalledModules() override { return left(); }
  void RemoveTask() override { Add("task"); }
  void StopCreator() override { Add("creator"); }
  void StartShell() override {}
  // The send's wait is where a stop request left behind would take effect.
  void SendStatistics() override {
    Add("send");
    boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
  }
  void RemoveRegistration() override { Add("registration"); }
  void ShowErrorPopup(const std::wstring&) override { Add("popup"); }

 private:
  std::mutex lock_;
  std::vector<std::string> steps_;
};

TEST_F(MaintenanceTest, RemovalTakesTheModulesInOrderAndTheRegistrationOnlyWhenNothingIsLeft) {
  struct Case {
    const char* name;
    uint32_t mask;
    uint32_t failBit;
    uint32_t left;
    bool quiet;
    std::vector<std::string> steps;
    std::string page;
    InstallerExitCode result;
  };
  // Traced for mask 15: the add-on modules 2, 4 and 8 go first and main last, with the creator
  // stopped just before main. When ocr fails, neither 8 nor main is touched. When a module is left
  // over, the registration stays and the result is a failure even though no step failed.
  const std::vector<Case> cases = {
      {"everything", 15, 0, 0, false,
       {"remove 2", "remove 4", "remove 8", "task", "creator", "remove 1", "task", "registration"},
       "page removing-finished.htm", Success},
      {"nothing installed", 0, 0, 0, false, {"task", "task", "registration"}, "page removing-finished.htm",
       Success},
      {"a module stays", 5, 0, 4, false, {"remove 4", "task", "creator", "remove 1", "task"},
       "page interrupted.htm", InstallModuleFail},
      {"msiexec fails for ocr", 15, 4, 0, false, {"remove 2", "remove 4", "popup"}, "page interrupted.htm", FatalError},
      {"quiet, a module stays", 3, 0, 2, true, {"remove 2", "task", "creator", "remove 1", "task", "send"}, "",
       InstallModuleFail},
  };
  for (const Case& c : cases) {
    options->installedAtStart = c.mask;
    // The frame is shared by the cases, so what the previous one did to it is undone first.
    frame->closed = 0;
    frame->closeEnabled = true;
    RemovalPage page;
    ScriptedRemoval removal;
    removal.SetPageView(&page);
    removal.quiet = c.quiet;
    removal.failBit = c.failBit;
    const uint32_t left = c.left;
    removal.left = [left] { return left; };
    removal.Start();
    removal.Wait();
    EXPECT_EQ(Finished(removal.Steps()), c.steps) << c.name;
    EXPECT_EQ(removal.GetResult(), c.result) << c.name;
    const std::vector<std::string> shown = Steps(page.record.Events());
    // A quiet run closes the frame once and shows no finished page, while a run with a user in
    // front of it leaves the frame open on its last page.
    if (c.quiet) {
      EXPECT_EQ(frame->closed.load(), 1) << c.name;
      EXPECT_FALSE(Has(shown, "page removing-finished.htm")) << c.name;
    } else {
      EXPECT_TRUE(Has(shown, c.page)) << c.name;
      EXPECT_EQ(frame->closed.load(), 0) << c.name;
    }
    if (c.page == "page removing-finished.htm") {
      EXPECT_FALSE(frame->closeEnabled.load()) << c.name;
    }
  }
}

TEST_F(MaintenanceTest, TwoRemovalRequestsInARowStartOneRunAndACancelStopsBetweenModules) {
  options->installedAtStart = 15;
  RemovalPage page;
  ScriptedRemoval removal;
  removal.SetPageView(&page);
  // With 300 ms for each removal, the cancel at about 100 ms falls into that of module 2. That
  // removal is still completed, and the run ends before module 4.
  removal.stepTime = 300ms;
  removal.Start();
  // The second request has to be ignored while the first run is active; a second run would add
  // steps of its own to the list.
  removal.Start();
  std::this_thread::sleep_for(100ms);
  removal.CancelRun();
  removal.Wait();
  EXPECT_EQ(Finished(removal.Steps()), std::vector<std::string>{"remove 2"});
  EXPECT_EQ(removal.GetResult(), Cancel);
}

// Once the main module's removal has begun the run is committed: a cancel that gives up waiting
// leaves no stop request that could skip the registration's removal.
TEST_F(MaintenanceTest, ACancelDuringTheMainModulesRemovalStillEndsWithNothingRegistered) {
  options->installedAtStart = 3;
  RemovalPage page;
  ScriptedRemoval removal;
  removal.SetPageView(&page);
  // Just main is slow: edit goes at once, and main's removal is still under way while the cancel
  // waits for it.
  removal.stepTimes[1] = 3500ms;
  removal.Start();
  // Waiting for the recorded start, not for a fixed time, makes sure the cancel comes after the
  // point where the run is committed.
  ASSERT_TRUE(WaitFor([&] { return Has(removal.Steps(), "removing 1"); }));
  removal.CancelRun();
  removal.Wait();
  // The same steps, in the same order, as in a run nobody cancelled.
  EXPECT_EQ(Finished(removal.Steps()),
            (std::vector<std::string>{"remove 2", "task", "creator", "remove 1", "task", "registration"}));
  EXPECT_EQ(removal.GetResult(), Success);
  EXPECT_TRUE(Has(page.record.Events(), "page removing-finished.htm"));
  EXPECT_FALSE(frame->closeEnabled.load());
}

// ---- modify ----------------------------------------------------------------------------------

class ScriptedModify : public ModifyProgressPresenter {
 public:
  uint32_t installed = 0, selected = 0, outOfDate = 0;
  uint32_t stays = 0;  // modules whose removal leaves them installed
  // A bit without an entry succeeds, so a case names only the modules that should fail.
  std::map<uint32_t, InstallerExitCode> downloadResult, installResult;
  // Called from inside a download, which lets a test interfere in the middle of a run at a known
  // module.
  std::function<void(uint32_t)> onDownload;
  ~ScriptedModify() override { Wait(); }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
  }

  // The record flag decides the name of the step. In the tables "fetch" appears for a module that
  // is installed and stays as it is, and "download" for one about to be installed or updated.
  InstallerExitCode Download(uint32_t bit, std::wstring& path, const std::wstring&, bool record) override {
    Add((record ? "fetch " : "download ") + std::to_string(bit));
    if (onDownload) onDownload(bit);
    path = L"C:\\Cache\\p.msi";
    auto r = downloadResult.find(bit);
    return r == downloadResult.end() ? Success : r->second;
  }
  InstallerExitCode InstallModule(uint32_t bit, const std::wstring&, const std::wstring& removal,
                                  const std::wstring&) override {
    // Properties passed along are added to the step, so the table can tell an update of main,
    // "install 1 REMOVE_APP_CONFIG=0", from a first installation, "install 1".
    Add("install " + std::to_string(bit) + (removal.empty() ? "" : " " + std::string(removal.begin(), removal.end())));
    auto r = installResult.find(bit);
    return r == installResult.end() ? InstallModuleSuccess : r->second;
  }

 protected:
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> guard(lock_);
    steps_.push_back(step);
  }
  bool CheckInstallerSignature() override { return true; }
  void PrepareModify() override {}
  uint32_t GetInstalledModulesAtStart() override { return installed; }
  uint32_t GetModulesToInstall() override { return selected; }
  uint32_t GetOutOfDateModules() override { return outOfDate; }
  ModuleUninstallResult RemoveModuleProducts(uint32_t bit) override {
    Add("remove " + std::to_string(bit));
    return {};
  }
  // Asked about a module after its removal; a bit in stays makes the removal count as failed
  // although RemoveModuleProducts raised nothing.
  bool IsModuleInstalled(uint32_t bit) override { return (stays & bit) != 0; }
  std::wstring GetCachedPackage(const std::wstring&) override { return L""; }
  void ApplyFeatures() override { Add("features"); }
  void RecreateShortcuts() override { Add("shortcuts"); }
  void SaveAppConfig() override { Add("config"); }
  void SaveAppConfigOnUpdate() override { Add("config on update"); }
  void StopCreator() override { Add("creator"); }
  void UpdateEstimatedSize() override { Add("size"); }

 private:
  std::mutex lock_;
  std::vector<std::string> steps_;
};

TEST_F(MaintenanceTest, ModifyDecidesEachModuleFromTheInstalledSelectedAndOutOfDateMasks) {
  struct Case {
    const char* name;
    uint32_t installed, selected, outOfDate, stays;
    std::map<uint32_t, InstallerExitCode> installResult;
    std::vector<std::string> steps;
    bool finished;
  };
  // Traced for installed 3 and selected 5: main stays, so it is fetched and its features applied;
  // bit 2 is dropped, so edit is removed; bit 4 is new, so ocr is downloaded and installed. An
  // update or installation of main saves the settings by "config on update" and skips "features".
  // After a failure the remaining modules and the size update are skipped.
  const std::vector<Case> cases = {
      {"nothing changes", 3, 3, 0, 0, {}, {"fetch 1", "features", "shortcuts", "config", "fetch 2", "size"}, true},
      {"add ocr, remove edit", 3, 5, 0, 0, {},
       {"fetch 1", "features", "shortcuts", "config", "remove 2", "download 4", "install 4", "size"}, true},
      {"main removed first", 3, 2, 0, 0, {}, {"creator", "remove 1", "fetch 2", "size"}, true},
      {"main out of date", 1, 1, 1, 0, {},
       {"download 1", "install 1 REMOVE_APP_CONFIG=0", "config on update", "shortcuts", "size"}, true},
      {"main update fails: nothing else", 1, 3, 1, 0, {{1, InstallModuleFail}}, {"download 1", "install 1 REMOVE_APP_CONFIG=0"},
       false},
      {"main selected but missing is installed", 0, 1, 0, 0, {}, {"download 1", "install 1", "config on update", "shortcuts", "size"},
       true},
      {"a removal that leaves the module fails", 9, 1, 0, 8, {},
       {"fetch 1", "features", "shortcuts", "config", "remove 8"}, false},
      {"edit update", 3, 3, 2, 0, {}, {"fetch 1", "features", "shortcuts", "config", "download 2", "install 2", "size"},
       true},
  };
  for (const Case& c : cases) {
    frame->balloons.clear();
    ModifyPage page;
    ScriptedModify modify;
    modify.SetPageView(&page);
    modify.installed = c.installed;
    modify.selected = c.selected;
    modify.outOfDate = c.outOfDate;
    modify.stays = c.stays;
    modify.installResult = c.installResult;
    ASSERT_TRUE(modify.Start());
    modify.Wait();
    EXPECT_EQ(modify.Steps(), c.steps) << c.name;
    EXPECT_EQ(Has(page.record.Events(), "page modyfing-finished.htm"), c.finished) << c.name;
    if (!c.finished) {
      EXPECT_EQ(frame->Balloons(), std::vector<Balloon_t>{Balloon_t::Failed}) << c.name;
    }
  }
}

TEST_F(MaintenanceTest, ACancelDuringTheLastModuleIsReportedAsACancelAndANewRunStartsClean) {
  ModifyPage page;
  ScriptedModify modify;
  modify.SetPageView(&page);
  modify.installed = 1;
  // 9 is main plus bit 8, and main is installed already, so module 8 is the last and the only new
  // one.
  modify.selected = 9;
  modify.onDownload = [&](uint32_t bit) {
    // The stop comes while the last module is being downloaded. No further module follows before
    // which the run could notice it, so the flow has to check for it once more before it reports
    // success.
    if (bit == 8) modify.Stop();
  };
  ASSERT_TRUE(modify.Start());
  modify.Wait();
  EXPECT_EQ(modify.GetResult(), Cancel);
  EXPECT_FALSE(Has(page.record.Events(), "page modyfing-finished.htm"));
  EXPECT_EQ(frame->Balloons(), std::vector<Balloon_t>{Balloon_t::Interrupted});

  // The same presenter is started again without the hook. A stop request left over from the first
  // run would end this one too.
  modify.onDownload = nullptr;
  ASSERT_TRUE(modify.Start());
  modify.Wait();
  // The page keeps the events of both runs. The check above found no finished page after the
  // first, so this one must come from the second.
  EXPECT_TRUE(Has(page.record.Events(), "page modyfing-finished.htm"));
  // The page's bar went from 0 to 100 over the run.
  const auto events = page.record.Events();
  EXPECT_TRUE(Has(events, "progress 100"));
}

TEST_F(MaintenanceTest, AStoppedWorkerIsAskedToEndAfterTheWaitAndIsAlwaysJoined) {
  MaintenanceWorker worker;
  std::atomic<bool> interrupted{false};
  // The task sleeps for 30 seconds at a Boost interruption point, so it can end early only by an
  // interruption, which it notes in the flag.
  ASSERT_TRUE(worker.Start([&] {
    try {
      boost::this_thread::sleep_for(boost::chrono::seconds(30));
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  }));
  // A worker holds one task at a time: a second start is refused while the first still runs.
  EXPECT_FALSE(worker.Start([] {}));
  const auto begin = std::chrono::steady_clock::now();
  // The task doesn't end within the 200 ms granted, so the worker has to interrupt it. The limit
  // of 5 seconds below shows that the join didn't sit out the 30.
  worker.Stop(200ms);
  worker.Join();
  EXPECT_TRUE(interrupted.load());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(worker.IsRunning());
}

// ---- the product's "Uninstall" web page ---------------------------------------------------------

TEST_F(MaintenanceTest, TheUninstallPageOpensUnlessTheSettingsNameAnotherEdition) {
  struct Case {
    std::vector<std::wstring> names;
    bool open;
  };
  // A name without "#" has no say. Otherwise the number after it has to be 1 for the page to open:
  // "a#1" with "b#1" opens it, a single "b#2" beside "a#1" prevents it, "a#x" reads as 0 and
  // prevents it too, and "a# 1" reads as 1.
  const std::vector<Case> cases = {
      {{}, true},
      {{L"Plain", L"Other"}, true},
      {{L"a#1", L"b#1"}, true},
      {{L"a#1", L"b#2"}, false},
      {{L"a#3"}, false},
      {{L"a#x"}, false},  // no digits count as 0
      {{L"a# 1"}, true},  // leading blanks are skipped
  };
  for (const Case& c : cases)
    EXPECT_EQ(UninstallCompletedPresenter::ShouldOpenUninstallPage(c.names), c.open) << c.names.size();
}

}  // namespace
