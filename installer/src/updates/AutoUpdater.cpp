/*
 * Runs an update on one background thread: it works out which installed modules are out of date,
 * takes or downloads their packages, installs them main module first, and sets the run's exit code
 * and balloon. DoWork and Resume start the thread; DoWorkThrd goes through FindCachedPackages,
 * DownloadModules and Install, which hand packages on through a locked map from module bit to
 * path. PauseActive and Stop reach the running stage through the current downloader and installer,
 * which the worker publishes as atomic shared pointers. m_Failed, m_Waiting and m_Stop tell the
 * stages how a run ended, so a return code has to be read together with them.
 */
#include "AutoUpdater.h"

#include "CheckSignature.h"
#include "CleanupCachedPackages.h"
#include "ComInitializer.h"
#include "Downloader.h"
#include "ErrorCodeToText.h"
#include "FeatureMaker.h"
#include "GeoIpDetector.h"
#include "GetTextLocalizer.h"
#include "InstallPresenter.h"
#include "InstallableModules.h"
#include "InstallerExitCode.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MsiCustomError.h"
#include "MsiCustomError_AlreadyInstalled.h"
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
#include "RunTrayApp.h"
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
#include <sstream>
#include <string>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

// Modules are identified by single bits, 1, 2, 4 and 8, with 1 being the main module. The same
// bits form the out-of-date mask, so a mask of 5 means modules 1 and 4.
const ModuleInfo& Module(int bit) { return InstallableModules.at(bit); }

// Takes one module bit, not a mask: 4 gives InstallingOcr, while a combined value such as 3 falls
// to the default and gives action 0.
Action::ActionID_t InstallAction(int bit) {
  switch (bit) {
    case 1: return Action::InstallingMain;
    case 2: return Action::InstallingEdit;
    case 4: return Action::InstallingOcr;
    case 8: return Action::InstallingOcrTess;
    default: return static_cast<Action::ActionID_t>(0);
  }
}

Action::ActionID_t DownloadAction(int bit) {
  switch (bit) {
    case 1: return Action::DownloadingMain;
    case 2: return Action::DownloadingEdit;
    case 4: return Action::DownloadingOcr;
    case 8: return Action::DownloadingOcrTess;
    default: return static_cast<Action::ActionID_t>(0);
  }
}

std::wstring Wide(const std::string& text) { return winsim::FromUtf8(text); }

// The error_code overload turns a failed query into false instead of an exception. An empty path
// and a directory both count as no file.
bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && winsim::filesystem::is_regular_file(winsim::filesystem::path(path), ec);
}

// Gives the drive part for messages about a folder or disk: C:\Temp\a.msi yields C: without the
// backslash.
std::wstring RootName(const std::wstring& path) { return winsim::filesystem::path(path).root_name().wstring(); }

std::wstring FileName(const std::wstring& path) { return winsim::filesystem::path(path).filename().wstring(); }

// The system's text of a code without trailing blanks; the code in decimal when it has none.
std::wstring SystemText(int32_t code, DWORD language) {
  std::wstring text = ProcUtil::GetWin32ErrorTextW(static_cast<DWORD>(code), language);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' || text.back() == L'\n'))
    text.pop_back();
  return text.empty() ? std::to_wstring(code) : text;
}

const DWORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The format needs a placeholder for the one argument, as boost::format throws when it is fed more
// arguments than the text takes. This binds translated texts too: "MSI Error %d: " with 1603
// becomes "MSI Error 1603: ".
std::wstring Format(const std::wstring& format, int32_t code) { return (boost::wformat(format) % code).str(); }

std::wstring Hex(uint32_t value) {
  // The text takes ten characters and the terminator, so 16 is enough: 5 is written as 0x00000005.
  wchar_t text[16];
  std::swprintf(text, sizeof text / sizeof text[0], L"0x%08x", value);
  return text;
}

// The run's exit code is the update's outcome.
void EndRunWith(int result) { ViewHolderImpl::Instance().SetRunResult(result); }

void ShowBalloonIfAlive(Balloon_t kind) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (!holder.IsAlive()) return;
  if (auto frame = holder.GetMainFrame()) frame->ShowBalloon(kind);
}

}  // namespace

AutoUpdater::AutoUpdater() = default;

// The worker uses this object through a captured this, so the members must not go before the
// thread has ended. After one second the wait is logged and then continues without a limit.
AutoUpdater::~AutoUpdater() {
  if (m_WorkThread.joinable()) {
    if (!m_WorkThread.try_join_for(boost::chrono::seconds(1))) {
      LOG_RECORD_F(Log::Level::Warning, kTag, "~AutoUpdater") << "Waiting for auto update thread ...";
      m_WorkThread.join();
      LOG_RECORD_F(Log::Level::Warning, kTag, "~AutoUpdater") << "Waiting for auto update thread - OK";
    }
  }
}

