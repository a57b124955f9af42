// The download-and-install run of the install page, in this process, in machines of its own:
// the real downloaders and Windows Installer runs against the fake download server, with a
// recording page and main window in place of the views. Each run is judged by the products
// installed, the progress that reached the page and the outcome the run showed.
#include "quiet_run.h"
#include "COM_Installer.h"
#include "GuidUtil.h"
#include "IMainFarme.h"
#include "InstallPresenter.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "IUpdater.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "ViewHolderImpl.h"
#include "fresh_machine.h"

#include <fake_services.h>

#include <winsim/machine.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace stdfs = std::filesystem;
using namespace VeldInstaller;
using namespace std::chrono_literals;
using winsim::testing::FreshMachine;

namespace {

// Drives the presenter's download and install and reads the result from three sides: the records
// kept by RecordingPage and RecordingFrame, the logger's file, and the product list that the tool
// prints. The fake server and its served folder last for the whole process, while SetUp builds a
// new machine, logger and page for each run and TearDown clears the shared instances that point at
// them. A test scripts the server's answers first, then calls Prepare, then starts the run. Its
// end is taken from a record in the log, so each wait polls that file.
const std::string kVersion = "14.0.355.3101";

// Package("tarn-desktop14-ocr-module-") gives "tarn-desktop14-ocr-module-14.0.355.3101-x64.msi".
// The constants below are built from kVersion when the program loads, so kVersion must stay
// defined above them.
std::string Package(const std::string& prefix) { return prefix + kVersion + "-x64.msi"; }
const std::string kMain = Package("tarn-desktop14-startup-");
const std::string kEdit = Package("tarn-desktop14-edit-module-");
const std::string kOcr = Package("tarn-desktop14-ocr-module-");

// The folder is filled on the first call only; later calls return the same path. Overwriting lets
// the copies succeed over files that are already there.
std::string ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = stdfs::path(winsim::testing::ProcessScratchFolder("install-run-served"));
    stdfs::create_directories(dir / "bad");
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    auto place = [&](const std::string& from, const stdfs::path& to) {
      stdfs::copy_file(fixtures + "/" + from, dir / to, stdfs::copy_options::overwrite_existing);
    };
    place("main-features-" + kVersion + "-x64.msi", kMain);
    // The unsigned package takes the same file name as the good one and differs only by its
    // folder, so a script chooses between them by redirecting to /bad/ or to the root.
    place("unsigned-startup-" + kVersion + "-x64.msi", stdfs::path("bad") / kMain);
    place(kEdit, kEdit);
    place(kOcr, kOcr);
    return dir.string();
  }();
  return root;
}

// Built on first use and kept until the process ends, so scripts and recorded requests would carry
// over from one test to the next if SetUp did not call Reset.
e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedRoot();
    return options;
  }());
  return services;
}

using e2e::HostOfUrl;

std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

// Only the module's link is scripted here: "edit" makes /x64/module/edit answer with a redirect to
// the package at the server's root. The text {https} is sent to the server as it stands, not
// filled in here.
void ServeModule(const std::string& module, const std::string& file) {
  Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + file}});
}

// The package comes in about a second: a transfer in one piece reports no progress.
void ServeSlowly(const std::string& file, uintmax_t seconds = 1) {
  const uintmax_t size = stdfs::file_size(stdfs::path(ServedRoot()) / file);
  // The rate is the size divided by the seconds: 4,000,000 bytes over 4 seconds gives 1,000,000.
  // The lower bound of 1 keeps a file with fewer bytes than seconds from getting a rate of 0. The
  // seconds must not be 0, as this is an integer division.
  Services().Script({{"path", "/" + file}, {"file", file}, {"rate", std::max<uintmax_t>(size / seconds, 1)}});
}

