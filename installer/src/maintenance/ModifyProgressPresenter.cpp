/*
 * Carries out a modify run on a worker thread: the main module first, then the optional ones, and
 * at the end the result with either the closing page or a balloon. ModifyThread chooses what to do
 * with a module from three bit masks: installed, selected and out of date. Download finds or
 * fetches a package and checks its signature; InstallModule checks it again, removes what it
 * replaces and installs it. Steps report to each other by exit code. Stop reaches a run from
 * outside through the cancel flag, the current downloader and the installer object.
 */
#include "ModifyProgressPresenter.h"

#include "ApplyFeatureStates.h"
#include "CheckSignature.h"
#include "Downloader.h"
#include "ErrorCodeToString.h"
#include "ErrorCodeToText.h"
#include "FSUtilBase.h"
#include "FeatureMaker.h"
#include "GetTextLocalizer.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "ModuleFlagHelpers.h"
#include "ModuleStepError.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiCustomError_VersionMismatch.h"
#include "MsiError.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OSVersion.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "RegistryWrapper.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/thread/thread.hpp>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

// False for an empty path, a folder or a file that cannot be queried; the error code overload
// keeps a query failure from throwing.
bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && winsim::filesystem::is_regular_file(winsim::filesystem::path(path), ec);
}

std::wstring Wide(const std::string& text) { return winsim::FromUtf8(text); }

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Only the file name is parsed, so digits in a folder name are not taken for a version.
Config::FileVersion VersionOf(const std::wstring& path) {
  Config::FileVersion version;
  ParseVersionString(FileNameOf(path), version);
  return version;
}

// The texts are translation ids, translated by Tr at the time of use. A null id becomes an empty
// text, which SetText ignores.
struct ModuleRow {
  uint32_t bit;
  const wchar_t* uninstallText;
  const wchar_t* downloadText;
  const wchar_t* installText;
  const wchar_t* updateText;
};

const ModuleRow kMainRow = {1, L"Uninstalling Main module.", L"Downloading Main module.", nullptr,
                            L"Installing update Main module."};

// Handled in this order after the main module. These three rows and the main module make the four
// steps behind the division by 4 and the factor 25 in the progress sums, so a new row changes
// those too.
const ModuleRow kOptionalRows[] = {
    {2, L"Uninstalling Edit and related modules.", L"Downloading Edit and related modules.",
     L"Installing Edit and related modules.", L"Installing update Edit and related modules."},
    {4, L"Uninstalling OCR Edit module.", L"Downloading OCR Edit module.", L"Installing OCR Edit module.",
     L"Installing update OCR Edit module."},
    {8, L"Uninstalling OCR Search module.", L"Downloading OCR Search module.", L"Installing OCR Search module.",
     L"Installing update OCR Search module."},
};

std::wstring Tr(const wchar_t* id) { return id ? __getttext_translate(id) : std::wstring(); }

}  // namespace

Utf8Text::Utf8Text(const std::wstring& text) : utf8(winsim::ToUtf8(text)) {}

Log::detail::RecordStream& WriteUtf8ToLogStream(Log::detail::RecordStream& stream, const Utf8Text& text) {
  if (!text.utf8.empty()) stream << text.utf8;
  return stream;
}

// Starts from the run's common properties. Only an INSTALL_FOLDER value that exists in the
// registry and loads as empty changes them.
PropertyMap BuildModifyMsiProperties(const std::wstring& moduleName, const std::wstring& packagePath) {
  PropertyMap properties = Opts().BuildMsiProperties(moduleName, packagePath);
  if (RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), L"INSTALL_FOLDER")) {
    std::wstring folder;
    RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), L"INSTALL_FOLDER", folder);
    if (folder.empty()) {
      // Erased first, because emplace leaves an entry that is already there as it is.
      properties.erase(L"INSTALL_FOLDER");
      properties.emplace(L"INSTALL_FOLDER", L"");
    }
  }
  return properties;
}

// Each module has a quarter of the bar, and its installation the second half of that quarter. With
// one step done and Windows Installer at 40 percent the bar stands at (100 + 50 + 20) / 4 = 42.
ModifyProgressPresenter::ModifyProgressPresenter()
    : msi_([this](int32_t percent) { SetProgress((stepsDone_.load() * 100 + 50 + percent / 2) / 4); }) {}

ModifyProgressPresenter::~ModifyProgressPresenter() { worker_.Join(); }