// The worker replaces these pointers while other threads read them, hence the atomic load and
// store. The caller gets its own reference, which keeps the object alive for the call even if the
// worker publishes the next one meanwhile.
std::shared_ptr<Downloader> AutoUpdater::CurrentDownloader() const { return std::atomic_load(&m_CurrentDownloader); }
std::shared_ptr<MsiInstaller> AutoUpdater::CurrentInstaller() const { return std::atomic_load(&m_CurrentInstaller); }
void AutoUpdater::SetCurrentDownloader(std::shared_ptr<Downloader> d) { std::atomic_store(&m_CurrentDownloader, d); }
void AutoUpdater::SetCurrentInstaller(std::shared_ptr<MsiInstaller> i) { std::atomic_store(&m_CurrentInstaller, i); }

// Returns a copy made under the lock, so callers can iterate and run long downloads or
// installations without holding it. Later changes to the map do not show in the copy.
std::map<int, std::wstring> AutoUpdater::GetPackageMap() const {
  boost::lock_guard<boost::mutex> guard(m_DataLock);
  return m_Packages;
}

void AutoUpdater::SetPackage(int bit, const std::wstring& path) {
  boost::lock_guard<boost::mutex> guard(m_DataLock);
  m_Packages[bit] = path;
}

void AutoUpdater::ErasePackage(int bit) {
  boost::lock_guard<boost::mutex> guard(m_DataLock);
  m_Packages.erase(bit);
}

Config::FileVersion AutoUpdater::GetProspectiveVersion() const {
  boost::lock_guard<boost::mutex> guard(m_DataLock);
  return m_ProspectiveVersion;
}

void AutoUpdater::SetProspectiveVersion(const Config::FileVersion& version) {
  boost::lock_guard<boost::mutex> guard(m_DataLock);
  m_ProspectiveVersion = version;
}

// Starts the worker unless one is still running. A finished thread is still joinable, so the short
// timed join both detects the end and reaps it before m_WorkThread is assigned again; a live one
// makes the call return after a second with nothing started.
void AutoUpdater::DoWork() {
  LOG_RECORD_F(Log::Level::Info, kTag, "DoWork") << "Preparing auto update ...";
  if (m_WorkThread.joinable() && !m_WorkThread.try_join_for(boost::chrono::seconds(1))) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "DoWork") << "Auto update thread already in progress ...";
    return;
  }
  LOG_RECORD_F(Log::Level::Info, kTag, "DoWork") << "Starting auto update thread ...";
  // Set before the thread exists, because the worker clears the flag when it ends. Set afterwards,
  // it could overwrite the clearing done by a very short run and stay true. If the thread cannot
  // be created, the handler below takes it back.
  m_Working.store(true);
  try {
    m_WorkThread = boost::thread([this] { DoWorkThrd(); });
  } catch (...) {
    m_Working.store(false);
    throw;
  }
}

// Begins a fresh run after one that failed or stopped to wait for the user. The flags and module
// errors are reset only once the old thread has been joined, since that thread still reads and
// writes them. Passing false makes Install skip the check for running applications.
void AutoUpdater::Resume(bool checkApplications) {
  // A run still working keeps its flags and its error list.
  if (m_WorkThread.joinable() && !m_WorkThread.try_join_for(boost::chrono::seconds(1))) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "DoWork") << "Auto update thread already in progress ...";
    return;
  }
  m_CheckApplications.store(checkApplications);
  m_Failed.store(false);
  m_Waiting.store(false);
  Opts().ClearModuleErrors();
  DoWork();
}

// Both are told because the pointers are not cleared when a stage ends: during installation the
// downloader that finished last is still the current one. Either is null until its stage has
// begun.
void AutoUpdater::PauseActive(bool pause) {
  LOG_RECORD_F(Log::Level::Debug, kTag, "PauseActive") << "PauseActive " << (pause ? "true" : "false");
  if (auto downloader = CurrentDownloader()) downloader->Pause(pause);
  if (auto installer = CurrentInstaller()) installer->Pause(pause);
}

// Cancels the current work, waits up to ten seconds for the thread and then interrupts it. It does
// not join after the interrupt, which acts only when the worker reaches an interruption point; the
// destructor does the final join.
void AutoUpdater::Stop() {
  // The flag goes up before the downloader is read, while the worker publishes its downloader
  // before it reads the flag. Whichever way the two threads interleave, at least one of them sees
  // the other and cancels; swapping the steps on either side would open a gap.
  m_Stop.store(true);
  if (auto downloader = CurrentDownloader()) downloader->Cancel();
  if (auto installer = CurrentInstaller()) {
    // Set before Cancel, because InstallModule looks at this flag as soon as the installer returns
    // false, to tell a cancelled installation from a failed one.
    m_InstallCancelled.store(true);
    installer->Cancel();
  }
  if (!m_WorkThread.joinable()) return;
  std::ostringstream id;
  id << m_WorkThread.get_id();
  LOG_RECORD_F(Log::Level::Debug, kTag, "Stop") << "Wait for work thread " << id.str();
  if (m_WorkThread.try_join_for(boost::chrono::seconds(10))) return;
  LOG_RECORD_F(Log::Level::Debug, kTag, "Stop") << "Interrupt work-thread " << id.str();
  m_WorkThread.interrupt();
}