// The condition is tried before the clock is looked at, so it is tested at least once even with a
// limit of zero. A slow condition can overrun the limit, as the time is checked only between
// tries.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Invoke runs the function at once on the calling thread, so records can arrive on whichever
// thread reports them. That is why the lists are locked and the close count is atomic.
class RecordingFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t kind) override {
    std::lock_guard<std::mutex> guard(lock);
    balloons.push_back(kind);
  }
  // Closing a balloon leaves no trace, so Has tells whether a balloon was ever shown, not whether
  // it is still up.
  void CloseBalloon() override {}
  bool IsClosing() const override { return closed.load() > 0; }
  void Close() override { ++closed; }
  void SetCurrentModeLabel(const Action& action) override {
    std::lock_guard<std::mutex> guard(lock);
    actions.push_back(action);
  }
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }

  std::vector<Balloon_t> Balloons() {
    std::lock_guard<std::mutex> guard(lock);
    return balloons;
  }
  bool Has(Balloon_t kind) {
    // The copy comes from Balloons, which takes the lock itself. Taking the lock here as well
    // would deadlock, as std::mutex is not recursive.
    const auto b = Balloons();
    return std::find(b.begin(), b.end(), kind) != b.end();
  }
  std::vector<Action> Actions() {
    std::lock_guard<std::mutex> guard(lock);
    return actions;
  }
  // The run showed its end: the completed state, an error state or the closed page.
  bool Ended() { return closed.load() > 0 || Has(Balloon_t::Completed) || Has(Balloon_t::Progress); }

  std::mutex lock;
  std::vector<Balloon_t> balloons;
  std::vector<Action> actions;
  std::atomic<int> closed{0};
};

// A close of the page is passed on to the frame, where it counts for IsClosing and Ended. The page
// keeps only a reference, so the frame has to outlive its use.
class RecordingPage : public IInstallView {
 public:
  explicit RecordingPage(RecordingFrame& frame) : frame_(frame) {}
  void SetCurrentModeLabel(const Action& action) override {
    std::lock_guard<std::mutex> guard(lock);
    actions.push_back(action);
  }
  void Stop() override {}
  void Close() override { frame_.Close(); }
  // The percentages of one kind of record, in the order they came.
  std::vector<unsigned> Percents(Action::ActionID_t id) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<unsigned> out;
    // Adding both percentages lets one method serve transfers and installations. The sum is right
    // only while the field that a record has no use for stays 0.
    for (const Action& a : actions)
      if (a.id == id) out.push_back(a.downloadPercent + a.installPercent);
    return out;
  }
  std::mutex lock;
  std::vector<Action> actions;

 private:
  RecordingFrame& frame_;
};

class InstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The download and the analytics host both lead to the fake server's https port. Its
    // certificate comes from a test root, which the machine has to trust before anything is
    // fetched.
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{HostOfUrl(TARN_DOWNLOAD_BASE), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    detail::ResetInstallerFolders();
    GetCommonFilesDir();
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    // The code under test and LogText must share this logger: CheckerFinished waits for a record
    // in its file and would run into its time limit if the records went elsewhere.
    Log::LoggerInstance() = logger;
    ViewHolderImpl::Instance().SetMainFrame(frame);
    ViewHolderImpl::Instance().SetUpdateRun(false);
    page = std::make_unique<RecordingPage>(*frame);
    // This program is no signed installer and cannot put itself in place as one does: the run
    // finds the installer's copy there, registered, as its own signed installer leaves it.
    winsim::testing::CopyIntoMachine(INSTALLER_EXE, GetCommonFilesDir() + L"\\" + GetInstallerFileName());
    ASSERT_TRUE(RegistryWrapper::SaveIntEx(HKEY_CLASSES_ROOT,
                                           (L"CLSID\\" + GuidUtil::GuidToString(CLSID_Installer) + L"\\Elevation").c_str(),
                                           L"Enabled", 1, RegistryWrapper::View()));
  }
  void TearDown() override {
    // The presenter goes first, while the page, frame and options it works with still exist.
    // Options may be null here, since TearDown also runs when a test ended before Prepare.
    presenter.reset();
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    if (options) options->Cleanup();
    Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    detail::ResetInstallerFolders();
    winsim::SetImageBitness(64);
  }

  // The run's options in this machine (the main package's link is asked for its name), and
  // a presenter whose page is set up.
  void Prepare(uint32_t modules) {
    options = std::make_shared<Options::OptionsImpl>(InstallerSettingsImpl::Instance(),
                                                     L"\"C:\\Setup\\TarnPDFDesktop14.exe\"");
    Options::OptionsImpl::SetInstance(options);
    // The modules are a bit mask: 1 is main, 2 is edit and 4 is ocr, so all three make 7.
    // GetFailedModules answers in the same bits.
    options->SetModulesToInstall(modules);
    options->SetExtraMode(Options::ExtraMode_t::None);
    PackageFinderImpl::Instance().Reset();
    presenter = std::make_unique<InstallPresenter>();
    presenter->SetView(page.get());
    presenter->PrepareModuleDownloaders();
  }

  bool RunToTheEnd() {
    // A refused start is noted as a failure but the wait still follows. The result says only that
    // the run ended; whether it succeeded is for the caller to check.
    EXPECT_TRUE(presenter->DownloadInstall());
    return CheckerFinished();
  }
  // The checker has shown the run's outcome and ended.
  bool CheckerFinished() {
    // One such record anywhere in the log is enough, so a second complete run needs a new log, or
    // this would return at once.
    return WaitUntil([&] { return LogText().find("ThreadChecker finished") != std::string::npos; }, 180s);
  }

  std::string LogText() const {
    std::ifstream in(machine->Host(logger->GetCurrentFileName()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A text that is not found counts as lying behind everything: in a log of 1000 characters it
  // gets 1001. An EXPECT_LT whose left text is missing therefore fails.
  static size_t Find(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? text.size() + 1 : at;
  }

  // Members are destroyed in reverse order, so the presenter goes before the options, page and
  // frame, and the machine goes last.
  std::unique_ptr<FreshMachine> machine;
  std::shared_ptr<Log::Logger> logger;
  std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
  std::unique_ptr<RecordingPage> page;
  std::shared_ptr<Options::OptionsImpl> options;
  std::unique_ptr<InstallPresenter> presenter;
};

TEST_F(InstallRunTest, AFirstInstallationInstallsTheModulesInOrderWithTheirProgress) {
  ServeModule("main", kMain);
  ServeModule("edit", kEdit);
  ServeModule("ocr", kOcr);
  for (const std::string& file : {kMain, kEdit, kOcr}) ServeSlowly(file);
  Prepare(1 | 2 | 4);
  ASSERT_TRUE(RunToTheEnd()) << LogText();

  EXPECT_EQ(presenter->GetFailedModules(), 0u) << LogText();
  // Despite its name, Balloon_t::Progress is what an ending with an error shows, so it must be
  // absent here.
  EXPECT_FALSE(frame->Has(Balloon_t::Progress)) << LogText();
  // The remaining modules went on in the background after the main module.
  EXPECT_TRUE(frame->Has(Balloon_t::GoInBackground));
  const std::string products = Tool("products");
  for (const char* name : {"Tarn-main", "Tarn-edit", "Tarn-ocr"})
    EXPECT_NE(products.find(name), std::string::npos) << name << " in " << products << LogText();
  const std::string log = LogText();
  EXPECT_LT(Find(log, "Install begin: main"), Find(log, "Downloading module edit"));
  EXPECT_LT(Find(log, "Downloading module edit"), Find(log, "Downloading module ocr"));
  EXPECT_LT(Find(log, "Install begin: edit"), Find(log, "Install begin: ocr"));
  EXPECT_NE(log.find("DownloadModules, config:0x00000007"), std::string::npos);

  // Each module's transfer and installation counts from 0 to 100 by itself.
  for (auto id : {Action::DownloadingMain, Action::DownloadingEdit, Action::DownloadingOcr, Action::InstallingMain,
                  Action::InstallingEdit, Action::InstallingOcr}) {
    const std::vector<unsigned> percents = page->Percents(id);
    // Stops before back() could be called on an empty list. The order check accepts repeats, so 0,
    // 40, 40, 100 passes, while a fall back to 0 within one module's records fails.
    ASSERT_FALSE(percents.empty()) << id;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << id;
    EXPECT_EQ(percents.back(), 100u) << id;
  }
  // The frame gets other labels too, so only the three installed records are kept. Comparing the
  // whole list checks their order and that each came exactly once.
  std::vector<Action::ActionID_t> installed;
  for (const Action& a : frame->Actions())
    if (a.id == Action::MainInstalled || a.id == Action::EditInstalled || a.id == Action::OcrInstalled)
      installed.push_back(a.id);
  EXPECT_EQ(installed, (std::vector<Action::ActionID_t>{Action::MainInstalled, Action::EditInstalled,
                                                        Action::OcrInstalled}));
  EXPECT_EQ(presenter->GetActiveWorkers(), 0);
  EXPECT_EQ(presenter->GetModulesInProgress(), 0u);
}

TEST_F(InstallRunTest, AFailedModuleEndsTheRunInItsErrorState) {
  struct Row {
    const char* name;
    nlohmann::json mainScript, editScript;
    uint32_t failed;
    std::vector<const char*> installedProducts;
    bool editRequested;
  };
  // A failed edit (bit 2) does not keep ocr from being installed, but a failed main (bit 1) ends
  // the run before edit's link is even asked for.
  const Row rows[] = {
      {"edit cannot be downloaded",
       {{"path", "/x64/module/main"}, {"redirect", "https://127.0.0.1:{https}/" + kMain}},
       {{"path", "/x64/module/edit"}, {"status", 404}},
       2,
       {"Tarn-main", "Tarn-ocr"},
       true},
      {"the main package is unsigned",
       {{"path", "/x64/module/main"}, {"redirect", "https://127.0.0.1:{https}/bad/" + kMain}},
       {{"path", "/x64/module/edit"}, {"redirect", "https://127.0.0.1:{https}/" + kEdit}},
       1,
       {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    // The framework has already called SetUp, so each row first takes that state down. The old
    // machine must be gone before SetUp runs, as the assignment there builds the new one before it
    // destroys the old. The new frame drops the previous row's balloons.
    machine.reset();
    frame = std::make_shared<RecordingFrame>();
    SetUp();
    Services().Script(row.mainScript);
    Services().Script(row.editScript);
    ServeModule("ocr", kOcr);
    Prepare(1 | 2 | 4);
    ASSERT_TRUE(RunToTheEnd()) << LogText();
    // Neither the completed state nor the defaults of a successful installation.
    EXPECT_EQ(frame->Balloons().back(), Balloon_t::Progress) << LogText();
    EXPECT_FALSE(frame->Has(Balloon_t::Completed));
    EXPECT_EQ(frame->closed.load(), 0);
    EXPECT_EQ(presenter->GetFailedModules(), row.failed);
    EXPECT_EQ(presenter->CountRequestedModules(), 1u);
    const std::string products = Tool("products");
    for (const char* name : row.installedProducts) EXPECT_NE(products.find(name), std::string::npos) << name;
    EXPECT_EQ(products.find("Tarn-edit"), std::string::npos) << products;
    if (row.installedProducts.empty()) {
      EXPECT_EQ(products.find("Tarn-"), std::string::npos) << products;
    }
    // Both sides are truth values: the first row needs at least one request for edit, the second
    // needs none.
    EXPECT_EQ(Services().RequestsTo("/x64/module/edit").empty(), !row.editRequested);
  }
}

// A pause holds the installation in progress until it is resumed; a stop during a download
// ends the run without installing, and a retry then installs what the stop left.
TEST_F(InstallRunTest, PauseResumeStopAndRetry) {
  // The main package comes slowly enough to be stopped in the middle.
  ServeSlowly(kMain, 4);
  ServeModule("main", kMain);
  ServeModule("edit", kEdit);
  Prepare(1 | 2);
  ASSERT_TRUE(presenter->DownloadInstall());
  ASSERT_TRUE(WaitUntil([&] { return !page->Percents(Action::DownloadingMain).empty(); }, 60s)) << LogText();
  // Stopping waits for the first progress record, so it lands inside the transfer. The checks
  // follow without a wait, so StopAll must have canceled the download and logged it by the time it
  // returns.
  presenter->StopAll();
  EXPECT_TRUE(presenter->IsStopped());
  EXPECT_EQ(Tool("products").find("Tarn-"), std::string::npos);
  EXPECT_NE(LogText().find("Downloading module main canceled."), std::string::npos) << LogText();
  EXPECT_FALSE(frame->Ended());
  const size_t recordsAfterStop = page->Percents(Action::DownloadingMain).size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page->Percents(Action::DownloadingMain).size(), recordsAfterStop);  // nothing reaches the page any more

  // The same presenter, options and server scripts are used again, with no second Prepare.
  presenter->RetryDownloadInstall();
  ASSERT_TRUE(WaitUntil([&] { return !page->Percents(Action::InstallingMain).empty(); }, 60s)) << LogText();
  presenter->PauseActive(true);
  EXPECT_NE(LogText().find("Pause:true"), std::string::npos) << LogText();
  // While paused, no installation goes any further.
  auto installRecords = [&] {
    return page->Percents(Action::InstallingMain).size() + page->Percents(Action::InstallingEdit).size();
  };
  // A record already on its way when the pause was set may still arrive in these 300 ms. Only the
  // 700 ms after the count must bring nothing new.
  std::this_thread::sleep_for(300ms);
  const size_t held = installRecords();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(installRecords(), held);
  EXPECT_EQ(LogText().find("ThreadChecker finished"), std::string::npos);
  presenter->PauseActive(false);
  ASSERT_TRUE(CheckerFinished()) << LogText();
  EXPECT_EQ(presenter->GetFailedModules(), 0u) << LogText();
  const std::string products = Tool("products");
  EXPECT_NE(products.find("Tarn-main"), std::string::npos) << products;
  EXPECT_NE(products.find("Tarn-edit"), std::string::npos) << products;
}

}  // namespace