// False when the installer's own signature does not verify or a run is under way. The IsRunning
// test gives the log line; two calls that both pass it are still sorted out by the worker, whose
// flag lets one of them start.
bool ModifyProgressPresenter::Start() {
  if (!CheckInstallerSignature()) return false;
  if (worker_.IsRunning()) {
    LOG_RECORD(Log::Level::Warning, kTag) << "Modify is already running";
    return false;
  }
  // A new run: an earlier cancel is not this run's.
  m_Cancel.store(false);
  return worker_.Start([this] { ModifyThread(); });
}

void ModifyProgressPresenter::Stop() {
  // The flag before the downloader: a download that stores its downloader after this read
  // sees the flag and cancels that downloader itself.
  m_Cancel.store(true);
  if (auto downloader = CurrentDownloader()) downloader->Cancel();
  CancelInstallation();
  // Waits up to three seconds for the run to notice the cancel and then requests an interruption.
  // The worker may still be running when this returns.
  worker_.Stop(std::chrono::seconds(3));
}

void ModifyProgressPresenter::CancelInstallation() { msi_.Cancel(); }

// Hands out a shared pointer copied under the lock, so the downloader stays alive for the caller
// even if the next Download replaces the member meanwhile.
std::shared_ptr<Downloader> ModifyProgressPresenter::CurrentDownloader() {
  std::lock_guard<std::mutex> guard(downloaderLock_);
  return downloader_;
}

void ModifyProgressPresenter::SetText(const std::wstring& text) {
  // An empty text leaves the shown one in place. The first installation of the main module relies
  // on it: it passes no install text, and the preparing text stays.
  if (text.empty()) return;
  if (IModifyProgressView* view = m_View.load()) view->SetInstallingText(text);
}

void ModifyProgressPresenter::SetProgress(int percent) {
  // The view pointer is read once, so the null test and the call use the same value even if the
  // page is detached in between.
  if (IModifyProgressView* view = m_View.load()) view->SetProgress(std::max(0, std::min(100, percent)));
}

bool ModifyProgressPresenter::CheckInstallerSignature() { return IsSignatureValid(); }

void ModifyProgressPresenter::PrepareModify() {
  // Without its copy the modified product could not be maintained by this installer: nothing is
  // changed, and the copy there (if any) stays registered.
  if (!CopyRegApplication()) throw InstalledCopyNotPlaced();
}

uint32_t ModifyProgressPresenter::GetInstalledModulesAtStart() { return Opts().GetInstalledModulesCached(); }

uint32_t ModifyProgressPresenter::GetModulesToInstall() { return Opts().GetModulesToInstall(); }

// The top bit marks a failed probe, and the whole mask is then dropped: 0x80000002 gives 0, while
// 0x2 gives 2. After a failure the installed modules are thus treated as up to date.
uint32_t ModifyProgressPresenter::GetOutOfDateModules() {
  const uint32_t outOfDate = Opts().GetOutOfDateModules(mzkt::AllModules, false, false, nullptr, false);
  // The probe's failure names no module.
  return (outOfDate & 0x80000000u) ? 0 : outOfDate;
}

ModuleUninstallResult ModifyProgressPresenter::RemoveModuleProducts(uint32_t bit) {
  return UninstallModuleProducts(GetModuleUpgradeCodeB(bit), GetModuleUpgradeCodeA(bit));
}

// A module counts as installed while either of its two products is there, so a removal has to get
// rid of both to pass this test.
bool ModifyProgressPresenter::IsModuleInstalled(uint32_t bit) {
  return IsProductInstalled(GetModuleUpgradeCodeA(bit)) || IsProductInstalled(GetModuleUpgradeCodeB(bit));
}

std::wstring ModifyProgressPresenter::GetCachedPackage(const std::wstring& name) {
  return PackageFinderImpl::Instance().GetPackagePath(name);
}

void ModifyProgressPresenter::ApplyFeatures() { ApplyFeatureStates(); }

void ModifyProgressPresenter::RecreateShortcuts() { ::CreateShortcutsFromRegistry(); }

void ModifyProgressPresenter::SaveAppConfig() { InstallerSettingsImpl::Instance().SaveAppConfig(false); }

void ModifyProgressPresenter::SaveAppConfigOnUpdate() { InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(false); }

void ModifyProgressPresenter::StopCreator() { StopCreatorService(); }

void ModifyProgressPresenter::UpdateEstimatedSize() { SetEstimatedSizeOfApp(); }