// The body of one run. Stages report failure through m_Failed and give the reason as their result;
// the end of the function turns the two into the exit code and the balloon. Exceptions stop here,
// as one leaving a thread function would end the process.
void AutoUpdater::DoWorkThrd() {
  const char* fn = "DoWorkThrd";
  // Declared outside the try block so that its destructor clears m_Working on each way out: the
  // early returns, the normal end and the caught exceptions.
  struct Done {
    std::atomic<bool>& working;
    ~Done() { working.store(false); }
  } done{m_Working};
  try {
    GeoIpDetector::SaveLocationInfoCache();

    const uint32_t installed = Opts().GetInstalledModulesCached();
    uint32_t outOfDate = 0;
    // With nothing installed the mask stays 0, and the run ends in the "already up to date" branch
    // below.
    if (installed != 0) {
      // The query fills a local copy that is stored afterwards, so m_DataLock is not held during
      // the call.
      Config::FileVersion prospective = GetProspectiveVersion();
      outOfDate = Opts().GetOutOfDateModules(installed, false, true, &prospective, false);
      SetProspectiveVersion(prospective);
    }
    LOG_RECORD_F(Log::Level::Debug, kTag, fn)
        << (boost::wformat(L"Do auto update, out of date modules flags: %s, prospectiveAppVersion: %s") %
            Hex(outOfDate) % GetProspectiveVersion().ToWString())
               .str();
    const std::wstring mainName = Module(1).name;
    // The top bit marks a failed query and is not a module. It is tested before the mask is used,
    // because a value with just this bit is not zero and would otherwise go on to the download
    // stage with no module to fetch.
    if (outOfDate & 0x80000000u) {
      m_Failed.store(true);
      const std::wstring text = L"Update error. Cannot get out of date modules.";
      LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
      StatImpl::Instance().SetInstallerError(text, 8);
      Opts().SetModuleError(mainName, text);
      EndRunWith(InstallModuleFail);
      ShowBalloonIfAlive(Balloon_t::Progress);
      return;
    }
    if (outOfDate == 0) {
      m_Failed.store(true);
      std::wstring text = L"Update warning. Already up to date.";
      StatImpl::Instance().SetInstallerError(text, 9);
      const std::wstring version = Opts().GetPackageVersion();
      // Added after the statistics call, so analytics gets the plain text, while the log and the
      // module error also name the package version.
      if (!version.empty()) text += L" Cannot update to v." + version;
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << text;
      Opts().SetModuleError(mainName, text);
      EndRunWith(ModuleUpToDate);
      ShowBalloonIfAlive(Balloon_t::Progress);
      return;
    }

    // The Start-menu entries go only when something is going to be replaced: a run that
    // finds nothing to do must not leave the user without them.
    ProgramsAndFeaturesManager::RemoveCommonDirShortcut();
    // The package version is the package scan's choice: read it once the scan has ended.
    Opts().WaitForProcessingMSIs();
    SetProspectiveVersion(Config::FileVersion(Opts().GetPackageVersion()));
    // Needs the prospective version set just above, as cached packages are accepted only if they
    // match it. It also empties the package map, so paths left by an earlier run cannot reach
    // Install.
    FindCachedPackages(outOfDate);
    LOG_RECORD_F(Log::Level::Info, kTag, fn)
        << L"Downloading modules " << GetProspectiveVersion().ToWString() << L" ...";
    int result = DownloadModules(outOfDate);
    StatImpl& stat = StatImpl::Instance();
    if (m_Failed.load()) {
      if (result == Cancel) {
        LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "Download modules cancelled.";
      } else {
        LOG_RECORD_F(Log::Level::Error, kTag, fn)
            << "Download modules error." << " " << InstallerExitCodeToString(static_cast<InstallerExitCode>(result));
      }
      stat.SetInstallerError(result == Cancel ? L"Download modules cancelled." : L"Download modules error.", result);
    } else if (IsSuccessExitCode(static_cast<InstallerExitCode>(result))) {
      // From here the result is that of the installation; the download's success code is no longer
      // needed.
      result = Install();
      if (m_Failed.load()) {
        if (result == Cancel) {
          LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "Install modules cancelled.";
        } else {
          LOG_RECORD_F(Log::Level::Error, kTag, fn)
              << "Install modules error." << " " << InstallerExitCodeToString(static_cast<InstallerExitCode>(result));
        }
        stat.SetInstallerError(result == Cancel ? L"Install modules cancelled." : L"Install modules error.", result);
      }
    }

    if (!m_Failed.load()) {
      // Install stopped to ask the user to close applications. That is neither success nor
      // failure, so no exit code or balloon is set; Resume clears the flag and starts a new run.
      if (m_Waiting.load()) return;
      EndRunWith(Success);
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Show Completed view ...";
      ShowBalloonIfAlive(Balloon_t::Completed);
    } else {
      EndRunWith(result);
      // A stop (420, at whatever stage it came) is the user's own: the interruption's balloon
      // follows it, not an error's.
      if (result != Cancel) ShowBalloonIfAlive(Balloon_t::AutoUpdate);
    }
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "auto update thread interrupted";
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "auto update thread failed:" << e.what();
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "auto update thread failed: Unknown Error!";
  }
}

