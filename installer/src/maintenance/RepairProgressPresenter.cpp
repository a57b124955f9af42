#include "RepairProgressPresenter.h"

#include "CheckSignature.h"
#include "FeatureMaker.h"
#include "GetTextLocalizer.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "ModuleFlagHelpers.h"
#include "ModuleStepError.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiCustomError_Warning.h"
#include "MsiError.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "ErrorCodeToString.h"
#include "ProcUtil.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

struct RepairRow {
  uint32_t bit;
  const wchar_t* text;
};

const RepairRow kRows[] = {
    {1, L"Repairing Main module."},
    {2, L"Repairing Edit and related modules."},
    {4, L"Repairing OCR Edit module."},
    {8, L"Repairing OCR Search module."},
};

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && winsim::filesystem::is_regular_file(winsim::filesystem::path(path), ec);
}

// The installed product of the module: the one of this Windows, else the other one.
Config::FileVersion InstalledVersion(uint32_t bit) {
  for (const std::wstring& code : {SelectByProcessBitness(static_cast<int32_t>(bit)),
                                   ProcUtil::Is64BitWindows() ? GetModuleUpgradeCodeB(bit) : GetModuleUpgradeCodeA(bit)}) {
    if (IsProductInstalled(code)) return MsiProduct(code, false).GetFileVersion();
  }
  return Config::FileVersion();
}

}  // namespace

bool CheckModulesConfiguration() {
  const uint32_t installed = Options::OptionsImpl::Instance().GetInstalledModules();
  if (!(installed & 1)) return false;
  // Both sides are read from the products installed for this Windows: a 64-bit main module
  // has no 32-bit product to compare with.
  const Config::FileVersion mainVersion = InstalledVersion(1);
  struct Check {
    uint32_t bit;
    const wchar_t* text;
  };
  const Check checks[] = {
      {2, L"The installer has detected wrong Edit and related modules. Those modules will be removed."},
      {4, L"The installer has detected wrong OCR Edit module. This module will be removed."},
      {8, L"The installer has detected wrong OCR Search module. This module will be removed."},
  };
  bool removed = false;
  for (const Check& check : checks) {
    if (!(installed & check.bit)) continue;
    if (InstalledVersion(check.bit) == mainVersion) continue;
    LOG_RECORD(Log::Level::Warning, kTag) << check.text;
    MessageBoxW(nullptr, check.text, L"Module configuration error", MB_ICONWARNING);
    MsiInstaller msi([](int32_t) {});
    msi.UnInstallByUpgradeCode(GetModuleUpgradeCodeB(check.bit), L"");
    msi.UnInstallByUpgradeCode(GetModuleUpgradeCodeA(check.bit), L"");
    removed = true;
  }
  return removed;
}

RepairProgressPresenter::RepairProgressPresenter() : msi_([](int32_t) {}) {}

RepairProgressPresenter::~RepairProgressPresenter() { worker_.Join(); }

bool RepairProgressPresenter::Start() {
  if (worker_.IsRunning()) {
    LOG_RECORD(Log::Level::Warning, kTag) << "Repair is already running";
    return false;
  }
  // A new run: an earlier cancel is not this run's.
  cancelled_.store(false);
  return worker_.Start([this] { RepairThread(); });
}

void RepairProgressPresenter::Stop() {
  msi_.Cancel();
  cancelled_.store(true);
  worker_.Stop(std::chrono::seconds(3));
}

void RepairProgressPresenter::SetText(const std::wstring& text) {
  if (IRepairProgressView* view = m_View.load()) view->SetInstallingText(text);
}

void RepairProgressPresenter::SetProgress(int percent) {
  if (IRepairProgressView* view = m_View.load()) view->SetProgress(percent);
}

void RepairProgressPresenter::PrepareRepair() {
  // A repair that cannot put the installer's copy back repairs nothing else either: the copy
  // there (if any) stays registered.
  if (!CopyRegApplication()) throw InstalledCopyNotPlaced();
  LOG_RECORD_F(Log::Level::Debug, kTag, "RepairThread") << "Saving app-config.json ...";
  InstallerSettingsImpl::Instance().SaveAppConfig(false);
}

void RepairProgressPresenter::RecreateShortcuts() { ::CreateShortcutsFromRegistry(); }