void ModifyProgressPresenter::ShowBalloon(Balloon_t kind) {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->ShowBalloon(kind);
}

// A false return becomes an exception, so that InstallModule handles it in the same place as the
// failures Windows Installer reports.
void ModifyProgressPresenter::InstallPackage(const std::wstring& packagePath, const PropertyMap& properties,
                                             bool restartManager) {
  // A cancel asked before Windows Installer began is the user's cancel.
  if (!msi_.Install(winsim::ToUtf8(packagePath), properties, restartManager))
    throw MSIInstaller::MsiError(1602, ErrorCodeToString(1602));
}

// Removes the one product whose upgrade code fits this process's bitness, unlike
// RemoveModuleProducts, which is given both codes.
void ModifyProgressPresenter::RemoveInstalledProduct(uint32_t bit, const std::wstring& removalProperties) {
  msi_.UnInstallByUpgradeCode(SelectByProcessBitness(static_cast<int32_t>(bit)), removalProperties);
}

bool ModifyProgressPresenter::IsPackageTrusted(const std::wstring& packagePath) {
  return CheckSignature(packagePath, L"");
}

// The outcome is judged by looking for the products afterwards, not by what the removal returned.
// The removal is entered in the statistics before that test, so a failed one is listed there too.
InstallerExitCode ModifyProgressPresenter::RemoveOptionalModule(uint32_t bit, const wchar_t* text) {
  const std::wstring key = GetModuleNameByFlag(bit);
  SetText(Tr(text));
  LOG_RECORD_F(Log::Level::Info, kTag, "operator ()") << L"Uninstalling " << key << L" ...";
  const ModuleUninstallResult removed = RemoveModuleProducts(bit);
  LOG_RECORD_F(Log::Level::Info, kTag, "operator ()") << L"Uninstaled " << key << L" v." << removed.version;
  StatImpl::Instance().AppendUninstalledModule(key, removed.version, removed.upgradeCode, removed.productCode, L"");
  // A module that is still there is no completed modification.
  if (IsModuleInstalled(bit)) {
    LOG_RECORD_F(Log::Level::Error, kTag, "operator ()") << L"Module " << key << L" is still installed";
    StatImpl::Instance().SetInstallerError(L"Modify modules error.", InstallModuleFail);
    return InstallModuleFail;
  }
  return Success;
}

// Decides for one optional module. With installed 3, selected 5 and nothing out of date, module 2
// is removed, module 4 is downloaded and installed, and module 8 is skipped. Deselection is tested
// first, so an outdated module that is no longer wanted is removed, not updated.
InstallerExitCode ModifyProgressPresenter::ModuleStep(uint32_t bit, const wchar_t* uninstallText,
                                                      const wchar_t* downloadText, const wchar_t* installText,
                                                      const wchar_t* updateText, uint32_t installed,
                                                      uint32_t selected, uint32_t outOfDate) {
  const char* fn = "operator ()";
  const std::wstring key = GetModuleNameByFlag(bit);
  const bool isInstalled = installed & bit, isSelected = selected & bit, isOutOfDate = outOfDate & bit;
  if (isInstalled && !isSelected) return RemoveOptionalModule(bit, uninstallText);
  if (isSelected && (isOutOfDate || !isInstalled)) {
    LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"DownloadAndInstall " << key << L" ...";
    return DownloadAndInstall(bit, L"", Tr(downloadText), Tr(isInstalled ? updateText : installText));
  }
  if (isSelected) {
    // The installed module's package is fetched or checked; a cached package that has gone
    // since the scan is fetched again.
    std::wstring path = GetCachedPackage(key);
    LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Download " << key << L" ...";
    return Download(bit, path, Tr(downloadText));
  }
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Nothing to do with module " << key << L", skip it";
  return Success;
}

