/*
 * Downloads and installs the product's modules on background threads and decides how the run ends.
 * A run thread removes unwanted modules, works out what is missing or out of date and starts a
 * download thread per module, whose package then goes to an install thread. A checker thread waits
 * until no worker is counted, then picks the balloon, the shortcuts and the run's result. Modules
 * are bits (1 is the main one) in atomic masks, while m_Lock guards the thread handles and the
 * downloader and installer maps. PrepareModuleDownloaders must have filled those maps before a
 * download starts.
 */
#include "InstallPresenter.h"

#include "ApplyFeatureStates.h"
#include "CheckSignature.h"
#include "CleanupCachedPackages.h"
#include "CommandLineArgs.h"
#include "ComInitializer.h"
#include "CommonErrorPopup.h"
#include "DownloadProgress.h"
#include "Downloader.h"
#include "ErrorCodeToText.h"
#include "FeatureMaker.h"
#include "GeoIpDetector.h"
#include "GetTextLocalizer.h"
#include "IInstallerSettings.h"
#include "IProductIntegration.h"
#include "IRevorWrapper.h"
#include "IUpdater.h"
#include "InstallProgress.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "ModuleFlagHelpers.h"
#include "MsiCustomError.h"
#include "MsiCustomError_MainNotInstalled.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiCustomError_VersionMismatch.h"
#include "MsiCustomError_Warning.h"
#include "MsiInstaller.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "MsiexecOperations.h"
#include "OSVersion.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "ProgramsAndFeaturesManager.h"
#include "RegistryWrapper.h"
#include "RunningAppChecker.h"
#include "Scheduler.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/format.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

// Belongs to the process, not to one presenter, and nothing here sets it back.
// SaveAppConfigAndAddTask exchanges it to true, so the first registered module writes the
// configuration and the update task, and later modules or a retry do not write them again.
std::atomic<bool> appConfigSaved{false};

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

// Takes one module bit; a value the table lacks gives an empty name instead of an error. The name
// is more than a label: it is the key of m_DownloadThrds and of the per-module error texts, so
// lookups must go through this function to match.
std::wstring ModuleName(uint32_t module) {
  auto it = InstallableModules.find(static_cast<int32_t>(module));
  return it == InstallableModules.end() ? std::wstring() : it->second.name;
}

// The switches in PrepareModuleDownloaders send whatever is not 1, 2 or 4 to the OcrTess progress,
// so a further bit added here needs its own cases there.
const uint32_t kModuleBits[] = {1, 2, 4, 8};

std::wstring Wide(const std::string& text) { return winsim::FromUtf8(text); }

// The text has a fixed length: "0x", eight digits and the terminator take 11 of the 16 bytes, and
// a 32-bit value cannot need more digits. A mask of 5 is logged as 0x00000005.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The error_code overload makes an unreachable drive or a denied folder count as "no file" instead
// of throwing. A directory of that name gives false as well.
bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && winsim::filesystem::is_regular_file(winsim::filesystem::path(path), ec);
}

// Gives "C:" for "C:\Temp\a.msi" and an empty string for a relative path. It fills the %1%
// placeholder of error texts that name a drive.
std::wstring RootName(const std::wstring& path) {
  return winsim::filesystem::path(path).root_name().wstring();
}

// The user's text of a Windows Installer error: the prefix in the pages' language.
std::wstring MsiErrorUserText(int32_t code, const std::wstring& windowsText) {
  // The format string comes from a translation, and boost::format throws when its placeholders do
  // not match the one argument. The English text then stands in, so reporting an error cannot
  // itself fail on a bad translation.
  try {
    return (boost::wformat(__getttext_translate(L"MSI Error %d: ")) % code).str() + windowsText;
  } catch (const std::exception&) {
    return L"MSI Error " + std::to_wstring(code) + L": " + windowsText;
  }
}

// Returns the system's message for the code with the white space around it removed, because the
// result is put into the middle of longer sentences and system messages end with a line break. A
// code without a system text comes back as its decimal digits.
std::wstring WindowsText(int32_t code) {
  std::string text;
  if (ProcUtil::GetWin32ErrorText(static_cast<DWORD>(code), text) && !text.empty()) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
      text.pop_back();
    size_t start = text.find_first_not_of(" \t\r\n");
    return Wide(start == std::string::npos ? std::string() : text.substr(start));
  }
  return std::to_wstring(code);
}

}  // namespace

// Counts a worker for as long as the object lives, so that early returns and exceptions lower the
// count too. ThreadChecker takes no decision while the count is above zero. The destructor lowers
// it before it notifies; the other way round, a woken checker could still read the old count and
// go back to sleep.
class InstallPresenter::ActiveCount {
 public:
  explicit ActiveCount(InstallPresenter& presenter) : presenter_(presenter) { ++presenter_.m_ActiveWorkers; }
  ~ActiveCount() {
    --presenter_.m_ActiveWorkers;
    presenter_.NotifyStateChanged();
  }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

 private:
  InstallPresenter& presenter_;
};

InstallPresenter::InstallPresenter() = default;

InstallPresenter::~InstallPresenter() { StopAndWaitAll(); }

// StopAll asks the work to end but waits only a limited time; the loop after it waits without
// limit. It must repeat until a swap yields an empty list, since a thread that is ending can still
// start another one through StartThread.
void InstallPresenter::StopAndWaitAll() {
  StopAll();
  // Workers hold this presenter: every thread it started ends before it goes, also those that
  // the waited-for threads start while they end (a checker, an installation).
  for (;;) {
    std::list<Thread> started;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      // Taking the list out under the lock lets the waits below run without m_Lock, which the
      // ending threads need themselves for Get, Set and StartThread.
      started.swap(m_Started);
    }
    if (started.empty()) break;
    // The calling thread is left out when it is one of the presenter's own, because waiting for
    // itself would never end.
    for (const Thread& thread : started)
      if (thread->Id() != boost::this_thread::get_id()) thread->Wait();
  }
}

// The handle is kept in m_Started even if the caller drops the returned one, as
// DownloadModulesWithMainWait does; that list is how StopAndWaitAll finds threads no member names.
// Ended threads are dropped at each start, so the list does not grow over many retries.
InstallPresenter::Thread InstallPresenter::StartThread(std::function<void()> body) {
  Thread thread = PresenterThread::Start(std::move(body));
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Started.remove_if([](const Thread& t) { return t->Ended(); });
  m_Started.push_back(thread);
  return thread;
}

// Returns a copy made under the lock, so that a caller can wait on the thread without holding
// m_Lock while another thread replaces the member through Set. Reading the member directly would
// race with that replacement.
InstallPresenter::Thread InstallPresenter::Get(const Thread& member) const {
  std::lock_guard<std::mutex> guard(m_Lock);
  return member;
}

// The handle that is replaced is not waited for. Its thread may still run and remains reachable
// for StopAndWaitAll through m_Started.
void InstallPresenter::Set(Thread& member, Thread thread) {
  std::lock_guard<std::mutex> guard(m_Lock);
  member = std::move(thread);
}

// Hands out shared ownership: a retry can swap the map's contents in PrepareModuleDownloaders
// while a worker still uses the object it got here. Null means that no downloader was prepared for
// the bit, which the download treats as a failure.
std::shared_ptr<Downloader> InstallPresenter::GetDownloader(uint32_t module) const {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Downloaders.find(module);
  return it == m_Downloaders.end() ? nullptr : it->second;
}

// Follows the same ownership rule as GetDownloader, but null is no failure here: InstallModule
// then makes an installer of its own that reports no progress.
std::shared_ptr<MsiInstaller> InstallPresenter::GetMsiInstaller(uint32_t module) const {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_MsiInstallers.find(module);
  return it == m_MsiInstallers.end() ? nullptr : it->second;
}

// The version number tells a real change from a spurious wake-up. It has to change under
// m_StateLock, or a waiter could test it just before the increment and then miss the notification.
void InstallPresenter::NotifyStateChanged() {
  std::lock_guard<std::mutex> guard(m_StateLock);
  ++m_StateVersion;
  m_StateChanged.notify_all();
}

// Only changes made after this call has read the version end the wait early. A change between the
// caller's own check and this call goes unnoticed until the limit, so callers pass a short limit
// (200 ms or one second) and check their condition again in a loop.
void InstallPresenter::WaitForStateChange(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(m_StateLock);
  const uint64_t seen = m_StateVersion;
  m_StateChanged.wait_for(guard, limit, [&] { return m_StateVersion != seen; });
}

void InstallPresenter::ShowBalloon(Balloon_t kind) {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->ShowBalloon(kind);
}