// Fetches the modules of the mask that have no cached package, main module first, and stops at the
// first failure. With mask 5 and a cached package for 1, only module 4 is downloaded. On failure
// it sets m_Failed, which is what keeps DoWorkThrd from installing a partial set.
int AutoUpdater::DownloadModules(uint32_t mask) {
  const std::map<int, std::wstring> packages = GetPackageMap();
  for (int bit : {1, 2, 4, 8}) {
    if (!(mask & static_cast<uint32_t>(bit)) || packages.count(bit)) continue;
    const int result = DownloadModuleById(bit, DownloadAction(bit));
    if (!IsSuccessExitCode(static_cast<InstallerExitCode>(result))) {
      m_Failed.store(true);
      return result;
    }
  }
  return Success;
}

void AutoUpdater::FindCachedPackages(uint32_t mask) {
  PackageFinderImpl& finder = PackageFinderImpl::Instance();
  finder.Reset();
  {
    // The lock gets its own block because SetPackage below takes the same mutex, which is not
    // recursive; holding it through the loop would deadlock.
    boost::lock_guard<boost::mutex> guard(m_DataLock);
    m_Packages.clear();
  }
  const Config::FileVersion cached(finder.GetMaxVersion());
  // The match must be exact. If the newest cached version is 5.2.0 and the run is for 5.1.0, no
  // cached package is taken and the whole mask is left to the download stage.
  if (!(cached == GetProspectiveVersion())) return;
  for (int bit : {1, 2, 4, 8}) {
    if (!(mask & static_cast<uint32_t>(bit))) continue;
    const std::wstring path = finder.GetPackagePath(Module(bit).name);
    if (!path.empty()) SetPackage(bit, path);
  }
}