void ModifyProgressPresenter::ModifyThread() {
  const char* fn = "ModifyThread";
  InstallerExitCode result = Unknown;
  stepsDone_.store(0);
  // Asking also records: when the flag is set, the result becomes Cancel, so callers just leave
  // their branch after a true answer.
  auto cancelled = [this, &result] {
    if (!m_Cancel.load()) return false;
    result = Cancel;
    return true;
  };
  try {
    SetProgress(0);
    PrepareModify();
    // Takes an interruption requested so far before a module is touched.
    boost::this_thread::interruption_point();
    const uint32_t installed = GetInstalledModulesAtStart();
    const uint32_t selected = GetModulesToInstall();
    const uint32_t outOfDate = GetOutOfDateModules();
    LOG_RECORD_F(Log::Level::Debug, kTag, fn)
        << "Modules installed " << installed << ", selected " << selected << ", out of date " << outOfDate;
    // Set ahead of the steps, as Download asks the same instance for the module addresses.
    WebDownloader::Instance().SetVersion(Opts().GetAppVersion().ToWString());

    bool mainDone = false;
    bool ended = false;
    // The four branches are: installed but deselected, selected and out of date, selected but
    // missing, and selected and current. A main module neither installed nor selected matches
    // none, and the run goes on to the optional ones.
    if ((installed & 1) && !(selected & 1)) {
      LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Uninstalling Main module ...";
      SetText(Tr(kMainRow.uninstallText));
      StopCreator();
      const ModuleUninstallResult removed = RemoveModuleProducts(1);
      StatImpl::Instance().AppendUninstalledModule(L"main", removed.version, removed.upgradeCode, removed.productCode,
                                                   L"");
      if (IsModuleInstalled(1)) {
        LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Main module is still installed";
        StatImpl::Instance().SetInstallerError(L"Modify modules error.", InstallModuleFail);
        result = InstallModuleFail;
        // Without this failure the result is still Unknown here, and the optional steps below
        // supply the final one.
        ended = true;
      }
    } else if ((selected & 1) && (outOfDate & 1)) {
      LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Main module is out of date, download and install it ...";
      result = DownloadAndInstall(1, L"REMOVE_APP_CONFIG=0", Tr(kMainRow.downloadText), Tr(kMainRow.updateText));
      mainDone = IsSuccessExitCode(result);
      if (mainDone) RecreateShortcuts();
    } else if ((selected & 1) && !(installed & 1)) {
      // A main module that the user selected and that is not there is installed, not only
      // given features.
      LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Main module is not installed, download and install it ...";
      result = DownloadAndInstall(1, L"", Tr(kMainRow.downloadText), std::wstring());
      mainDone = IsSuccessExitCode(result);
      if (mainDone) RecreateShortcuts();
    } else if (selected & 1) {
      LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Modifying Main module ...";
      SetText(Tr(L"Modifying Main module."));
      std::wstring path = GetCachedPackage(L"main");
      LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Downloading Main module ...";
      // The package is made available before any feature changes. A failed download ends the run
      // with the features as they were.
      result = Download(1, path, Tr(kMainRow.downloadText));
      if (!IsSuccessExitCode(result)) {
        ended = true;
      } else if (cancelled()) {
        ended = true;
      } else {
        LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Modifying Main module features ...";
        ApplyFeatures();
        // ApplyFeatures returns nothing, even when an interruption stopped it, so the flag is read
        // again before shortcuts and configuration are written.
        if (!cancelled()) {
          mainDone = true;
          LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Installing shortcuts ...";
          RecreateShortcuts();
          LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Saving app-config.json ...";
          SaveAppConfig();
          result = cancelled() ? Cancel : InstallModuleSuccess;
        }
        ended = result == Cancel;
      }
    }
    stepsDone_.store(1);
    SetProgress(25);

    // A selected main module that was not completed ends the run before the optional modules; the
    // result keeps the code of its failure.
    if (!ended && (selected & 1) && !mainDone) ended = true;
    if (!ended && cancelled()) ended = true;
    if (!ended) {
      for (const ModuleRow& row : kOptionalRows) {
        result = ModuleStep(row.bit, row.uninstallText, row.downloadText, row.installText, row.updateText, installed,
                            selected, outOfDate);
        // Counted before the result is tested, so the bar also moves on after a failed step: 50,
        // 75 and 100 for the three rows.
        stepsDone_.fetch_add(1);
        SetProgress(stepsDone_.load() * 25);
        if (!IsSuccessExitCode(result)) break;
        // Also after the last step: a cancel is never reported as a finished modification.
        if (cancelled()) break;
      }
    }
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception. Without its own handler it
    // would reach the last one and be reported as Unknown.
    result = Cancel;
  } catch (const InstalledCopyNotPlaced&) {
    // Thrown by PrepareModify, ahead of the module steps, so no module has been changed when this
    // is reported.
    ReportInstalledCopyFailure();
    result = FatalError;
  } catch (const MSIInstaller::MsiBaseException& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Modify failed: " << e.what();
    result = InstallModuleFail;
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Modify failed: " << e.what();
    result = InstallModuleFail;
  } catch (...) {
    result = Unknown;
  }
  result_.store(result);
  // Success codes are handed over as plain Success, so that the different kinds do not show
  // outside; failures and Cancel keep their code. result_ holds the unchanged value.
  ViewHolderImpl::Instance().SetRunResult(IsSuccessExitCode(result) ? Success : result);
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << "Modify result: " << static_cast<int>(result);
  if (IsSuccessExitCode(result)) {
    UpdateEstimatedSize();
    SetProgress(100);
    if (IModifyProgressView* view = m_View.load()) view->ShowPage("modyfing-finished.htm");
  } else {
    ShowBalloon(result == Cancel ? Balloon_t::Interrupted : Balloon_t::Failed);
  }
}

