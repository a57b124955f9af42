#include "InstallPresenter.h"

#include "CheckSignature.h"
#include "CommandLineArgs.h"
#include "Downloader.h"
#include "ErrorCodeToText.h"
#include "IInstallerSettings.h"
#include "IProductIntegration.h"
#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MsiCustomError.h"
#include "MsiCustomError_MainNotInstalled.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiCustomError_VersionMismatch.h"
#include "MsiCustomError_Warning.h"
#include "MsiInstaller.h"
#include "MsiPackageQueries.h"
#include "MsiexecOperations.h"
#include "OSVersion.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "Scheduler.h"
#include "StatImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <chrono>
#include <exception>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

std::atomic<bool> appConfigSaved{false};

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

std::wstring ModuleName(uint32_t module) {
  auto it = InstallableModules.find(static_cast<int32_t>(module));
  return it == InstallableModules.end() ? std::wstring() : it->second.name;
}

std::wstring Wide(const std::string& text) { return winsim::FromUtf8(text); }

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && winsim::filesystem::is_regular_file(winsim::filesystem::path(path), ec);
}

std::wstring RootName(const std::wstring& path) {
  return winsim::filesystem::path(path).root_name().wstring();
}

// Counts a worker or an installation for as long as it runs, whatever the way out.
class ActiveCount {
 public:
  explicit ActiveCount(std::atomic<int32_t>& count) : count_(count) { ++count_; }
  ~ActiveCount() { --count_; }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

 private:
  std::atomic<int32_t>& count_;
};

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

InstallPresenter::InstallPresenter() = default;

InstallPresenter::~InstallPresenter() {
  StopAll();
  if (m_InstallThrd.joinable()) m_InstallThrd.join();
}

void InstallPresenter::StopAll() {
  m_Stopped.store(true);
  for (auto& d : m_Downloaders)
    if (d.second) d.second->Cancel();
  for (auto& i : m_MsiInstallers)
    if (i.second) i.second->Cancel();
}

void InstallPresenter::PrepareModuleDownloaders() {
  std::shared_ptr<http::Settings> settings = Opts().CreateHttpSettings();
  for (const auto& entry : InstallableModules) {
    const uint32_t bit = static_cast<uint32_t>(entry.first);
    m_Downloaders[bit] = std::make_shared<Downloader>([](unsigned, double, double) {}, settings);
    m_MsiInstallers[bit] = std::make_shared<MsiInstaller>([](int32_t) {});
  }
}

bool InstallPresenter::CopyLocalMSI(const std::wstring& packagePath) {
  if (!Opts().IsLocalMsiPathSet()) return false;
  static const std::map<int32_t, std::wstring> names = {
      {1, L"startup"}, {2, L"edit-module"}, {4, L"ocr-module"}, {8, L"ocr-tess-module"}};
  std::wstring name;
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

InstallerExitCode InstallPresenter::DownloadFailed(uint32_t module, const std::wstring& name, InstallerExitCode result) {
  LOG_RECORD_F(Log::Level::Warning, kTag, "DownloadModuleByIdAndInstall")
      << L"Downloading " << name << L" failed, code: " << static_cast<int>(result);
  if (!IsSuccessExitCode(result) && (Opts().GetExtraMode() != Options::ExtraMode_t::Install || module == 1)) {
    StatImpl::Instance().SetInstallerError(result == Cancel ? L"Download modules cancelled." : L"Download modules error.",
                                           result);
  }
  m_ModulesInProgress &= ~module;
  return result;
}

InstallerExitCode InstallPresenter::DownloadModuleByIdAndInstall(uint32_t module, bool installAfterDownload) {
  const char* fn = "DownloadModuleByIdAndInstall";
  if (m_Stopped.load()) return Cancel;
  ActiveCount active(m_ActiveWorkers);
  const std::wstring name = ModuleName(module);
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading module " << name;
  if (m_Stopped.load()) return Cancel;

  StatImpl& stat = StatImpl::Instance();
  std::wstring packagePath;
  std::shared_ptr<Downloader> downloader;
  InstallerExitCode result = Success;
  std::string url;
  auto failed = [&](const std::wstring& message, int32_t code, const std::wstring& userText) {
    if (module == 1) m_MainInstalled.store(false);
    m_FailedModules |= module;
    Opts().SetModuleError(name, userText.empty() ? message : userText);
    stat.AppendDowloadModule(false, name, packagePath, message, code, downloader);
  };
  try {
    url = WebDownloader::Instance().GetModuleUrl(static_cast<int>(module));
    auto it = m_Downloaders.find(module);
    if (it == m_Downloaders.end() || !it->second) return DownloadFailed(module, name, DownloadModuleFail);
    downloader = it->second;

    const std::wstring prospective = Opts().GetPackageVersion();
    const std::wstring fallback = GetModulePackagePath(static_cast<int32_t>(module));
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
    RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), name, packagePath);
  } catch (const http::cancel_error& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << L"Downloading module " << name << L" canceled.";
    if (module == 1) m_MainInstalled.store(false);
    stat.AppendDowloadModule(false, name, packagePath, Wide(e.what()), e.Code(), downloader);
    return DownloadFailed(module, name, Cancel);
  } catch (const http::rest_error& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Downloading module " << name << L" failed: " << Wide(e.what());
    std::wstring text = ErrorCodeToText(e.Code());
    if (text.empty()) text = Wide(e.what());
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

  if (installAfterDownload) {
    LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Downloading is finished. Preparing for installation: " << name;
    if (m_InstallThrd.joinable()) m_InstallThrd.join();
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Starting thread to install " << name;
    m_InstallThrd = std::thread([this, module, packagePath] { InstallModule(module, packagePath); });
    return Success;
  }
  return InstallModule(module, packagePath);
}