// Gives an earlier run one second to end. If it is still at work, nothing is started and the
// result is false, so this path does not put a second run thread beside the first.
bool InstallPresenter::DownloadInstall() {
  if (Thread run = Get(m_DownloadInstallThrd)) {
    if (run->Joinable() && !run->WaitFor(std::chrono::seconds(1))) return false;
  }
  if (!TryRunUpdate()) LOG_RECORD(Log::Level::Warning, kTag) << "Update already run, the installation starts all the same";
  LOG_RECORD(Log::Level::Debug, kTag) << "Start download and install thread ...";
  Set(m_DownloadInstallThrd, StartThread([this] { DownloadInstallThrd(); }));
  return true;
}

// In contrast to DownloadInstall this never refuses: it waits for the earlier run without limit,
// which blocks the caller, and then starts the retry.
void InstallPresenter::RetryDownloadInstall() {
  if (Thread run = Get(m_DownloadInstallThrd)) {
    if (run->Joinable() && !run->WaitFor(std::chrono::seconds(1))) {
      LOG_RECORD(Log::Level::Debug, kTag) << "Wait for download-install-thread ...";
      run->Wait();
    }
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "Start Retry download and install thread ...";
  Set(m_DownloadInstallThrd, StartThread([this] { RetryDownloadInstallThrd(); }));
}

// Waits up to five seconds, then interrupts and returns without waiting for the end; the unlimited
// wait belongs to StopAndWaitAll. An interruption takes effect only when the thread reaches an
// interruption point, such as a boost wait. A thread that stops the run from within skips itself.
void InstallPresenter::WaitOrInterrupt(const Thread& thread, const char* name) {
  if (!thread || !thread->Joinable() || thread->Id() == boost::this_thread::get_id()) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "Wait for " << name << " " << thread->IdText();
  if (!thread->WaitFor(std::chrono::seconds(5))) {
    LOG_RECORD(Log::Level::Debug, kTag) << "Interrupt " << name << " " << thread->IdText();
    thread->Interrupt();
  }
}

void InstallPresenter::StopAll() {
  // The flag is raised before anything is cancelled, so that a worker released by the cancellation
  // finds it set and does not go on to its next step.
  m_Stopped.store(true);
  NotifyStateChanged();
  std::vector<std::shared_ptr<Downloader>> downloaders;
  std::vector<std::shared_ptr<MsiInstaller>> installers;
  std::vector<Thread> moduleThreads;
  {
    // Cancel and the waits work on copies, because the workers need m_Lock to finish. With four
    // download threads, the install thread and the run thread, the waits below add up to at most 6
    // x 5 = 30 seconds.
    std::lock_guard<std::mutex> guard(m_Lock);
    for (auto& d : m_Downloaders) downloaders.push_back(d.second);
    for (auto& i : m_MsiInstallers) installers.push_back(i.second);
    for (auto& t : m_DownloadThrds) moduleThreads.push_back(t.second);
  }
  for (auto& d : downloaders)
    if (d) d->Cancel();
  for (auto& i : installers)
    if (i) i->Cancel();
  for (const Thread& t : moduleThreads) WaitOrInterrupt(t, "download-thread");
  WaitOrInterrupt(Get(m_InstallThrd), "install-thread");
  WaitOrInterrupt(Get(m_DownloadInstallThrd), "download-install-thread");
  std::lock_guard<std::mutex> guard(m_Lock);
  // Downloaders and installers share these progress objects and may outlive the page, so the view
  // is taken from them last, after the threads had their time to end.
  if (m_DownloadProgress) m_DownloadProgress->SetView(nullptr);
  if (m_InstallProgress) m_InstallProgress->SetView(nullptr);
}

// Called by InstallModule once the main module is in place, on the thread that installed it. The
// user gets the shortcuts and the application now, while optional modules go on in the background.
// Without optional modules it does nothing, and the end of the run is left to ThreadChecker.
void InstallPresenter::GotoSilentMode() {
  LOG_RECORD(Log::Level::Debug, kTag) << "Silent mode";
  if (m_Stopped.load()) return;
  if (!Opts().HasOptionalModules()) return;
  const Options::ExtraMode_t mode = Opts().GetExtraMode();
  {
    // The shortcuts are shell links: they need an apartment on this thread.
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    // An update or an added module only rebuilds shortcuts that have a record; other modes carry
    // out the defaults of a first installation.
    if (mode == Options::ExtraMode_t::Update || mode == Options::ExtraMode_t::InstallModules)
      ::CreateShortcutsFromRegistry();
    else
      GetProductIntegration().ExecDefaultSettings();
  }
  SetInstalledState(1, false);
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) {
    frame->CloseBalloon();
    frame->ShowBalloon(Balloon_t::GoInBackground);
  }
}

// Builds a full new set of progress objects, downloaders and installers in local variables and
// puts it in place in one step under the lock, so another thread sees either the old set or the
// new one, never a mixture. A retry calls it because StopAll may have cancelled the old objects.
void InstallPresenter::PrepareModuleDownloaders() {
  auto downloadProgress = std::make_shared<DownloadProgress>(m_View.load());
  auto installProgress = std::make_shared<InstallProgress>(m_View.load());
  // The old progress objects stay alive for as long as a downloader or installer holds them.
  std::map<uint32_t, std::shared_ptr<Downloader>> downloaders;
  std::map<uint32_t, std::shared_ptr<MsiInstaller>> installers;
  for (uint32_t bit : kModuleBits) {
    Downloader::Progress progress;
    switch (bit) {
      case 1: progress = [p = downloadProgress](unsigned pc, double d, double t) { p->Main(pc, d, t); }; break;
      case 2: progress = [p = downloadProgress](unsigned pc, double d, double t) { p->Edit(pc, d, t); }; break;
      case 4: progress = [p = downloadProgress](unsigned pc, double d, double t) { p->Ocr(pc, d, t); }; break;
      default: progress = [p = downloadProgress](unsigned pc, double d, double t) { p->OcrTess(pc, d, t); }; break;
    }
    downloaders[bit] = std::make_shared<Downloader>(progress, Opts().CreateHttpSettings());
  }
  for (uint32_t bit : kModuleBits) {
    std::function<void(int32_t)> progress;
    switch (bit) {
      case 1: progress = [p = installProgress](int32_t pc) { p->Main(pc); }; break;
      case 2: progress = [p = installProgress](int32_t pc) { p->Edit(pc); }; break;
      case 4: progress = [p = installProgress](int32_t pc) { p->Ocr(pc); }; break;
      default: progress = [p = installProgress](int32_t pc) { p->OcrTess(pc); }; break;
    }
    installers[bit] = std::make_shared<MsiInstaller>(progress);
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  m_DownloadProgress = downloadProgress;
  m_InstallProgress = installProgress;
  // After the swaps the old objects sit in the two local maps. Those were declared before the
  // guard and so are destroyed after it, which means the old downloaders and installers are
  // released without m_Lock being held.
  m_Downloaders.swap(downloaders);
  m_MsiInstallers.swap(installers);
}

// The body of the run thread for a first attempt. The order matters: the installer's own copy
// comes first, then removals, then feature changes, and only then the check of what must be
// fetched. The checker is started last, when the main module's part is over.
void InstallPresenter::DownloadInstallThrd() {
  try {
    boost::this_thread::interruption_point();
    LOG_RECORD(Log::Level::Debug, kTag) << "Start download and install ...";
    GeoIpDetector::SaveLocationInfoCache();
    if (Opts().GetExtraMode() == Options::ExtraMode_t::Update) ProgramsAndFeaturesManager::RemoveCommonDirShortcut();
    const bool copyInPlace = CopyRegApplication();
    // Needed by the failure reports further on: in Install mode a failing optional module is not
    // reported as an installer error, while in other modes it is.
    if (Opts().GetExtraMode() == Options::ExtraMode_t::None) Opts().SetExtraMode(Options::ExtraMode_t::Install);
    if (!copyInPlace) {
      // Without the copy the product could be neither modified nor removed, and its update task
      // would start nothing: nothing is installed, and the main module's error says why.
      ReportInstalledCopyFailure();
      // The code and the bit are both needed: ThreadChecker looks at m_FailedModules to see that
      // the run failed and at m_RunFailure for the code to report. Although no work was started,
      // the checker still runs, as it alone sets the run's result.
      NoteFailure(FatalError);
      m_FailedModules |= 1;
      NotifyStateChanged();
      LOG_RECORD(Log::Level::Debug, kTag) << "Start m_CheckerThrd ...";
      Set(m_CheckerThrd, StartThread([this] { ThreadChecker(true); }));
      return;
    }
    PackageFinderImpl::Instance().Wait();
    RegistryWrapper::SaveString(HKEY_CURRENT_USER, GetProductRegistryKey(), L"locale",
                                ViewHolderImpl::Instance().GetLanguage());
    LOG_RECORD(Log::Level::Debug, kTag) << "save origin downloader params ...";
    WebDownloader::Instance().SaveOriginDownloaderParams();
    // An earlier StopAll leaves the flag set, and with it each download would return Cancel at its
    // first check.
    m_Stopped.store(false);
    UninstallModules();
    // A removal still running would hold Windows Installer while the modules install.
    if (Thread removal = Get(m_UninstallThrd)) {
      if (removal->Joinable()) {
        LOG_RECORD(Log::Level::Debug, kTag) << "Wait for uninstall-thread " << removal->IdText();
        removal->Wait();
      }
    }
    // Done before the check of installed modules and on this thread, so the feature change has
    // ended before an installation starts.
    if (Opts().GetApplyMainFeatures()) ApplyFeatureStates();
    LOG_RECORD(Log::Level::Debug, kTag) << "Checking installed modules ...";
    CheckInstalledModules();
    Thread main;
    {
      // DownloadAndInstallModules has already waited for a main module it started itself. This
      // lookup also covers one that another call had taken, in which case the check above came
      // back without waiting for it.
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_DownloadThrds.find(ModuleName(1));
      if (it != m_DownloadThrds.end()) main = it->second;
    }
    if (main && main->Joinable()) main->Wait();
    if (m_Stopped.load()) return;
    LOG_RECORD(Log::Level::Debug, kTag) << "Start m_CheckerThrd ...";
    Set(m_CheckerThrd, StartThread([this] { ThreadChecker(true); }));
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD(Log::Level::Warning, kTag) << "thread_interrupted";
  } catch (const std::bad_alloc&) {
    StatImpl::Instance().SetInstallerError(L"Cannot allocate memory", FatalError);
    ShowCommonErrorPopup(__getttext_translate(L"Cannot allocate memory"), true, false);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "Download and install failed: " << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "Download and install failed: Unknown error!";
  }
}

// A retry neither copies the installer nor removes modules again; it clears the marks of the
// failed run and repeats the check and the download. m_ModulesInProgress is not reset here, so it
// relies on each ended worker having given its module bit back.
void InstallPresenter::RetryDownloadInstallThrd() {
  try {
    boost::this_thread::interruption_point();
    LOG_RECORD(Log::Level::Debug, kTag) << "Retry download and install ...";
    m_IsRetry.store(true);
    PackageFinderImpl::Instance().Reset();
    Opts().ClearModuleErrors();
    // Must be cleared before the modules are checked: DownloadAndInstallModules leaves after the
    // main module when any failure bit is set, so a leftover 4 would keep the optional modules
    // from being tried.
    m_FailedModules.store(0);
    m_RunFailure.store(Success);
    PrepareModuleDownloaders();
    // Cleared only after the new downloaders are in place, since the previous ones may have been
    // cancelled by the stop.
    m_Stopped.store(false);
    LOG_RECORD(Log::Level::Debug, kTag) << "Checking installed modules ...";
    CheckInstalledModules();
    LOG_RECORD(Log::Level::Debug, kTag) << "Wait for download-install-threads ...";
    Thread main;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_DownloadThrds.find(ModuleName(1));
      if (it != m_DownloadThrds.end()) main = it->second;
    }
    if (main && main->Joinable()) {
      LOG_RECORD(Log::Level::Debug, kTag) << "Wait for " << main->IdText();
      main->Wait();
    }
    if (m_Stopped.load()) return;
    LOG_RECORD(Log::Level::Debug, kTag) << "Start m_CheckerThrd ...";
    Set(m_CheckerThrd, StartThread([this] { ThreadChecker(true); }));
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD(Log::Level::Warning, kTag) << "thread_interrupted";
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "Retry download and install failed: " << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "Retry download and install failed: Unknown error!";
  }
}