// Resolves the module's address, lets the server name the file, checks the version in that name
// and then reuses the file on disk or downloads it. The path is entered in the package map only on
// success. Failures come back as exit codes rather than exceptions, and DownloadModules turns them
// into m_Failed.
int AutoUpdater::DownloadModuleById(int bit, Action::ActionID_t action) {
  const char* fn = "DownloadModuleById";
  const std::wstring name = Module(bit).name;
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading module \"" << name << L"\"";
  try {
    // An interrupt already requested is taken here and becomes a failure code, so it ends the
    // download stage through its normal result.
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    return DownloadModuleFail;
  }
  // A stop is a cancel at every stage, not a download failure.
  if (m_Stop.load()) return Cancel;

  int result = Success;
  std::wstring packagePath;
  std::shared_ptr<Downloader> downloader;
  // Captures by reference, so the analytics item shows how far the attempt got. If getting the
  // address throws, the path is still empty and the downloader still null.
  auto failedItem = [&](const std::wstring& message, int32_t code) {
    StatImpl::Instance().AppendDowloadModule(false, name, packagePath, message, code, downloader);
  };
  try {
    const std::string url = WebDownloader::Instance().GetModuleUrl(bit);
    downloader = std::make_shared<Downloader>(
        EscapeUrl(url),
        [this, action](unsigned percent, double done, double total) { OnDownloadProgress(percent, done, total, action); },
        Opts().CreateHttpSettings());
    // Published before the first network step, so Stop and PauseActive can act while the file name
    // is being queried as well as during the download.
    SetCurrentDownloader(downloader);
    // A stop that came while the downloader was made reaches it here.
    if (m_Stop.load()) downloader->Cancel();
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Query module name from url " << url;
    // The server names the file; only a plain package name of this module is taken.
    packagePath = downloader
                      ->SetTargetFolder(winsim::filesystem::path(GetCommonFilesDir()),
                                        [bit](const std::string& file) { return IsModulePackageName(bit, Wide(file)); })
                      .wstring();
    const std::wstring fileName = FileName(packagePath);
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Module name is \"" << fileName << L"\"";
    Config::FileVersion version;
    ParseVersionString(fileName, version);
    // stoul reads the leading digits and stops at the first other character, so 0.9.1 gives 0 and
    // 5.1.0 gives 5. A version whose first number is 0 switches the logger to debug level.
    if (std::stoul(version.ToWString()) == 0) {
      if (auto logger = Log::CurrentLogger()) logger->SetDebugLevel();
    }
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Module " << fileName << L" version is " << version.ToWString();
    const Config::FileVersion prospective = GetProspectiveVersion();
    if (!(version == prospective)) {
      LOG_RECORD_F(Log::Level::Error, kTag, fn)
          << L"Downloading module \"" << name << L"\" failed: incorrect versions " << version.ToWString() << L" VS "
          << prospective.ToWString();
      // Found from the name alone, before any of the package is downloaded. The module error for
      // this code is set near the end of the function, since no exception handler runs for it.
      result = ModuleVersionNotMatch;
    } else {
      bool reused = false;
      if (FileExists(packagePath)) {
        LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature of existing " << fileName;
        // The name only says which version the file should hold: the package itself must be
        // of the run's version, or it is fetched again over it.
        if (CheckSignature(packagePath, L"") && Config::FileVersion(GetMsiPackageVersion(packagePath)) == prospective) {
          LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module \"" << name << L"\" not required";
          reused = true;
        }
      }
      // A reused file adds no download item to analytics, as nothing was transferred.
      if (!reused) {
        packagePath = downloader->Download().wstring();
        StatImpl::Instance().AppendDowloadModule(true, name, packagePath, L"", 0, downloader);
      }
      // A package found on the disk is installed like a downloaded one. The module's recorded
      // package (its repair source) changes only once the package is installed.
      SetPackage(bit, packagePath);
    }
  } catch (const boost::thread_interrupted&) {
    return DownloadModuleFail;
  } catch (const http::cancel_error& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module " << name << L" canceled.";
    failedItem(Wide(e.what()), e.Code());
    result = Cancel;
  } catch (const http::rest_error& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module \"" << name << L"\" failed: " << Wide(e.what());
    // Two texts are kept apart below: the localized one for this code goes to the user as the
    // module error, and the exception's own goes to analytics. Where there is no localized text,
    // the exception's serves for both.
    std::wstring text = ErrorCodeToText(static_cast<uint16_t>(e.Code()));
    if (text.empty()) {
      text = Wide(e.what());
    } else if (e.Code() == 105) {
      // This text has a placeholder for the drive. With a target of C:\Temp\a.msi it becomes C:,
      // and if the failure came before the path was known it is simply removed.
      const size_t at = text.find(L"%1%");
      if (at != std::wstring::npos) text.replace(at, 3, packagePath.empty() ? L"" : RootName(packagePath));
    } else if (e.Code() != 106) {
      // The text of 106 is added as general advice to the other codes. Code 106 itself is left out
      // by the condition, or its message would appear twice.
      const std::wstring advice = ErrorCodeToText(106);
      if (!advice.empty()) text += L" " + advice;
    }
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
    Opts().SetModuleError(name, text);
    failedItem(Wide(e.what()), static_cast<uint16_t>(e.Code()));
    result = DownloadModuleFail;
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module \"" << name << L"\" failed: " << Wide(e.what());
    Opts().SetModuleError(name, Wide(e.what()));
    failedItem(Wide(e.what()), 100);
    result = DownloadModuleFail;
  }

  if (result == Success) {
    LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading " << name << L" complete.";
    if (bit == 1) {
      ModeProgress preparing;
      preparing.id = Action::PreparingInstallation;
      preparing.downloadPercent = 100;
      preparing.moduleName = name;
      ShowProgress(preparing);
    }
  } else {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading " << name << L" failed, code: " << result;
    if (result == ModuleVersionNotMatch) Opts().SetModuleError(name, __getttext_translate(L"Version doesn't match"));
  }
  return result;
}

void AutoUpdater::OnDownloadProgress(unsigned percent, double done, double total, Action::ActionID_t action) {
  ModeProgress record;
  record.id = action;
  record.downloadPercent = percent;
  // The step through int64_t keeps the conversion defined for values outside the 32-bit range,
  // which then wrap modulo 2^32: 5000000000 is stored as 705032704.
  record.done = static_cast<uint32_t>(static_cast<int64_t>(done));
  record.total = static_cast<uint32_t>(static_cast<int64_t>(total));
  ShowProgress(record);
}