InstallerExitCode InstallPresenter::InstallModule(uint32_t module, std::wstring packagePath) {
  const char* fn = "InstallModule";
  if (m_Stopped.load()) {
    m_ModulesInProgress &= ~module;
    return Cancel;
  }
  const std::wstring name = ModuleName(module);
  LOG_RECORD_F(Log::Level::Info, kTag, fn) << L"Installing... " << name << L" " << packagePath;
  ActiveCount active(m_ActiveWorkers);
  const uint64_t start = GetTickCount();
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
    if (!CheckSignature(packagePath, L"")) throw MSIInstaller::MsiCustomError_SignatureInvalid(false, false);
    CheckModuleVersion(static_cast<int32_t>(module), packagePath);
    if (module != 1 && !IsMainModuleInstalled()) throw MSIInstaller::MsiCustomError_MainNotInstalled();
    const bool restartManager = WinCommon::OSVersion::Instance().GetId() >= 10;
    if (module == 1) {
      const uint32_t outOfDate = Opts().GetOutOfDateModules(15, false, false, nullptr, false);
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
    std::shared_ptr<MsiInstaller> installer = m_MsiInstallers[module];
    if (!installer) installer = m_MsiInstallers[module] = std::make_shared<MsiInstaller>([](int32_t) {});
    if (!Opts().IsPackageNewer(packagePath)) throw MSIInstaller::MsiCustomError_VersionMismatch();
    if (m_Stopped.load()) {
      m_ModulesInProgress &= ~module;
      return Cancel;
    }
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Install begin: " << name;
    MsiInstaller::EnableMSILog(winsim::ToUtf8(GetLogDir()),
                               winsim::ToUtf8(winsim::filesystem::path(packagePath).stem().wstring()));
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json and add task ...";
    SaveAppConfigAndAddTask();
    installed = installer->Install(winsim::ToUtf8(packagePath), properties, restartManager);
    LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"install " << name << L" result:" << (installed ? 1 : 0);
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
      RegisterApplication(packagePath, version);
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << L"Install end: " << name;
    } else {
      result = Cancel;
    }
    m_FailedModules &= ~module;
    errorCode = 0;
  } catch (const MSIInstaller::MsiCustomError_Warning& e) {
    errorCode = e.Code();
    errorText = Wide(e.what());
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << errorText;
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
    if (e.Code() == 1602) {
      result = Cancel;
      errorText = L"MSI Warning 1602: " + WindowsText(1602);
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << Wide(e.what());
    } else if (e.Code() == 3010) {
      installed = true;
      result = InstallModuleSuccess;
      m_MainInstalled.store(true);
      errorText = L"MSI Warning 3010: " + WindowsText(3010);
      InstallerSettingsImpl::Instance().SaveDrivesSettings(name);
      LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Saving app-config.json on update ...";
      InstallerSettingsImpl::Instance().SaveAppConfigOnUpdate(false);
      LOG_RECORD_F(Log::Level::Warning, kTag, fn)
          << L"After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version ="
          << WebDownloader::Instance().GetVersion() << L" Done!";
      RegisterApplication(packagePath, version);
    } else {
      result = InstallModuleFail;
      errorText = L"MSI Error " + std::to_wstring(e.Code()) + L": " + WindowsText(e.Code());
      m_FailedModules |= module;
      LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Failed to install " << name << L": " << Wide(e.what());
      Opts().SetModuleError(name, errorText);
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

  StatImpl::Instance().AppendInstallModule(installed, name, version, packagePath,
                                           SelectByProcessBitness(static_cast<int32_t>(module)), start, errorText,
                                           errorCode);
  m_ModulesInProgress &= ~module;
  if (!errorText.empty()) LOG_RECORD_F(Log::Level::Error, kTag, fn) << L"Install failed with error: " << errorText;
  if (!IsSuccessExitCode(result) && (Opts().GetExtraMode() != Options::ExtraMode_t::Install || module == 1)) {
    StatImpl::Instance().SetInstallerError(result == Cancel ? L"Install modules cancelled." : L"Install modules error.",
                                           result);
  }
  return result;
}

void InstallPresenter::RegisterApplication(const std::wstring& packagePath, Config::FileVersion& version) {
  LOG_RECORD(Log::Level::Debug, kTag) << L"RegisterApplication " << packagePath << L" v." << version.ToWString();
  const std::wstring uninstallKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + InstallerSettingsImpl::Instance().GetProductName();
  if (!RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, uninstallKey, L"UninstallString")) {
    GetProductIntegration().AddApplication(true);
    LOG_RECORD(Log::Level::Debug, kTag) << "app links passed";
    // A bare "/quiet" leaves the shortcuts to the defaults step after the run.
    if (!CommandLineArgs::Instance().GetValue(L"/quiet").empty()) {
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
  if (ParseVersionString(packagePath, version) && !hadVersion) {
    WebDownloader::Instance().SetVersion(version.ToWString());
    LOG_RECORD(Log::Level::Debug, kTag) << L"Set App Version =" << WebDownloader::Instance().GetVersion();
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "Saving app-config.json and add task ...";
  SaveAppConfigAndAddTask();
}

void InstallPresenter::SaveAppConfigAndAddTask() {
  if (Opts().GetExtraMode() == Options::ExtraMode_t::Remove) return;
  if (appConfigSaved.exchange(true)) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "Saving app-config.json ...";
  InstallerSettingsImpl::Instance().SaveAppConfig(false);
  AddTask();
}

}  // namespace VeldInstaller