uint32_t RepairProgressPresenter::GetInstalledModules() { return Options::OptionsImpl::Instance().GetInstalledModules(); }

bool RepairProgressPresenter::IsPackageTrusted(const std::wstring& packagePath) {
  LOG_RECORD_F(Log::Level::Debug, kTag, "RepairModule") << L"CheckSignature " << packagePath;
  return CheckSignature(packagePath, L"");
}

void RepairProgressPresenter::ShowBalloon(Balloon_t kind) {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->ShowBalloon(kind);
}

void RepairProgressPresenter::RepairThread() {
  const char* fn = "RepairThread";
  InstallerExitCode r = Success;
  bool copyFailed = false;
  try {
    SetProgress(0);
    PrepareRepair();
    boost::this_thread::interruption_point();
    CheckConfiguration();
    const uint32_t installed = GetInstalledModules();
    int done = 0;
    for (const RepairRow& row : kRows) {
      r = RepairModule(row.bit, GetModuleNameByFlag(row.bit), __getttext_translate(row.text), installed);
      SetProgress(++done * 100 / 4);
      // A shortcut is only made to a file that exists: after the main module's files are back.
      if (row.bit == 1 && IsSuccessExitCode(r)) RecreateShortcuts();
      if (row.bit == 8) break;
      if (!IsSuccessExitCode(r)) break;
      if (cancelled_.load()) {
        r = Cancel;
        break;
      }
    }
  } catch (const boost::thread_interrupted&) {
    r = Cancel;
  } catch (const InstalledCopyNotPlaced&) {
    ReportInstalledCopyFailure();
    copyFailed = true;
    r = FatalError;
  } catch (const MSIInstaller::MsiBaseException&) {
    r = InstallModuleFail;
  } catch (const std::exception&) {
    r = InstallModuleFail;
  } catch (...) {
    r = Unknown;
  }
  result_.store(r);
  ViewHolderImpl::Instance().SetRunResult(IsSuccessExitCode(r) ? Success : r);
  LOG_RECORD_F(Log::Level::Debug, kTag, fn) << "Repair result: " << static_cast<int>(r);
  if (IsSuccessExitCode(r)) {
    if (IRepairProgressView* view = m_View.load()) view->ShowPage("repairing-finished.htm");
    return;
  }
  if (!copyFailed) StatImpl::Instance().SetInstallerError(L"Repair modules error.", r);
  ShowBalloon(r == Cancel ? Balloon_t::Interrupted : Balloon_t::Failed);
}

InstallerExitCode RepairProgressPresenter::RepairModule(uint32_t bit, const std::wstring& name,
                                                        const std::wstring& statusText, uint32_t installed) {
  const char* fn = "operator ()";
  const uint64_t start = GetTickCount();
  Config::FileVersion version;
  std::wstring path;
  RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), name, path);
  const std::wstring upgradeCode = SelectByProcessBitness(static_cast<int32_t>(bit));
  try {
    if (!(installed & bit))
      throw MSIInstaller::MsiCustomError_Warning(
          (boost::format("Skip repair %1% module because it is not installed") % winsim::ToUtf8(name)).str());
    if (!FileExists(path)) throw MSIInstaller::MsiError(3, ErrorCodeToString(3));
    SetText(statusText);
    ParseVersionString(path, version);
    // msiexec runs the package's own actions with this process's rights: only a package of a
    // trusted signer is run, as for an installation.
    if (!IsPackageTrusted(path)) throw MSIInstaller::MsiCustomError_SignatureInvalid(false, false);
    RepairPackage(path);
    StatImpl::Instance().AppendInstallModule(true, name, version, path, upgradeCode, start, L"", 0);
    return InstallModuleSuccess;
  } catch (...) {
    const ModuleStepError error = ModuleStepError::FromCurrentException(name, path, "repair", fn);
    if (!error.detailsText.empty()) Options::OptionsImpl::Instance().SetModuleError(name, error.detailsText);
    StatImpl::Instance().AppendInstallModule(IsSuccessExitCode(error.result), name, version, path, upgradeCode, start,
                                             error.errorText, error.errorCode);
    return error.result;
  }
}

}  // namespace VeldInstaller