// Removes what is installed but no longer wanted: with installed 7 and wanted 1, the modules 2 and
// 4 go. Removals run one after another, but the last one is still running when this returns, so
// the caller has to wait for m_UninstallThrd.
void InstallPresenter::UninstallModules() {
  LOG_RECORD(Log::Level::Debug, kTag) << "starting uninstall ...";
  const uint32_t installed = Opts().GetInstalledModulesCached();
  const uint32_t wanted = Opts().GetModulesToInstall();
  // The main module comes last, so the optional ones are removed while it is still there.
  for (uint32_t bit : {2u, 4u, 8u, 1u}) {
    if (!(installed & bit) || (wanted & bit)) continue;
    if (Thread previous = Get(m_UninstallThrd))
      if (previous->Joinable()) previous->Wait();
    const std::wstring name = ModuleName(bit);
    LOG_RECORD(Log::Level::Debug, kTag) << L"starting uninstall " << name << L" ...";
    Set(m_UninstallThrd, StartThread([this, name] { UninstallThrd(name); }));
  }
}

// Works out the set to fetch from what is wanted, installed and out of date. Example: wanted 7,
// installed 3, out of date 2. Module 1 is current and leaves the wanted set, which becomes 6;
// module 2 stays because it is old and module 4 because it is missing, so 6 is fetched.
void InstallPresenter::CheckInstalledModules() {
  const bool retry = m_IsRetry.load();
  // A retry asks for the real state again, since the failed attempt may already have installed a
  // module that the cached mask does not show.
  const uint32_t installed = retry ? Opts().GetInstalledModules() : Opts().GetInstalledModulesCached();
  uint32_t wanted = Opts().GetModulesToInstall();
  // 15 is the mask of the four modules, 1 + 2 + 4 + 8. With nothing installed nothing can be out
  // of date, so the query is skipped.
  uint32_t outOfDate = installed == 0 ? 0 : Opts().GetOutOfDateModules(15, false, false, nullptr, retry);
  for (uint32_t bit : kModuleBits) {
    if ((installed & bit) && !(outOfDate & bit)) {
      wanted &= ~bit;
      SetInstalledState(bit, true);
    }
  }
  const Options::ExtraMode_t mode = Opts().GetExtraMode();
  // A retry stores the reduced set even when it is empty. A first attempt keeps the stored choice
  // if nothing is left to fetch, and an update does not touch it, as its work comes from the
  // out-of-date mask.
  if (retry || (wanted != 0 && mode != Options::ExtraMode_t::Update)) Opts().SetModulesToInstall(wanted);
  const uint32_t fetch = wanted | outOfDate;
  if (fetch != 0) {
    LOG_RECORD(Log::Level::Debug, kTag) << "DownloadModules, config:" << Hex(fetch);
    DownloadAndInstallModules(fetch);
    return;
  }
  // Reached only with nothing to fetch. For an update this is reported as a warning with its own
  // code, ModuleUpToDate, and not as a failure: no bit is set in m_FailedModules.
  if (mode == Options::ExtraMode_t::Update) {
    std::wstring text = L"Installation warning. Already up to date.";
    StatImpl::Instance().SetInstallerError(text, ModuleUpToDate);
    const std::wstring version = Opts().GetPackageVersion();
    if (!version.empty()) text += L" Cannot update v." + version;
    LOG_RECORD(Log::Level::Warning, kTag) << text;
  }
  if (mode == Options::ExtraMode_t::Update || mode == Options::ExtraMode_t::InstallModules) {
    LOG_RECORD(Log::Level::Debug, kTag) << "Show Completed view ...";
    ShowBalloon(Balloon_t::Completed);
  }
  Opts().SetExtraMode(Options::ExtraMode_t::None);
}

// True means the package now lies at packagePath and need not be downloaded. No folder set, an
// unknown name or a missing file give false, and the caller goes on with the network. The
// signature is not looked at here; InstallModule checks it for local packages as for others.
bool InstallPresenter::CopyLocalMSI(const std::wstring& packagePath) {
  if (!Opts().IsLocalMsiPathSet()) return false;
  static const std::map<int32_t, std::wstring> names = {
      {1, L"startup"}, {2, L"edit-module"}, {4, L"ocr-module"}, {8, L"ocr-tess-module"}};
  std::wstring name;
  // The module is recognised by its prefix anywhere in the path. A module added to
  // InstallableModules also needs a file name in the map above, because at() throws for a missing
  // key.
  for (const auto& entry : InstallableModules) {
    if (packagePath.find(entry.second.msiPrefix) != std::wstring::npos) {
      name = names.at(entry.first);
      break;
    }
  }
  if (name.empty()) {
    LOG_RECORD(Log::Level::Error, kTag) << L"Unsupported MSI name: " << packagePath << L". Load MSI from network";
    return false;
  }
  const std::wstring source = Opts().GetLocalMsiPath() + L"\\" + name + L".msi";
  if (!FileExists(source)) {
    LOG_RECORD(Log::Level::Error, kTag) << L"Local MSI " << name << L" not found in folder. Load MSI from network";
    return false;
  }
  // A copy that fails throws instead of returning false, and DownloadModuleByIdAndInstall then
  // counts the module as failed without trying the network.
  winsim::filesystem::copy_file(winsim::filesystem::path(source), winsim::filesystem::path(packagePath));
  return true;
}