// Joins the two halves for one module and stops at the first that fails. The path found by
// Download is the one installed. For the main module the configuration is saved after a successful
// installation.
InstallerExitCode ModifyProgressPresenter::DownloadAndInstall(uint32_t bit, const std::wstring& removalProperties,
                                                              const std::wstring& downloadText,
                                                              const std::wstring& installText) {
  const char* fn = "DownloadAndInstall";
  const std::wstring key = GetModuleNameByFlag(bit);
  std::wstring packagePath;
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading " << key << L" ...";
  // The package becomes the module's recorded package only once it is installed.
  InstallerExitCode result = Download(bit, packagePath, downloadText, false);
  if (!IsSuccessExitCode(result)) return result;
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Installing " << key << L" ...";
  result = InstallModule(bit, packagePath, removalProperties, installText);
  if (IsSuccessExitCode(result) && bit == 1) {
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on modify ...";
    SaveAppConfigOnUpdate();
  }
  return result;
}

// Finds a package for the module, fetching it when needed, and turns every exception into an exit
// code. packagePathOut is written on success alone, so a failed call leaves the caller's path
// unchanged. With `record` false the registry is left to InstallModule.
InstallerExitCode ModifyProgressPresenter::Download(uint32_t bit, std::wstring& packagePathOut,
                                                    const std::wstring& statusText, bool record) {
  const char* fn = "Download";
  const std::wstring key = GetModuleNameByFlag(bit);
  std::wstring packagePath;
  std::wstring errorText;
  int32_t errorCode = 0;
  // The starting value is the answer for a package that fails the signature test; that branch sets
  // just the error text and code.
  InstallerExitCode result = ModuleBadSign;
  uint32_t startTick = 0;
  // Declared outside the try block because the statistics receive it after a failure as well. It
  // is still null when getting the address failed.
  std::shared_ptr<Downloader> downloader;
  const std::wstring folder = GetCommonFilesDir();
  auto fetch = [&](const std::wstring& target) {
    // A complete package of a trusted signer is not fetched again; anything else is replaced.
    if (FileExists(target) && IsMsiPackageValid(target) && IsPackageTrusted(target)) return;
    // Shown only when a transfer really begins; a package that can be reused leaves the status
    // text alone.
    SetText(statusText);
    downloader->Download();
  };
  auto logFailure = [&](const std::wstring& text) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Download " << key << L" failed: " << text;
  };
  try {
    const std::string url = WebDownloader::Instance().GetModuleUrl(static_cast<int>(bit));
    // The download has the first half of the module's quarter. With one step done and 40 percent
    // loaded the bar stands at (100 + 20) / 4 = 30.
    const int progressBase = stepsDone_.load() * 100;
    downloader = std::make_shared<Downloader>(
        EscapeUrl(url),
        [this, progressBase](unsigned percent, double, double) { SetProgress((progressBase + percent / 2) / 4); },
        Opts().CreateHttpSettings());
    {
      std::lock_guard<std::mutex> guard(downloaderLock_);
      downloader_ = downloader;
    }
    // The counterpart of the order in Stop: here the downloader is stored first and the flag read
    // second, so a cancel that arrives between the two is not lost.
    if (m_Cancel.load()) downloader->Cancel();
    startTick = GetTickCount();
    const Downloader::NameFilter isModulePackage = [bit](const std::string& name) {
      return IsModulePackageName(static_cast<int32_t>(bit), winsim::FromUtf8(name));
    };
    const std::wstring expected = GetModulePackagePath(static_cast<int32_t>(bit));

    if (InstallerSettingsImpl::Instance().GetSourcePriorityForMSIs() == 1) {
      packagePath = GetCachedPackage(key);
      const Config::FileVersion prospective(Opts().GetPackageVersion());
      if (!packagePath.empty()) {
        try {
          const std::wstring serverFile = downloader->SetTargetFolder(folder, isModulePackage).wstring();
          const Config::FileVersion serverVersion = VersionOf(serverFile);
          const Config::FileVersion cachedVersion = VersionOf(packagePath);
          const bool newer = cachedVersion < serverVersion &&
                             (Opts().GetExtraMode() == Options::ExtraMode_t::Update || !Opts().WaitForProcessingMSIs());
          if (newer || serverVersion == prospective) {
            fetch(serverFile);
            // Assigned after fetch has returned. If fetch throws, packagePath still names the
            // cached package, and the run goes on with that one.
            packagePath = serverFile;
          }
        } catch (const http::rest_error& e) {
          errorText = Wide(e.what());
          errorCode = e.Code();
          logFailure(errorText);
          // A cancel is also a rest_error and would be swallowed here with the others. The bare
          // throw keeps its real type, so the outer cancel handler gets it.
          if (dynamic_cast<const http::cancel_error*>(&e)) throw;
        } catch (const std::exception& e) {
          errorText = Wide(e.what());
          errorCode = 100;
          logFailure(errorText);
        } catch (...) {
          errorText = L"Unknown error!";
          errorCode = 101;
          LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Download " << key << L" failed: Unknown Error!";
        }
      }
    }
    // Reached when the cache is not preferred or holds nothing for this module. A package already
    // in the target folder can still save the transfer, through the test in fetch.
    if (packagePath.empty()) {
      try {
        packagePath = downloader->SetTargetFolder(folder, isModulePackage).wstring();
        fetch(packagePath);
      } catch (const http::rest_error& e) {
        errorText = Wide(e.what());
        errorCode = e.Code();
        logFailure(errorText);
        // A cancel ends the download; it is not answered with another package.
        if (dynamic_cast<const http::cancel_error*>(&e) || !FileExists(expected)) throw;
        // After a failed transfer a file at the module's usual package path is used instead. It
        // goes through the signature check below like a fetched one.
        packagePath = expected;
      }
    }
    // Common to all the ways a package was found, the cached and the fallback one included.
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature " << packagePath;
    if (IsPackageTrusted(packagePath)) {
      result = Success;
    } else {
      errorText = Wide(MSIInstaller::MsiCustomError_SignatureInvalid(false, false).what());
      errorCode = 16201;
    }
  } catch (const http::cancel_error& e) {
    // This handler must stand before the one for rest_error, which would otherwise catch the
    // cancel and report it as a failed download.
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module " << key << L" failed: " << Wide(e.what());
    errorText = Wide(e.what());
    errorCode = e.Code();
    result = Cancel;
  } catch (const http::rest_error& e) {
    errorText = Wide(e.what());
    errorCode = e.Code();
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << key << L" failed: " << errorText;
    std::wstring text = ErrorCodeToText(static_cast<uint64_t>(e.Code()));
    if (text.empty()) text = errorText;
    if (e.Code() == 105) {
      // The text for 105 has a place for the drive: for a package on C: the mark %1% becomes "C:".
      // While no package path is known, the drive of the download folder is named.
      const size_t at = text.find(L"%1%");
      if (at != std::wstring::npos)
        text.replace(at, 3, winsim::filesystem::path(packagePath.empty() ? folder : packagePath).root_name().wstring());
    } else if (e.Code() != 106) {
      // The text of 106 is added to the other errors; 105 is left with its drive text, and 106
      // itself would say the same twice.
      text += L" " + ErrorCodeToText(106);
    }
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << text;
    Opts().SetModuleError(key, text);
    result = DownloadModuleFail;
  } catch (const std::exception& e) {
    errorText = Wide(e.what());
    errorCode = 100;
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << key << L" failed: " << errorText;
    Opts().SetModuleError(key, errorText);
    result = DownloadModuleFail;
  } catch (...) {
    errorText = L"Unknown error!";
    errorCode = 101;
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << key << L" failed: Unknown error!";
    Opts().SetModuleError(key, errorText);
    result = DownloadModuleFail;
  }
  // Whole seconds. The unsigned subtraction stays right when the tick counter wraps: from
  // 0xFFFFFF00 to 0x300 is 0x400, or 1024 ms, which gives 1. A start tick of 0 means that the
  // download was never set up.
  const uint32_t elapsed = startTick ? (GetTickCount() - startTick) / 1000 : 0;
  const bool success = IsSuccessExitCode(result);
  // A success in under a second, such as a reused package, is not entered in the statistics;
  // failures and cancels are entered however short they were.
  if (!(elapsed == 0 && success))
    StatImpl::Instance().AppendDowloadModule(success, key, packagePath, errorText, errorCode, downloader);
  if (success) {
    packagePathOut = packagePath;
    if (record) RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), key, packagePath);
    return Success;
  }
  StatImpl::Instance().SetInstallerError(result == Cancel ? L"Download modules cancelled." : L"Download modules error.",
                                         result);
  return result;
}