void AutoUpdater::OnInstallProgress(int percent, Action::ActionID_t action) {
  ModeProgress record;
  record.id = action;
  // Clamped before the cast, as a negative value would turn into a huge unsigned one: -1 is shown
  // as 0 and 130 as 100.
  record.installPercent = static_cast<unsigned>(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
  ShowProgress(record);
}

// Progress is dropped without an error when there is no live window, so the download and install
// callbacks need no check of their own.
void AutoUpdater::ShowProgress(ModeProgress& record) {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (!holder.IsAlive()) return;
  if (auto frame = holder.GetMainFrame()) frame->SetCurrentModeLabel(record);
}

// Finds the module's bit from its name to choose the label. A name that matches none of the four
// modules changes nothing on screen.
void AutoUpdater::SetInstalledState(const std::wstring& moduleName) {
  LOG_RECORD_F(Log::Level::Debug, kTag, "SetInstalledState") << L"installed: " << moduleName;
  static const std::pair<int, Action::ActionID_t> ids[] = {
      {1, Action::MainInstalled}, {2, Action::EditInstalled}, {4, Action::OcrInstalled}, {8, Action::OcrTessInstalled}};
  for (const auto& [bit, id] : ids) {
    if (Module(bit).name != moduleName) continue;
    ViewHolderImpl& holder = ViewHolderImpl::Instance();
    if (!holder.IsAlive()) return;
    if (auto frame = holder.GetMainFrame()) {
      ModeProgress record;
      record.id = id;
      record.installPercent = 100;
      record.moduleName = __getttext_translate(L"Installed");
      frame->SetCurrentModeLabel(record);
    }
    return;
  }
}

// Installs the main module first and gives up if that fails, since InstallModule refuses the
// others without it. A failing optional module does not stop the rest: if 2 fails and 4 succeeds,
// the result is still the code of 2 and m_Failed stays set. With several failures the last code is
// returned.
int AutoUpdater::Install() {
  const char* fn = "Install";
  const Config::FileVersion prospective = GetProspectiveVersion();
  // A default version means none was determined; the settings and the downloader then keep the
  // version they have.
  if (!(prospective == Config::FileVersion())) {
    Opts().SetPackageVersion(prospective.ToWString());
    WebDownloader::Instance().SetVersion(prospective.ToWString());
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Set App Version =" << WebDownloader::Instance().GetVersion()
                                              << L" Done!";
  }
  if (m_Stop.load()) {
    // Stopped before anything was installed: the run was cancelled, not completed.
    m_Failed.store(true);
    return Cancel;
  }
  std::map<int, std::wstring> packages = GetPackageMap();
  auto main = packages.find(1);
  if (main != packages.end()) {
    ModeProgress preparing;
    preparing.id = Action::PreparingInstallation;
    preparing.downloadPercent = 100;
    preparing.moduleName = Module(1).name;
    ShowProgress(preparing);
    int result = Success;
    {
      WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
      RunTrayApp();
      ViewHolderImpl& holder = ViewHolderImpl::Instance();
      if (m_CheckApplications.load() && holder.IsAlive()) {
        const bool running = holder.WaitForBackgroundCheck();
        if (running) {
          if (auto frame = holder.GetMainFrame()) {
            // Waiting without failure is how DoWorkThrd knows that the Cancel returned below is a
            // pause and not the user's stop. The worker then ends and does not block while the
            // user closes applications.
            m_Waiting.store(true);
            if (frame->IsInvokeRequired())
              frame->Invoke([this] { ShowCloseApplications(); });
            else
              ShowCloseApplications();
            m_Failed.store(false);
            return Cancel;
          }
        }
      }
      // Each module gets a new installer, because the progress callback is bound to that module's
      // action. InstallModule picks it up through CurrentInstaller, so it must be published before
      // that call.
      SetCurrentInstaller(std::make_shared<MsiInstaller>(
          [this](int32_t percent) { OnInstallProgress(percent, Action::InstallingMain); }));
      result = InstallModule(1, main->second);
      ErasePackage(1);
      // Removed from the local copy as well as the shared map, because the loop over the remaining
      // packages runs on the copy and would install the main module a second time.
      packages.erase(1);
      if (result == InstallModuleSuccess) CreateShortcutsFromRegistry();
    }
    if (result != InstallModuleSuccess) {
      m_Failed.store(true);
      return result;
    }
    // Optional modules of the old version go once the new main module is in place; removed
    // before it, a failed main update would leave the user without them.
    if (Opts().GetOutOfDateModules(15, false, false, nullptr, false) & 1) {
      for (const auto& removed : UninstallOutdatedModules())
        StatImpl::Instance().AppendUninstalledModule(Module(removed.module).name, removed.version,
                                                     removed.upgradeCode, removed.productCode, L"");
    }
  }
  int result = InstallModuleSuccess;
  for (const auto& [bit, path] : packages) {
    // Checked between modules, so a stop leaves those already installed in place and does not
    // begin the next. The map is ordered by key, which gives 2, 4, 8.
    if (m_Stop.load()) {
      m_Failed.store(true);
      return Cancel;
    }
    const Action::ActionID_t action = InstallAction(bit);
    SetCurrentInstaller(
        std::make_shared<MsiInstaller>([this, action](int32_t percent) { OnInstallProgress(percent, action); }));
    const int r = InstallModule(bit, path);
    if (r != InstallModuleSuccess) {
      m_Failed.store(true);
      result = r;
    }
  }
  return result;
}

// Works on the window, so Install sends it through Invoke when the frame requires that and calls
// it directly otherwise.
void AutoUpdater::ShowCloseApplications() {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  auto frame = holder.GetMainFrame();
  if (frame) frame->CloseBalloon();
  holder.HideTrayIcon();
  holder.ShowView("close-applications.htm", true);
  holder.DisableMainFrameClose();
  if (frame) frame->Show(true);
}

// Checks that the file exists, its signature, its version against the installed one and, for
// optional modules, the presence of the main module, and then runs Windows Installer.
// InstallModuleSuccess is the one value Install accepts as success. Outcomes are gathered in local
// variables and sent as a single analytics item at the end; a stop before the installer starts and
// an interruption return without one.
int AutoUpdater::InstallModule(int bit, const std::wstring& packagePath) {
  const char* fn = "InstallModule";
  const std::wstring name = Module(bit).name;
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Installing... " << name << L" " << packagePath;
  int result = Success;
  bool installed = false;
  std::wstring errorText;
  // Reported wherever a branch sets no code of its own, for instance when the package file is
  // missing. Success sets it to 0.
  int32_t errorCode = 16211;
  Config::FileVersion version;
  std::wstring installFolder;
  uint64_t start = 0;
  try {
    boost::this_thread::interruption_point();
    // GetTickCount counts milliseconds in 32 bits and wraps after about 49.7 days, so the value is
    // good for measuring a duration and not as a point in time.
    start = GetTickCount();
    if (!FileExists(packagePath)) {
      result = ModuleNotFound;
      errorText = L"Invalid msi: " + packagePath;
    } else {
      try {
        LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature " << packagePath;
        // Refusals are thrown as the installer's custom errors, so they share the handler below
        // that finds the localized text, logs it and records it for the module.
        if (!CheckSignature(packagePath, L"")) throw MSIInstaller::MsiCustomError_SignatureInvalid(false, false);
        if (CheckModuleVersion(bit, packagePath)) {
          LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Already installed or high: " << name;
          throw MSIInstaller::MsiCustomError_AlreadyInstalled();
        }
        // The main module may be installed under either its x86 or its x64 upgrade code; one of
        // them is enough.
        if (bit != 1 && !IsProductInstalled(Module(1).upgradeCodeX86) && !IsProductInstalled(Module(1).upgradeCodeX64))
          throw MSIInstaller::MsiCustomError_MainNotInstalled();
        const bool restartManager = WinCommon::OSVersion::Instance().GetId() >= 10;
        if (bit == 1) {
          StopCreatorService();
          CleanupCachedPackages(packagePath);
        }
        std::map<std::wstring, std::wstring> properties = Opts().BuildMsiProperties(name, packagePath);
        auto folder = properties.find(L"INSTALL_FOLDER");
        // Kept for the handler of code 16203, which puts this folder's drive into the message. It
        // stays empty if the failure comes before this step or the property is absent.
        if (folder != properties.end()) installFolder = folder->second;
        std::shared_ptr<MsiInstaller> installer = CurrentInstaller();
        if (!installer) {
          LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Cannot create m_MSIInstaller: " << name;
          result = InstallModuleFail;
          errorText = L"Cannot create m_MSIInstaller.";
        } else {
          if (!Opts().IsPackageNewer(packagePath)) throw MSIInstaller::MsiCustomError_VersionMismatch();
          // A stop before Windows Installer starts is a cancel; nothing was installed.
          if (m_Stop.load()) return Cancel;
          LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Install begin: " << name;
          // The log is named after the package without its last extension, so each module writes
          // to a log of its own: main_5.1.msi gives main_5.1.
          MsiInstaller::EnableMSILog(winsim::ToUtf8(GetLogDir()),
                                     winsim::ToUtf8(winsim::filesystem::path(packagePath).stem().wstring()));
          installed = installer->Install(winsim::ToUtf8(packagePath), properties, restartManager);
          LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"install " << name << L" result:" << (installed ? 1 : 0);
          if (installed) {
            result = InstallModuleSuccess;
            errorCode = 0;
            // The settings, the registration and the recorded package change only after Windows
            // Installer has succeeded, so a failed update leaves them as they were. The branch for
            // a pending reboot repeats these steps, because there Install throws and this block is
            // skipped.
            InstallerSettingsImpl::Instance().SaveDrivesSettings(name);
            InstallPresenter::RegisterApplication(packagePath, version);
            RecordModulePackage(name, packagePath);
            SetInstalledState(name);
            if (bit == 1) {
              LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on update on success ...";
              InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(true);
              AddTask();
              ViewHolderImpl& holder = ViewHolderImpl::Instance();
              if (auto frame = holder.IsAlive() ? holder.GetMainFrame() : nullptr) {
                frame->CloseBalloon();
                frame->ShowBalloon(Balloon_t::GoInBackground);
              }
            }
            LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Install end: " << name;
          } else {
            // A false return does not say why, so the stop flags decide. The difference matters to
            // DoWorkThrd, which shows no error balloon for Cancel.
            result = (m_InstallCancelled.load() || m_Stop.load()) ? Cancel : InstallModuleFail;
            errorText = L"Unknown error";
          }
        }
      } catch (const MSIInstaller::MsiCustomError_Warning& e) {
        // The warning ended the installation and rolled it back: the module was not updated, as
        // on the installation's own road.
        result = InstallModuleFail;
        errorText = Wide(e.what());
        errorCode = e.Code();
        LOG_RECORD_F(Log::Level::Warning, kTag, fn) << errorText;
        const std::wstring text = ErrorCodeToText(static_cast<uint64_t>(e.Code()));
        Opts().SetModuleError(name, text.empty() ? errorText : text);
      } catch (const MSIInstaller::MsiCustomError& e) {
        result = InstallModuleFail;
        errorText = Wide(e.what());
        errorCode = e.Code();
        std::wstring text = ErrorCodeToText(static_cast<uint64_t>(e.Code()));
        if (text.empty()) text = errorText;
        if (e.Code() == 16203) {
          const size_t at = text.find(L"%1%");
          // For D:\Apps\Product the placeholder becomes D:, and with no known folder it is
          // removed.
          if (at != std::wstring::npos) text.replace(at, 3, RootName(installFolder));
        }
        LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << errorText;
        LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
        Opts().SetModuleError(name, text);
      } catch (const MSIInstaller::MsiError& e) {
        errorCode = e.Code();
        if (e.Code() == ERROR_INSTALL_USEREXIT) {
          // The user ended it inside Windows Installer. It counts as a cancel, so no module error
          // is recorded.
          result = Cancel;
          errorText = Format(L"MSI Warning %d: ", e.Code()) + SystemText(e.Code(), kEnglishUs);
          LOG_RECORD_F(Log::Level::Warning, kTag, fn) << Wide(e.what());
        } else if (e.Code() == ERROR_SUCCESS_REBOOT_REQUIRED) {
          // Code 3010 means the product is installed and a restart is needed to finish, so it is
          // handled as success although it arrives as an exception. The error text is still
          // filled, and analytics gets both the success and the code.
          installed = true;
          result = InstallModuleSuccess;
          errorText = Format(L"MSI Warning %d: ", e.Code()) + SystemText(e.Code(), kEnglishUs);
          InstallerSettingsImpl::Instance().SaveDrivesSettings(name);
          LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on update on 3010 ...";
          InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(true);
          const ModuleInfo& main = Module(1);
          Config::FileVersion mainVersion = MsiProduct(main.upgradeCodeX86, false).GetFileVersion();
          // A default version from the x86 product means it was not found there, so the x64 one is
          // asked. The version set for further downloads is thus that of the installed main
          // module, not the package's.
          if (mainVersion == Config::FileVersion()) mainVersion = MsiProduct(main.upgradeCodeX64, false).GetFileVersion();
          WebDownloader::Instance().SetVersion(mainVersion.ToWString());
          LOG_RECORD_F(Log::Level::Warning, kTag, fn)
              << L"After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version =" << mainVersion.ToWString()
              << L" Done!";
          InstallPresenter::RegisterApplication(packagePath, version);
          RecordModulePackage(name, packagePath);
          SetInstalledState(name);
        } else {
          result = InstallModuleFail;
          // The text for analytics and the log is in US English whatever the user's language, so
          // that the same failure reads alike everywhere. The module error below has the
          // translated prefix and asks for the system text with language 0.
          errorText = Format(L"MSI Error %d: ", e.Code()) + SystemText(e.Code(), kEnglishUs);
          LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << Wide(e.what());
          Opts().SetModuleError(name, Format(__getttext_translate(L"MSI Error %d: "), e.Code()) + SystemText(e.Code(), 0));
        }
      } catch (const boost::thread_interrupted&) {
        // Passed on to the outer handler, so an interruption is not recorded as an error of the
        // module.
        throw;
      } catch (const std::exception& e) {
        result = InstallModuleFail;
        errorText = Wide(e.what());
        LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << errorText;
        Opts().SetModuleError(name, errorText);
      }
    }
  } catch (const boost::thread_interrupted&) {
    // Success here means only that no outcome had been reached yet, so it is turned into a
    // failure; an outcome already decided is kept.
    return result == Success ? InstallModuleFail : result;
  }
  StatImpl::Instance().AppendInstallModule(installed, name, version, packagePath, SelectByProcessBitness(bit), start,
                                           errorText, errorCode);
  // Runs for an installed module too when a restart is pending, as the warning text is set in that
  // case.
  if (!errorText.empty()) LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"stat Error Result: " << errorText;
  return result;
}

}  // namespace VeldInstaller