void InstallPresenter::CompareWithCachedPackage(std::wstring& packagePath, const std::shared_ptr<Downloader>& downloader,
                                                const std::string& url, const std::wstring& prospective,
                                                const std::wstring& name) {
  if (packagePath.empty()) return;
  std::wstring serverPath;
  try {
    downloader->SetUrl(EscapeUrl(url));
    LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "Query module name from url " << url;
    serverPath = downloader->SetTargetFolder(winsim::filesystem::path(GetCommonFilesDir())).wstring();
    LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << L"Module name is \"" << serverPath << L"\"";
    Config::FileVersion server, cached;
    ParseVersionString(serverPath, server);
    ParseVersionString(packagePath, cached);
    LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()")
        << L"App Version is " << prospective << L" downloadVersion is " << server.ToWString() << L" currentVersion="
        << cached.ToWString();
    if (server == cached) {
      if (!FileExists(packagePath)) {
        packagePath = serverPath;
      } else {
        LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << L"CheckSignature " << packagePath;
        if (!CheckSignature(packagePath, L"")) packagePath = serverPath;
      }
    } else if (cached < server) {
      packagePath = serverPath;
    }
  } catch (const http::cancel_error&) {
  } catch (const std::exception& e) {
    // If the server's file name cannot be found out, packagePath keeps the cached package and the
    // run goes on with it. The failure goes to the log and the statistics, not to the module's
    // error text.
    LOG_RECORD_F(Log::Level::Error, kTag, "operator ()")
        << L"Failed to determine file name for module " << name << L" from url " << Wide(url) << L": "
        << Wide(e.what());
    StatImpl::Instance().AppendDowloadModule(false, name, serverPath, Wide(e.what()), 100, downloader);
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, kTag, "operator ()")
        << L"Failed to determine file name for module " << name << L" from url " << Wide(url) << L": Unknown Error!";
    StatImpl::Instance().AppendDowloadModule(false, name, serverPath, L"Unknown Error!", 101, downloader);
  }
}

// Keeps the first failure of the run: the exchange works only while Success is stored, so a later
// failure that follows from the first cannot hide its code. Success codes are ignored.
void InstallPresenter::NoteFailure(InstallerExitCode result) {
  if (IsSuccessExitCode(result)) return;
  // A local variable is required because compare_exchange_strong overwrites its first argument
  // with the stored value when the exchange does not take place.
  int32_t none = Success;
  m_RunFailure.compare_exchange_strong(none, result);
}

// The shared end of a failed download. It notes the code, reports it, shows the balloon, gives the
// module back and returns the code it was given so that callers can return it directly. In Install
// mode an optional module's failure does not become the installer's error; the main module's does.
InstallerExitCode InstallPresenter::DownloadFailed(uint32_t module, const std::wstring& name, InstallerExitCode result) {
  LOG_RECORD_F(Log::Level::Warning, kTag, "DownloadModuleByIdAndInstall")
      << L"Downloading " << name << L" failed, code: " << static_cast<int>(result);
  NoteFailure(result);
  if (!IsSuccessExitCode(result) && (Opts().GetExtraMode() != Options::ExtraMode_t::Install || module == 1)) {
    StatImpl::Instance().SetInstallerError(result == Cancel ? L"Download modules cancelled." : L"Download modules error.",
                                           result);
  }
  if (result != Cancel && m_View.load()) {
    // The version check sets no error text before it comes here, unlike the exception handlers,
    // which do so through their own helper. A cancel brings up no balloon.
    if (result == ModuleVersionNotMatch) {
      Opts().SetModuleError(name, __getttext_translate(L"Version doesn't match"));
      m_FailedModules |= module;
    }
    ShowBalloon(Balloon_t::Progress);
  }
  // The bit goes back before the notification, so whoever wakes up finds the module free to be
  // taken again.
  m_ModulesInProgress &= ~module;
  NotifyStateChanged();
  return result;
}

// Waits for the previous installation and then starts this one, since Windows Installer carries
// out one installation at a time. It returns as soon as the new thread runs, which lets the next
// module download while this one installs.
void InstallPresenter::StartInstallThread(uint32_t module, const std::wstring& packagePath) {
  const char* fn = "DownloadModuleByIdAndInstall";
  if (Thread previous = Get(m_InstallThrd)) {
    if (previous->Joinable()) {
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Wait for prev m_InstallThrd id:" << previous->IdText();
      try {
        previous->Wait();
      } catch (const boost::thread_interrupted&) {
        // Not installed and no longer under way: a retry takes the module again.
        m_ModulesInProgress &= ~module;
        NotifyStateChanged();
        throw;
      }
    }
  }
  const std::wstring name = ModuleName(module);
  LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Starting thread to install " << name;
  // The installation counts as running from here: the worker that starts it ends at once,
  // and the checker must not see a moment without work between the two.
  ++m_ActiveWorkers;
  // Has to run once for the increment above. For one module the count goes 1 while downloading, 2
  // here, 1 when the download worker ends, 2 inside InstallModule and 0 at the end, so the checker
  // never sees zero in between.
  auto release = [this] {
    --m_ActiveWorkers;
    NotifyStateChanged();
  };
  Thread thread;
  try {
    thread = StartThread([this, module, packagePath, release] {
      // The destructor releases the count however the body ends, also when an exception passes
      // through it.
      struct Release {
        std::function<void()> release;
        ~Release() { release(); }
      } counted{release};
      InstallThreadBody(module, packagePath);
    });
  } catch (...) {
    // Without a thread nobody else would lower the count, and ThreadChecker would wait for a
    // worker that does not exist.
    release();
    throw;
  }
  Set(m_InstallThrd, thread);
  LOG_RECORD_F(Log::Level::Debug, kTag, fn)
      << L"Started thread to install " << name << L" thread-id:" << Wide(thread->IdText());
}

// InstallModule turns most failures into a result itself. What still arrives here was thrown
// outside its try block, above all the MsiError for a package file that is missing. Because the
// tail of InstallModule was skipped then, the handler below gives the module's bit back itself.
void InstallPresenter::InstallThreadBody(uint32_t module, std::wstring packagePath) {
  const std::wstring name = ModuleName(module);
  // Nothing above this thread reports a failure: one that leaves the installation counts as
  // the module's failure (a package gone from the disk, for one).
  auto failed = [&](const std::wstring& text) {
    LOG_RECORD_F(Log::Level::Error, kTag, "InstallModule") << L"Installing module " << name << L" failed: " << text;
    NoteFailure(InstallModuleFail);
    m_FailedModules |= module;
    if (module == 1) m_MainInstalled.store(false);
    m_ModulesInProgress &= ~module;
    Opts().SetModuleError(name, text);
    NotifyStateChanged();
  };
  try {
    InstallModule(module, packagePath);
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "InstallModule") << "thread_interrupted";
  } catch (const MSIInstaller::MsiError& e) {
    failed(MsiErrorUserText(e.Code(), WindowsText(e.Code())));
  } catch (const std::exception& e) {
    failed(Wide(e.what()));
  } catch (...) {
    failed(L"Unknown error!");
  }
}