// Installs one package and turns every failure into an exit code. Existence, version and signature
// are tested in that order before the removal, so a refusal at any of them leaves the installed
// module alone. The statistics get an entry either way, and the registry is written after a
// success.
InstallerExitCode ModifyProgressPresenter::InstallModule(uint32_t bit, const std::wstring& packagePath,
                                                         const std::wstring& removalProperties,
                                                         const std::wstring& statusText) {
  const char* fn = "InstallModule";
  const std::wstring name = GetModuleNameByFlag(bit);
  const uint64_t start = GetTickCount();
  const std::wstring upgradeCode = SelectByProcessBitness(static_cast<int32_t>(bit));
  InstallerExitCode r = InstallModuleFail;
  std::wstring errorText;
  int32_t errorCode = 0;
  try {
    // Thrown, not returned, so that a missing file gets the same error texts as a failed
    // installation.
    if (!FileExists(packagePath)) throw MSIInstaller::MsiError(3, ErrorCodeToString(3));
    if (!Opts().IsPackageNewer(packagePath)) {
      r = ModuleVersionNotMatch;
      errorCode = 16204;
      errorText = Wide(MSIInstaller::MsiCustomError_VersionMismatch().what());
    } else {
      const bool restartManager = WinCommon::OSVersion::Instance().GetId() >= 10;
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"CheckSignature " << packagePath;
      // The package is checked before anything is removed: a package that is refused leaves
      // the installed module in place.
      if (!IsPackageTrusted(packagePath)) {
        r = ModuleBadSign;
        errorCode = 16201;
        errorText = Wide(MSIInstaller::MsiCustomError_SignatureInvalid(false, false).what());
      } else {
        if (bit != 1) {
          SetText(statusText);
          RemoveInstalledProduct(bit, removalProperties);
        } else {
          SetText(Tr(L"Preparing for the Main module installation."));
          // The main module takes this path in place of RemoveInstalledProduct; every module
          // removed here gets its own entry in the statistics.
          for (const auto& removed : UninstallOutdatedModules())
            StatImpl::Instance().AppendUninstalledModule(GetModuleNameByFlag(static_cast<uint32_t>(removed.module)),
                                                         removed.version, removed.upgradeCode, removed.productCode,
                                                         L"");
          SetText(statusText);
        }
        LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Installing " << packagePath;
        InstallPackage(packagePath, BuildModifyMsiProperties(name, packagePath), restartManager);
        r = InstallModuleSuccess;
      }
    }
  } catch (...) {
    // No exception is passed along, as the function works on the one being handled. It therefore
    // has to be called inside this handler.
    const ModuleStepError error = ModuleStepError::FromCurrentException(name, packagePath, "install", fn);
    r = error.result;
    errorText = error.errorText;
    errorCode = error.errorCode;
    if (!error.detailsText.empty()) Opts().SetModuleError(name, error.detailsText);
  }
  const bool success = IsSuccessExitCode(r);
  // The version is read from the product after the attempt, so the entry shows what is installed
  // now and not what the package promised.
  StatImpl::Instance().AppendInstallModule(success, name, MsiProduct(upgradeCode, false).GetFileVersion(), packagePath,
                                           upgradeCode, start, errorText, errorCode);
  if (success) {
    // Stored in the registry key where the package clean-up looks for files to spare. Writing it
    // after a success keeps the earlier recorded package in place when an update fails.
    RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), name, packagePath);
  } else {
    StatImpl::Instance().SetInstallerError(r == Cancel ? L"Modify modules cancelled." : L"Modify modules error.", r);
  }
  return r;
}

}  // namespace VeldInstaller
