#include "SilentInstaller.h"

#include "ErrorTextCollector.h"
#include "IInstallerSettings.h"
#include "IProductIntegration.h"
#include "InstallPresenter.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerSettingsImpl.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiexecOperations.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "RegistryWrapper.h"
#include "WebDownloader.h"

#include "CheckSignature.h"
#include "ComInitializer.h"
#include "CommandLineArgs.h"
#include "FSUtilBase.h"
#include "InstallerExitCode.h"
#include "Log.h"
#include "OSVersion.h"
#include "StatImpl.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/replace.hpp>

#include <exception>

namespace VeldInstaller {

namespace {

void WriteRunLog(const std::wstring& text) {
  std::wstring path = CommandLineArgs::Instance().GetValue(L"/log");
  if (path.empty()) return;
  winsim::filesystem::ofstream out(winsim::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << winsim::ToUtf8(text);
}

void InitStatistics() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics ...";
  StatImpl::Instance().InitStatistics(3, CommandLineArgs::Instance().GetArguments());
  StatImpl::Instance().WaitForInit();
  LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics - ok";
}

void Refuse(const std::wstring& message, int code) {
  StatImpl::Instance().SetInstallerError(message, code);
  WriteRunLog(message);
}

}  // namespace

int SilentInstaller::CanRunInstall() {
  if (WinCommon::OSVersion::Instance().GetId() < WinCommon::OSVersion::OSWinServer2008R2) {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    InitStatistics();
    std::wstring message = L"The application can not be run on %1%";
    boost::replace_all(message, L"%1%", WinCommon::OSVersion::Instance().GetDisplayName());
    Refuse(message, HigherOSReq);
    LOG_RECORD(Log::Level::Warning, L"inst") << message;
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    StatImpl::Instance().Send(true);
    return HigherOSReq;
  }
  try {
    const std::wstring self = FSUtilBase::GetModuleFilePath();
    LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << self;
    if (CheckSignature(self, L"")) return Success;
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    InitStatistics();
    Refuse(L"Installer signature is invalid.", InstallerBadSign);
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    StatImpl::Instance().Send(true);
    return InstallerBadSign;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    StatImpl::Instance().SetInstallerError(L"Unknown error", Unknown);
    return Unknown;
  }
}

int SilentInstaller::InstallAll() {
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  LOG_RECORD(Log::Level::Debug, L"inst") << "save origin downloader params ...";
  WebDownloader::Instance().SaveOriginDownloaderParams();
  LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics ...";
  StatImpl& stat = StatImpl::Instance();
  stat.InitStatistics(3, CommandLineArgs::Instance().GetArguments());
  LOG_RECORD(Log::Level::Debug, L"inst") << "saving app-config.json ...";
  InstallerSettingsImpl::Instance().SaveAppConfig(false);

  std::wstring language = CommandLineArgs::Instance().GetValue(L"/application_language");
  if (language.empty()) language = L"en";
  RegistryWrapper::SaveString(HKEY_CURRENT_USER, GetProductRegistryKey(), L"locale", language);
  stat.SetLanguage(language);

  Options::OptionsImpl::Instance().ReportSelectedOptionsAsync();
  // The copy registers its COM server while the main module downloads and is checked; Windows
  // Installer's operations start only once it is done (MsiInstaller), and the run ends after it.
  if (!CopyRegApplication(false)) {
    // Without it the product could be neither modified nor removed, and its update task would
    // start nothing: nothing is installed, and the run says why.
    const std::wstring text = InstalledCopyFailureText();
    stat.SetInstallerError(text, FatalError);
    ErrorTextCollector::Instance().Append(text);
    WriteRunLog(ErrorTextCollector::Instance().GetText());
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    stat.Send(true);
    return FatalError;
  }

  bool reportResult = false;
  const InstallerExitCode result = InstallModules(&reportResult);
  if (reportResult) {
    ExitCodeToMessage(result);
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    stat.Send(true);
    WriteRunLog(ErrorTextCollector::Instance().GetText());
    return result;
  }
  GetProductIntegration().ExecDefaultSettings();
  WriteRunLog(ErrorTextCollector::Instance().GetText());
  LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
  stat.Send(true);
  // The product is installed, but a deployment that reads only the exit code must still learn
  // that a module it asked for is missing.
  return IsSuccessExitCode(result) ? Success : result;
}

InstallerExitCode SilentInstaller::InstallModules(bool* reportResult) {
  Options::IOptions& options = Options::OptionsImpl::Instance();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Processing MSIs ...";
  PackageFinderImpl::Instance().ProcessingMSIs();
  const uint32_t installed = options.GetInstalledModulesCached();
  uint32_t wanted = options.GetModulesToInstall();
  uint32_t outOfDate = 0;
  if (installed == 0) {
    options.SetExtraMode(Options::ExtraMode_t::Install);
  } else {
    outOfDate = options.GetOutOfDateModules(15, false, false, nullptr, false);
    if (outOfDate == 0) {
      if (reportResult) *reportResult = true;
      return ModuleUpToDate;
    }
    wanted = installed;
    if ((outOfDate & 0x80000000u) == 0) {
      for (uint32_t bit : {1u, 2u, 4u, 8u}) KeepOutOfDate(bit, installed, wanted, outOfDate);
      if (wanted == 0) {
        if (reportResult) *reportResult = true;
        return ModuleUpToDate;
      }
    }
    options.SetExtraMode(Options::ExtraMode_t::Update);
    options.SetModulesToInstall(wanted);
  }
  if (outOfDate != 0 && (outOfDate & 0x80000000u) == 0) {
    for (uint32_t bit : {2u, 4u, 8u}) {
      const std::wstring name = ModuleNameIfSelected(bit, outOfDate);
      if (!name.empty()) UninstallModuleByName(name);
    }
  }
  // A failed main module ends the run; a failed optional module does not keep the others from
  // being tried, and the first such failure is the run's result.
  InstallerExitCode result = Success;
  InstallerExitCode optionalFailure = Success;
  for (uint32_t bit : {1u, 2u, 4u, 8u}) {
    if (!(wanted & bit)) continue;
    result = InstallOneModule(bit);
    if (IsSuccessExitCode(result)) continue;
    if (bit == 1) {
      if (reportResult) *reportResult = true;
      return result;
    }
    if (optionalFailure == Success) optionalFailure = result;
  }
  return optionalFailure != Success ? optionalFailure : result;
}

InstallerExitCode SilentInstaller::InstallOneModule(uint32_t module) {
  ErrorTextCollector::Instance().Append(ModuleNameIfSelected(module, module) + L" installing");
  InstallerExitCode result;
  {
    InstallPresenter presenter;
    presenter.PrepareModuleDownloaders();
    result = presenter.DownloadModuleByIdAndInstall(module, false);
  }
  ErrorTextCollector::Instance().Append(L"InstallModule end");
  if (!IsSuccessExitCode(result)) {
    const std::wstring name = ModuleNameIfSelected(module, module);
    std::wstring text = Options::OptionsImpl::Instance().GetModuleError(name);
    if (text.empty()) text = winsim::FromUtf8(InstallerExitCodeToString(result));
    ErrorTextCollector::Instance().Append(name + L" failed (" + std::to_wstring(static_cast<int>(result)) + L"): " +
                                          text);
  }
  return result;
}

void SilentInstaller::ExitCodeToMessage(InstallerExitCode code) {
  std::wstring text;
  switch (code) {
    case InstallerBadSign:
      text = winsim::FromUtf8(MSIInstaller::MsiCustomError_SignatureInvalid(true, true).what());
      break;
    case DownloadInstallerFail: text = L"Silent download installer error."; break;
    case DownloadModuleFail: text = L"Silent download modules error."; break;
    case InstallModuleFail: text = L"Silent install modules error."; break;
    case ModuleUpToDate: text = L"Silent installation warning. Already up to date."; break;
    case ModuleBadSign:
      text = winsim::FromUtf8(MSIInstaller::MsiCustomError_SignatureInvalid(false, true).what());
      break;
    case MainModuleNotInstalled: text = L"Main module is not installed."; break;
    case ModuleVersionNotMatch: text = L"Module's version does not match."; break;
    case ModuleNotFound: text = L"MSI package is invalid."; break;
    case BadAppConfig: text = L"Installer file is damaged."; break;
    case Cancel: text = L"Silent installation cancelled."; break;
    default: return;
  }
  StatImpl::Instance().SetInstallerError(text, code);
}

std::wstring SilentInstaller::ModuleNameIfSelected(uint32_t module, uint32_t mask) {
  if (module != 1 && module != 2 && module != 4 && module != 8) return std::wstring();
  if (!(mask & module)) return std::wstring();
  return InstallableModules.at(static_cast<int32_t>(module)).name;
}

void SilentInstaller::KeepOutOfDate(uint32_t module, uint32_t installed, uint32_t& wanted, uint32_t outOfDate) {
  if ((installed & module) && !(outOfDate & module)) wanted &= ~module;
}

}  // namespace VeldInstaller