// Finds the package of one module, fetches it if needed and passes it on to the installation. The
// source is chosen in this order: a cached package where allowed, the name given by the server,
// then the default path; after that a local copy or an existing file with a good signature saves
// the download. The caller must have set the module's bit in m_ModulesInProgress; each failure
// path gives it back.
InstallerExitCode InstallPresenter::DownloadModuleByIdAndInstall(uint32_t module, bool installAfterDownload) {
  const char* fn = "DownloadModuleByIdAndInstall";
  // The quiet returns give the module back: a retry on this presenter starts it again.
  auto quiet = [this, module](InstallerExitCode result) {
    m_ModulesInProgress &= ~module;
    return result;
  };
  if (m_Stopped.load()) return quiet(Cancel);
  // Counted only after the first stop check; from here to the return the checker holds back its
  // decision.
  ActiveCount active(*this);
  const std::wstring name = ModuleName(module);
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading module " << name;
  auto frame = ViewHolderImpl::Instance().GetMainFrame();
  if (frame && frame->IsClosing()) return quiet(DownloadModuleFail);
  try {
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
    return quiet(DownloadModuleFail);
  }
  if (m_Stopped.load()) return quiet(Cancel);

  StatImpl& stat = StatImpl::Instance();
  std::wstring packagePath;
  std::shared_ptr<Downloader> downloader;
  InstallerExitCode result = Success;
  std::string url;
  // Captures by reference, so the statistics get the path and downloader as they were when the
  // exception came, possibly still empty. The user sees userText, or the technical message if
  // there is none.
  auto failed = [&](const std::wstring& message, int32_t code, const std::wstring& userText) {
    if (module == 1) m_MainInstalled.store(false);
    m_FailedModules |= module;
    Opts().SetModuleError(name, userText.empty() ? message : userText);
    stat.AppendDowloadModule(false, name, packagePath, message, code, downloader);
  };
  try {
    url = WebDownloader::Instance().GetModuleUrl(static_cast<int>(module));
    downloader = GetDownloader(module);
    if (!downloader) return DownloadFailed(module, name, DownloadModuleFail);

    const std::wstring prospective = Opts().GetPackageVersion();
    const std::wstring fallback = GetModulePackagePath(static_cast<int32_t>(module));
    // Cached packages are considered on a retry or when the settings give them priority 1.
    // Otherwise packagePath stays empty and the server is asked for the name below.
    if (m_IsRetry.load() || InstallerSettingsImpl::Instance().GetSourcePriorityForMSIs() == 1) {
      packagePath = PackageFinderImpl::Instance().GetPackagePath(name);
      CompareWithCachedPackage(packagePath, downloader, url, prospective, name);
    }
    if (packagePath.empty()) {
      try {
        downloader->SetUrl(EscapeUrl(url));
        LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Query module name from url " << url;
        packagePath = downloader->SetTargetFolder(winsim::filesystem::path(GetCommonFilesDir())).wstring();
        LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Module name is \"" << packagePath << L"\"";
      } catch (const http::cancel_error&) {
        // Without a fallback path the exception goes on to the outer handlers and the module
        // fails; with one, the run continues under the default name.
        if (fallback.empty()) throw;
        packagePath = fallback;
      } catch (const std::exception& e) {
        LOG_RECORD_F(Log::Level::Warning, kTag, fn)
            << L"Failed to determine file name for module " << name << L" from url " << Wide(url) << L": "
            << Wide(e.what());
        if (fallback.empty()) throw;
        packagePath = fallback;
      }
    }

    Config::FileVersion version;
    ParseVersionString(packagePath, version);
    // A package of major version 0 is a test build: its run is logged in full.
    if (version < Config::FileVersion(L"1.0.0.0")) {
      if (auto logger = Log::CurrentLogger()) logger->SetDebugLevel();
    }
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Module " << name << L" version is " << version.ToWString();
    if (prospective.empty()) {
      Opts().SetPackageVersion(version.ToWString());
      WebDownloader::Instance().SetVersion(version.ToWString());
      LOG_RECORD_F(Log::Level::Debug, kTag, fn)
          << L"SetProspectiveAppVersion " << WebDownloader::Instance().GetVersion() << L" Done!";
    } else if (!(version == Config::FileVersion(prospective))) {
      LOG_RECORD_F(Log::Level::Error, kTag, fn)
          << L"Downloading module \"" << name << L"\" failed: incorrect versions " << version.ToWString() << L" VS "
          << prospective;
      return DownloadFailed(module, name, ModuleVersionNotMatch);
    }

    // The background scan of this folder deletes packages that do not open: it must be done
    // before this package is checked and written, or it can delete the new download.
    PackageFinderImpl::Instance().Wait();
    // The local copy is tried first, then a file already at the path, which counts only if its
    // signature holds. If neither serves, the package is downloaded.
    bool required = true;
    if (CopyLocalMSI(packagePath)) {
      required = false;
    } else if (FileExists(packagePath)) {
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature " << packagePath;
      if (CheckSignature(packagePath, L"")) required = false;
    }
    if (required) {
      packagePath = downloader->Download().wstring();
      stat.AppendDowloadModule(true, name, packagePath, L"", 0, downloader);
      stat.OverrideAppVersion(version.ToWString());
    } else {
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module \"" << name << L"\" not required";
    }
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
    return quiet(DownloadModuleFail);
  } catch (const http::cancel_error& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module " << name << L" canceled.";
    // A cancel is not a failure of the module: neither its failure bit nor an error text is set,
    // though the statistics still record the attempt.
    if (module == 1) m_MainInstalled.store(false);
    stat.AppendDowloadModule(false, name, packagePath, Wide(e.what()), e.Code(), downloader);
    return DownloadFailed(module, name, Cancel);
  } catch (const http::rest_error& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << name << L" failed: " << Wide(e.what());
    std::wstring text = ErrorCodeToText(e.Code());
    if (text.empty()) text = Wide(e.what());
    // The text of code 105 names a drive, taken from the package path or, if that is still empty,
    // from the common folder, so %1% becomes for example "C:". Other codes get the text of 106
    // added as advice; 106 itself does not, or its text would appear twice.
    if (e.Code() == 105) {
      const size_t at = text.find(L"%1%");
      if (at != std::wstring::npos) text.replace(at, 3, RootName(packagePath.empty() ? GetCommonFilesDir() : packagePath));
    } else if (e.Code() != 106) {
      const std::wstring advice = ErrorCodeToText(106);
      if (!advice.empty()) text += L" " + advice;
    }
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
    failed(Wide(e.what()), e.Code(), text);
    return DownloadFailed(module, name, DownloadModuleFail);
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << name << L" failed: " << Wide(e.what());
    failed(Wide(e.what()), 100, L"");
    return DownloadFailed(module, name, DownloadModuleFail);
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << name << L" failed: Unknown error!";
    failed(L"Unknown error!", 101, L"");
    return DownloadFailed(module, name, DownloadModuleFail);
  }
  (void)result;
  LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Downloading " << name << L" complete.";

  if (module == 1 && frame) {
    Action preparing;
    preparing.id = Action::PreparingInstallation;
    preparing.downloadPercent = 100;
    preparing.moduleName = name;
    frame->SetCurrentModeLabel(preparing);
  }
  // In this case Success says only that the installation was started; its own result reaches the
  // run through m_FailedModules and NoteFailure. Without the flag the module is installed on this
  // thread and the returned code is the installation's.
  if (installAfterDownload) {
    LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading is finished. Preparing for installation: " << name;
    try {
      StartInstallThread(module, packagePath);
    } catch (const boost::thread_interrupted&) {
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
      return DownloadModuleFail;
    }
    return Success;
  }
  return InstallModule(module, packagePath);
}

// Checks and installs one package and turns the outcome into an exit code. Handled failures and
// successes meet in the common tail, which writes the statistics, notes the code and gives the
// module back. The stop returns leave before that tail and therefore give the bit back themselves.
InstallerExitCode InstallPresenter::InstallModule(uint32_t module, std::wstring packagePath) {
  const char* fn = "InstallModule";
  if (m_Stopped.load()) {
    m_ModulesInProgress &= ~module;
    return Cancel;
  }
  const std::wstring name = ModuleName(module);
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Installing... " << name << L" " << packagePath;
  ActiveCount active(*this);
  try {
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
    return InstallModuleFail;
  }
  const uint64_t start = GetTickCount();
  // Thrown before the try block, so the tail below does not run; InstallThreadBody catches it and
  // records the failure.
  if (!FileExists(packagePath)) {
    if (module == 1) m_MainInstalled.store(false);
    throw MSIInstaller::MsiError(3, "3");
  }

  InstallerExitCode result = Success;
  bool installed = false;
  std::wstring errorText;
  int32_t errorCode = 0;
  Config::FileVersion version;
  std::wstring installFolder;
  // Prefers the known text for the code and falls back to the exception's message. Only 16203
  // names a drive, that of the install folder, which stays empty until the package's properties
  // have been built.
  auto userText = [&](const MSIInstaller::MsiError& e) {
    std::wstring text = ErrorCodeToText(static_cast<uint64_t>(e.Code()));
    if (text.empty()) text = errorText;
    if (e.Code() == 16203) {
      const size_t at = text.find(L"%1%");
      if (at != std::wstring::npos) text.replace(at, 3, RootName(installFolder));
    }
    return text;
  };
  LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature " << packagePath;
  try {
    // Downloaded, cached and locally copied packages all pass this point. The signature, the
    // version and the presence of the main module are checked before the service is stopped and
    // old modules are removed, so a rejected package leaves the machine as it was.
    if (!CheckSignature(packagePath, L"")) throw MSIInstaller::MsiCustomError_SignatureInvalid(false, false);
    CheckModuleVersion(static_cast<int32_t>(module), packagePath);
    if (module != 1 && !IsMainModuleInstalled()) throw MSIInstaller::MsiCustomError_MainNotInstalled();
    const bool restartManager = WinCommon::OSVersion::Instance().GetId() >= 10;
    if (module == 1) {
      // The product's own service holds files of the main module.
      StopCreatorService();
      const uint32_t outOfDate = Opts().GetOutOfDateModules(15, false, false, nullptr, false);
      // Old modules are removed beforehand only if the main module is reported out of date and the
      // top bit of the mask is clear. Each removed one is entered in the statistics.
      if ((outOfDate & 0x80000000u) == 0 && (outOfDate & 1)) {
        MsiInstaller service([](int32_t) {});
        for (const auto& removed : UninstallOutdatedModules())
          StatImpl::Instance().AppendUninstalledModule(ModuleName(static_cast<uint32_t>(removed.module)),
                                                       removed.version, removed.upgradeCode, removed.productCode, L"");
      }
    }
    std::map<std::wstring, std::wstring> properties = Opts().BuildMsiProperties(name, packagePath);
    auto folder = properties.find(L"INSTALL_FOLDER");
    if (folder != properties.end()) installFolder = folder->second;
    std::shared_ptr<MsiInstaller> installer = GetMsiInstaller(module);
    if (!installer) installer = std::make_shared<MsiInstaller>([](int32_t) {});
    if (!Opts().IsPackageNewer(packagePath)) throw MSIInstaller::MsiCustomError_VersionMismatch();
    // The last look at the stop flag before Windows Installer is started. Later stops reach the
    // installation through the installer's Cancel.
    if (m_Stopped.load()) {
      m_ModulesInProgress &= ~module;
      return Cancel;
    }
    if (module == 1) CleanupCachedPackages(packagePath);
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Install begin: " << name;
    MsiInstaller::EnableMSILog(winsim::ToUtf8(GetLogDir()),
                               winsim::ToUtf8(winsim::filesystem::path(packagePath).stem().wstring()));
    // The configuration and the update task follow an installed module (RegisterApplication):
    // written before it, they would stay behind a main module that never got installed.
    installed = installer->Install(winsim::ToUtf8(packagePath), properties, restartManager);
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"install " << name << L" result:" << (installed ? 1 : 0);
    // A false result without an exception is treated as a cancel: the module is neither registered
    // nor marked as installed.
    if (installed) {
      result = InstallModuleSuccess;
      if (module == 1) {
        if (Opts().GetExtraMode() == Options::ExtraMode_t::Update) {
          LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on ExtraMode_t::Update ...";
          InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(false);
        }
        m_MainInstalled.store(true);
      }
      InstallerSettingsImpl::Instance().SaveDrivesSettings(name);
      RecordModulePackage(name, packagePath);
      // Also fills version from the package name, which the statistics below use; after an earlier
      // failure it still has its default value there.
      RegisterApplication(packagePath, version);
      SetInstalledState(module, true);
      // Comes after the module is registered and marked as installed, because it starts showing
      // the product to the user while other modules may still be on their way.
      if (module == 1 && m_MainInstalled.load()) GotoSilentMode();
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Install end: " << name;
    } else {
      result = Cancel;
    }
    m_FailedModules &= ~module;
    errorCode = 0;
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
    return result == Success ? InstallModuleFail : result;
  } catch (const MSIInstaller::MsiCustomError_Warning& e) {
    // The warning ended the installation and rolled it back: the module is not installed, and
    // the run must not count it (or, for main, anything that follows it) as done.
    result = InstallModuleFail;
    errorCode = e.Code();
    errorText = Wide(e.what());
    m_FailedModules |= module;
    if (module == 1) m_MainInstalled.store(false);
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << errorText;
    Opts().SetModuleError(name, userText(e));
  } catch (const MSIInstaller::MsiCustomError& e) {
    result = InstallModuleFail;
    errorCode = e.Code();
    errorText = Wide(e.what());
    m_FailedModules |= module;
    const std::wstring text = userText(e);
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << errorText;
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
    Opts().SetModuleError(name, text);
  } catch (const MSIInstaller::MsiError& e) {
    errorCode = e.Code();
    // 1602 is Windows Installer's code for an installation the user cancelled. It gives Cancel and
    // sets no failure bit and no error text for the module.
    if (e.Code() == 1602) {
      result = Cancel;
      errorText = L"MSI Warning 1602: " + WindowsText(1602);
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << Wide(e.what());
    } else if (e.Code() == 3010) {
      // 3010 arrives as an exception but means success with a restart still to come. The steps of
      // the normal success path are therefore repeated here: settings, package record,
      // registration and installed state.
      installed = true;
      result = InstallModuleSuccess;
      m_MainInstalled.store(true);
      errorText = L"MSI Warning 3010: " + WindowsText(3010);
      InstallerSettingsImpl::Instance().SaveDrivesSettings(name);
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on update ...";
      InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(false);
      // The application's version is that of the main product now installed, of either bitness.
      Config::FileVersion appVersion = MsiProduct(GetModuleUpgradeCodeB(1), false).GetFileVersion();
      if (appVersion == Config::FileVersion()) appVersion = MsiProduct(GetModuleUpgradeCodeA(1), false).GetFileVersion();
      WebDownloader::Instance().SetVersion(appVersion.ToWString());
      LOG_RECORD_F(Log::Level::Warning, kTag, fn)
          << L"After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version ="
          << WebDownloader::Instance().GetVersion() << L" Done!";
      RecordModulePackage(name, packagePath);
      RegisterApplication(packagePath, version);
      SetInstalledState(module, true);
    } else {
      result = InstallModuleFail;
      errorText = L"MSI Error " + std::to_wstring(e.Code()) + L": " + WindowsText(e.Code());
      m_FailedModules |= module;
      LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << Wide(e.what());
      Opts().SetModuleError(name, MsiErrorUserText(e.Code(), WindowsText(e.Code())));
    }
  } catch (const std::exception& e) {
    result = InstallModuleFail;
    errorCode = 16211;
    errorText = Wide(e.what());
    m_FailedModules |= module;
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Installing module " << name << L" failed: " << errorText;
    Opts().SetModuleError(name, errorText);
  } catch (...) {
    result = InstallModuleFail;
    errorCode = 16212;
    errorText = L"Unknown error!";
    m_FailedModules |= module;
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Installing module " << name << L" failed: Unknown error!";
    Opts().SetModuleError(name, errorText);
  }

  // Reached by successes and handled failures alike, so each such attempt leaves one record with
  // its start time, error text and code.
  StatImpl::Instance().AppendInstallModule(installed, name, version, packagePath,
                                           SelectByProcessBitness(static_cast<int32_t>(module)), start, errorText,
                                           errorCode);
  NoteFailure(result);
  m_ModulesInProgress &= ~module;
  // An accepted partner offer is carried out once the main module is done, whatever its result.
  if (module == 1 && (InstallerSettingsImpl::Instance().GetShowFlags() & 8) != 0 && ProcUtil::Is64BitWindows() &&
      WinCommon::OSVersion::Instance().GetId() >= 7) {
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Revor offer  - do work ...";
    GetRevorWrapper().AcceptOfferAsync();
  }
  if (!errorText.empty()) LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Install failed with error: " << errorText;
  if (!IsSuccessExitCode(result) && (Opts().GetExtraMode() != Options::ExtraMode_t::Install || module == 1)) {
    StatImpl::Instance().SetInstallerError(result == Cancel ? L"Install modules cancelled." : L"Install modules error.",
                                           result);
  }
  return result;
}

// Runs after each installed module, but the uninstall entry and the shortcuts are made only while
// the entry has no UninstallString, normally after the first one. The version parsed from the
// package name is returned through the second parameter.
void InstallPresenter::RegisterApplication(const std::wstring& packagePath, Config::FileVersion& version) {
  LOG_RECORD(Log::Level::Debug, kTag) << L"RegisterApplication " << packagePath << L" v." << version.ToWString();
  const std::wstring uninstallKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + InstallerSettingsImpl::Instance().GetProductName();
  if (!RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, uninstallKey, L"UninstallString")) {
    GetProductIntegration().AddApplication(true);
    LOG_RECORD(Log::Level::Debug, kTag) << "app links passed";
    // A bare "/quiet" leaves the shortcuts to the defaults step after the run.
    if (!CommandLineArgs::Instance().GetValue(L"/quiet").empty()) {
      // Bit 4 asks for the desktop shortcut and bit 8 for the Quick Launch one. With flags 8 the
      // desktop record is deleted, so that a later rebuild from the records does not bring that
      // shortcut back, and the Quick Launch link is made.
      uint32_t flags = Opts().GetAppFlags();
      // A record that is not there is nothing to forget: the run goes on (the wrapper only logs).
      if (flags & 4)
        GetProductIntegration().CreateDesktopShortcut();
      else
        RegistryWrapper::DeleteKey(HKEY_CURRENT_USER, GetInstallationRegistryKey().c_str(), L"Desktop Shortcut");
      if (flags & 8) GetProductIntegration().CreateQuickLaunchShortcut();
    }
  }
  const bool hadVersion = !WebDownloader::Instance().GetVersion().empty();
  // The parse stands first in the condition so that version is filled for the caller even when the
  // run's version is already known and stays as it is.
  if (ParseVersionString(packagePath, version) && !hadVersion) {
    WebDownloader::Instance().SetVersion(version.ToWString());
    LOG_RECORD(Log::Level::Debug, kTag) << L"Set App Version =" << WebDownloader::Instance().GetVersion() << L" Done!";
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "Saving app-config.json and add task ...";
  SaveAppConfigAndAddTask();
}

// The test for Remove comes before the exchange, so that a removal does not use up the one save of
// the process. The exchange is atomic: of two threads arriving together, one gets false and
// writes.
void InstallPresenter::SaveAppConfigAndAddTask() {
  if (Opts().GetExtraMode() == Options::ExtraMode_t::Remove) return;
  if (appConfigSaved.exchange(true)) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "Saving app-config.json ...";
  InstallerSettingsImpl::Instance().SaveAppConfig(false);
  AddTask();
}

// Acts on the main module's name alone and ignores others. The change runs on its own thread, so
// the caller does not wait for Windows Installer.
void InstallPresenter::StartModifyFeatures(std::wstring moduleName) {
  if (moduleName != ModuleName(1)) return;
  Set(m_ModifyFeaturesThrd, StartThread([this] { ModifyFeaturesOfMainModule(); }));
}

// A failed change is only logged, and the checker is started all the same, because it is what
// brings the run to its end.
void InstallPresenter::ModifyFeaturesOfMainModule() {
  try {
    ApplyFeatureStates();
  } catch (const boost::thread_interrupted&) {
    return;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "Applying the feature states failed: " << e.what();
  }
  // A stopped presenter has no run left to watch, and may be going away.
  if (m_Stopped.load()) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "Start m_CheckerThrd ...";
  Set(m_CheckerThrd, StartThread([this] { ThreadChecker(true); }));
}

// Queues optional modules until the main one is installed and returns at once. If the run is
// stopped or the main module fails, the request is dropped; otherwise the thread would wait
// forever for a flag that no longer comes.
void InstallPresenter::DownloadModulesWithMainWait(uint32_t modules) {
  LOG_RECORD(Log::Level::Warning, kTag) << "DownloadModulesWithMainWait ! " << Hex(modules);
  // Not a member the stop or the checker sees; the presenter still waits for it when it goes.
  StartThread([this, modules] {
    try {
      // The wait ends when the run can no longer install the main module: stopped, or failed.
      while (!m_MainInstalled.load()) {
        if (m_Stopped.load() || (m_FailedModules.load() & 1)) {
          LOG_RECORD(Log::Level::Warning, kTag)
              << "DownloadModulesWithMainWait: the main module will not be installed, " << Hex(modules) << " dropped";
          return;
        }
        LOG_RECORD(Log::Level::Warning, kTag) << "Waiting for something ... main module";
        WaitForStateChange(std::chrono::milliseconds(200));
      }
      // m_MainInstalled is set inside InstallModule, before that thread has finished the
      // registration and its tail. Waiting for the thread lets the main module finish fully before
      // the others begin.
      if (Thread install = Get(m_InstallThrd))
        if (install->Joinable()) install->Wait();
      LOG_RECORD(Log::Level::Warning, kTag) << "DownloadModulesWithMainWait -> DownloadModules " << Hex(modules);
      DownloadAndInstallModules(modules);
    } catch (const boost::thread_interrupted&) {
      LOG_RECORD(Log::Level::Warning, kTag) << "thread_interrupted";
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Error, kTag) << "DownloadModulesWithMainWait failed: " << e.what();
    }
  });
}

// Handles the modules of the mask one after another, the main one first, and returns when the
// downloads are over. Installations of optional modules may still run then, as their download
// threads only start them. A module that another call has already taken is left out without
// waiting for it.
void InstallPresenter::DownloadAndInstallModules(uint32_t modules) {
  LOG_RECORD(Log::Level::Debug, kTag) << "Starting DownloadModules, conf:" << Hex(modules);
  auto startModule = [&](uint32_t bit) {
    const std::wstring name = ModuleName(bit);
    LOG_RECORD(Log::Level::Debug, kTag) << L"Starting thread to download " << name;
    Opts().RemoveModuleError(name);
    // The handlers inside the thread keep a failure of one module from leaving the thread
    // function; the order continues, and m_FailedModules tells what happened.
    Thread thread = StartThread([this, bit] {
      try {
        DownloadModuleByIdAndInstall(bit, true);
      } catch (const boost::thread_interrupted&) {
        LOG_RECORD(Log::Level::Warning, kTag) << "thread_interrupted";
      } catch (const std::exception& e) {
        LOG_RECORD(Log::Level::Error, kTag) << "Module thread failed: " << e.what();
      } catch (...) {
        LOG_RECORD(Log::Level::Error, kTag) << "Module thread failed: Unknown error!";
      }
    });
    std::lock_guard<std::mutex> guard(m_Lock);
    m_DownloadThrds[name] = thread;
    return thread;
  };
  // Taking a module is one step: of two orchestrations at once only one gets it.
  auto take = [&](uint32_t bit) { return (modules & bit) && !(m_ModulesInProgress.fetch_or(bit) & bit); };
  // take uses the value fetch_or returns, the mask before the change. With 1 in progress, taking 1
  // finds its bit already set and is refused, while taking 2 succeeds and makes the mask 3.
  if (take(1)) {
    Thread thread = startModule(1);
    thread->Wait();
    // The main module has to be installed, not just downloaded, before the others start, since
    // InstallModule rejects an optional module without it.
    if (Thread install = Get(m_InstallThrd))
      if (install->Joinable()) install->Wait();
    LOG_RECORD(Log::Level::Debug, kTag)
        << (boost::wformat(L"Finished download+install %s module thread id:%s") % ModuleName(1) %
            Wide(thread->IdText()))
               .str();
  }
  // Any failure bit ends the work here, not only the main module's.
  const uint32_t failed = m_FailedModules.load();
  if (failed != 0) {
    LOG_RECORD(Log::Level::Debug, kTag) << "Finished DownloadModules, failedConf:" << Hex(failed);
    return;
  }
  for (uint32_t bit : {2u, 4u, 8u}) {
    // A stop is only logged at this place; modules started after it return Cancel at the first
    // check of their worker and give their bit back.
    if (m_Stopped.load()) LOG_RECORD(Log::Level::Debug, kTag) << "Canceled DownloadModules ...";
    if (!take(bit)) continue;
    Thread thread = startModule(bit);
    thread->Wait();
    LOG_RECORD(Log::Level::Debug, kTag)
        << (boost::wformat(L"Finished download %s module thread id:%s") % ModuleName(bit) % Wide(thread->IdText()))
               .str();
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "Finished DownloadModules, conf:" << Hex(modules);
}

// Decides from the facts alone, without touching members, the frame or the settings, so each
// combination can be checked by itself; ThreadChecker carries out the answer. It must be asked
// only when no worker runs, since it takes a main module that is not installed by now as failed.
InstallPresenter::RunEnd InstallPresenter::DecideRunEnd(const RunFacts& facts) {
  RunEnd end;
  using Options::ExtraMode_t;
  if (!facts.updateRun) {
    if (facts.mainInstalled) {
      end.end = true;
      if (facts.failedModules == 0) {
        // With show flags 0, application flags 0x20 and modules 3 the defaults run and the
        // Completed balloon appears. With modules 1 the defaults still run but the page closes.
        // Show flag 4 turns the defaults off and closes the page.
        end.defaultSettings = !(facts.showFlags & 4);
        if (!(facts.showFlags & 4) && (facts.appFlags & 0x20) && facts.modulesToInstall != 1)
          end.balloon = RunBalloon::Completed;
        else
          end.closeView = true;
      } else if (facts.hasView) {
        end.balloon = RunBalloon::Progress;
      }
      return end;
    }
    // Nothing runs any more and the main module is not installed: it ended without being
    // installed (a warning, a cancel inside Windows Installer), so the run failed.
    end.end = true;
    // Set only when no module has failed so far; otherwise the cause is already noted and must not
    // be replaced by a general one.
    end.mainFailed = facts.failedModules == 0;
    if (facts.hasView) end.balloon = RunBalloon::Progress;
    return end;
  }
  end.end = true;
  // An update run is judged by its mode and the number of error texts. Without errors the
  // Completed balloon appears, and the recorded shortcuts are rebuilt for Update but not for
  // InstallModules.
  if (facts.extraMode != ExtraMode_t::Update && facts.extraMode != ExtraMode_t::InstallModules) {
    end.closeView = true;
  } else if (facts.moduleErrorTexts == 0) {
    end.recreateShortcuts = facts.extraMode == ExtraMode_t::Update;
    end.balloon = RunBalloon::Completed;
  } else if (facts.failedModules != 0 && facts.hasView) {
    end.balloon = RunBalloon::Progress;
  }
  return end;
}

// Looks again at each state change, or after a second at the latest, until no worker is counted
// and the run thread has ended; then it has DecideRunEnd choose and carries the choice out. A stop
// or a closing main window ends it without a result being set.
void InstallPresenter::ThreadChecker(bool) {
  try {
    for (;;) {
      if (m_Stopped.load()) break;
      boost::this_thread::interruption_point();
      LOG_RECORD(Log::Level::Debug, kTag) << "ThreadChecker tick";
      auto frame = ViewHolderImpl::Instance().GetMainFrame();
      if (!frame || frame->IsClosing()) break;
      // A count of zero is not enough: the run thread is not counted and could still start work,
      // so the decision also waits until that thread has ended.
      bool decide = m_ActiveWorkers.load() == 0;
      bool changed = false;
      if (decide) {
        Thread run = Get(m_DownloadInstallThrd);
        if (run && run->Id() != boost::this_thread::get_id() && run->Joinable()) {
          // The run thread starts the checker last: it ends within this second.
          changed = run->WaitFor(std::chrono::seconds(1));
          decide = false;
        }
      }
      if (decide) {
        LOG_RECORD(Log::Level::Debug, kTag) << "ThreadChecker tick2";
        RunFacts facts;
        facts.updateRun = ViewHolderImpl::Instance().IsUpdateRun();
        facts.extraMode = Opts().GetExtraMode();
        facts.mainInstalled = m_MainInstalled.load();
        facts.failedModules = m_FailedModules.load();
        facts.moduleErrorTexts = Opts().GetModuleErrorCount();
        // The settings' show flags matter only to the end of a first installation.
        if (!facts.updateRun && facts.mainInstalled) facts.showFlags = InstallerSettingsImpl::Instance().GetShowFlags();
        facts.appFlags = Opts().GetAppFlags();
        facts.modulesToInstall = Opts().GetModulesToInstall();
        facts.hasView = m_View.load() != nullptr;
        const RunEnd end = DecideRunEnd(facts);
        if (!facts.updateRun && facts.mainInstalled)
          LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "ThreadChecker - postInstallSequence";
        // Has to come before the result is set below, so that the main module's missing
        // installation already counts in both the mask and the code.
        if (end.mainFailed) {
          LOG_RECORD(Log::Level::Error, kTag) << "The main module was not installed";
          m_FailedModules |= 1;
          NoteFailure(InstallModuleFail);
        }
        if (end.end) {
          // The result depends on the failure bits: with none set the run is a success, even if a
          // code was noted for a module installed later. With a bit set, the first noted code is
          // reported, or InstallModuleFail if there is none.
          const int32_t failure = m_RunFailure.load();
          ViewHolderImpl::Instance().SetRunResult(
              m_FailedModules.load() == 0 ? Success : failure != Success ? failure : InstallModuleFail);
        }
        if (end.defaultSettings) {
          WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
          GetProductIntegration().ExecDefaultSettings();
        }
        if (end.recreateShortcuts) {
          WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
          ::CreateShortcutsFromRegistry();
        }
        if (end.balloon == RunBalloon::Completed) {
          LOG_RECORD(Log::Level::Debug, kTag) << "Show Completed view ...";
          frame->ShowBalloon(Balloon_t::Completed);
        } else if (end.balloon == RunBalloon::Progress) {
          LOG_RECORD(Log::Level::Debug, kTag) << "Show Progress view ...";
          frame->ShowBalloon(Balloon_t::Progress);
        }
        if (end.closeView) {
          // With a page the close goes through its view; a run without one closes the main window
          // directly.
          if (IInstallView* view = m_View.load())
            view->Close();
          else
            frame->Close();
        }
        if (end.end) break;
      }
      if (changed) continue;  // the run thread just ended: look again at once
      LOG_RECORD(Log::Level::Warning, kTag) << "Waiting for something ...";
      // The workers and the stop signal their changes: no need to sleep the full second.
      WaitForStateChange(std::chrono::milliseconds(1000));
    }
  } catch (const boost::thread_interrupted&) {
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "ThreadChecker failed: " << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "ThreadChecker failed: Unknown error!";
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "ThreadChecker finished";
}

// Updates the state in any case; notify decides only whether the label in the window changes,
// which GotoSilentMode avoids by passing false. Clearing the failure bit lets a module that
// succeeds on a second attempt no longer count as failed.
void InstallPresenter::SetInstalledState(uint32_t module, bool notify) {
  LOG_RECORD(Log::Level::Debug, kTag) << L"installed: " << ModuleName(module);
  m_FailedModules &= ~module;
  if (module == 1) m_MainInstalled.store(true);
  // Wakes DownloadModulesWithMainWait and the checker, so it has to follow the two changes above.
  NotifyStateChanged();
  Action::ActionID_t id;
  switch (module) {
    case 1: id = Action::MainInstalled; break;
    case 2: id = Action::EditInstalled; break;
    case 4: id = Action::OcrInstalled; break;
    case 8: id = Action::OcrTessInstalled; break;
    default: return;
  }
  if (!notify) return;
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) {
    Action action;
    action.id = id;
    action.installPercent = 100;
    action.moduleName = __getttext_translate(L"Installed");
    frame->SetCurrentModeLabel(action);
  }
}

// Removes one module after asking running applications to close. If the user declines, the module
// stays installed and the run goes on. No exception leaves the thread, so a failed removal does
// not stop the installation that waits for it.
void InstallPresenter::UninstallThrd(std::wstring moduleName) {
  LOG_RECORD(Log::Level::Debug, kTag) << L"uninstalling " << moduleName;
  try {
    if (RunningAppChecker::IsAppRunning()) {
      int cancelled = 0;
      {
        WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
        cancelled = StopUserApps();
      }
      if (cancelled == 1) {
        LOG_RECORD(Log::Level::Debug, kTag) << L"uninstalling " << moduleName << L"canceled by user";
        return;
      }
    }
    UninstallModuleByName(moduleName);
  } catch (...) {
    LOG_RECORD(Log::Level::Debug, kTag) << L"Failed to uninstall " << moduleName << L"! Unknown error!";
  }
}

// Passes the request to the first installer, in the order of the module bits, that reports a
// start, and then returns. The list is copied first so that the installer is not called with
// m_Lock held. If none has started, nothing happens.
void InstallPresenter::PauseActive(bool pause) {
  std::vector<std::shared_ptr<MsiInstaller>> installers;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const auto& entry : m_MsiInstallers) installers.push_back(entry.second);
  }
  for (const auto& installer : installers) {
    if (!installer || !installer->HasStarted()) continue;
    LOG_RECORD_F(Log::Level::Debug, kTag, "PauseActive")
        << "Pause:" << (pause ? "true" : "false") << " " << installer->StartedPackage();
    installer->Pause(pause);
    return;
  }
}

// Counts the modules whose bit is set in m_FailedModules: a mask of 5 gives 2, for the modules 1
// and 4.
uint32_t InstallPresenter::CountRequestedModules() const {
  const uint32_t failed = m_FailedModules.load();
  uint32_t count = 0;
  for (const auto& entry : InstallableModules) {
    const uint32_t bit = static_cast<uint32_t>(entry.first);
    if ((bit & failed) == bit) ++count;
  }
  return count;
}

// The qualified name is needed: a plain call would find this member again and never end.
void InstallPresenter::ApplyFeatureStates() {
  ::VeldInstaller::ApplyFeatureStates();
}

// Turns the answer into the 1 that UninstallThrd reads as "cancelled by the user"; 0 lets the
// removal go on.
int InstallPresenter::StopUserApps() { return ::VeldInstaller::StopUserApps() ? 1 : 0; }

void InstallPresenter::UninstallModuleByName(const std::wstring& moduleName) { VeldInstaller::UninstallModuleByName(moduleName); }

}  // namespace VeldInstaller
