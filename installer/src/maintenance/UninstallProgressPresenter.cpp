#include "UninstallProgressPresenter.h"

#include "ComInitializer.h"
#include "CommandLineArgs.h"
#include "CommonErrorPopup.h"
#include "FeatureMaker.h"
#include "GetTextLocalizer.h"
#include "Log.h"
#include "ModuleFlagHelpers.h"
#include "MsiError.h"
#include "MsiExecError.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "ProgramsAndFeaturesManager.h"
#include "QuietUninstall.h"
#include "RemoveUpdateCheckTask.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloader.h"

#include <winsim/strings.h>

#include <boost/thread/thread.hpp>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

struct RemovalRow {
  uint32_t bit;
  const wchar_t* text;
};

const RemovalRow kOptionalRows[] = {
    {2, L"Uninstalling Edit and related modules."},
    {4, L"Uninstalling OCR Edit module."},
    {8, L"Uninstalling OCR Search module."},
};

std::wstring InstalledMainVersion() {
  for (const std::wstring& code : {GetModuleUpgradeCodeB(1), GetModuleUpgradeCodeA(1)})
    if (IsProductInstalled(code)) return MsiProduct(code, false).GetFileVersion().ToWString();
  return std::wstring();
}

}  // namespace

UninstallProgressPresenter::UninstallProgressPresenter() : msi_([](int32_t) {}) {}

UninstallProgressPresenter::~UninstallProgressPresenter() { worker_.Join(); }

void UninstallProgressPresenter::Start() {
  if (!worker_.Start([this] { RemoveThread(); })) LOG_RECORD(Log::Level::Debug, kTag) << "Removal is already running";
}

void UninstallProgressPresenter::Stop() { worker_.Stop(std::chrono::seconds(3)); }

void UninstallProgressPresenter::CancelRun() {
  msi_.Cancel();
  cancelled_.store(true);
  Stop();
}

bool UninstallProgressPresenter::IsQuiet() { return CommandLineArgs::Instance().GetValue(L"/uninstall") == L"quiet"; }

void UninstallProgressPresenter::PrepareRemoval() {
  Options::OptionsImpl::Instance().RemovePreviousAppVersion();
  WebDownloader::Instance().SetVersion(InstalledMainVersion());
}

uint32_t UninstallProgressPresenter::GetInstalledModulesAtStart() {
  return Options::OptionsImpl::Instance().GetInstalledModulesCached();
}

uint32_t UninstallProgressPresenter::GetInstalledModules() {
  return Options::OptionsImpl::Instance().GetInstalledModules();
}

ModuleUninstallResult UninstallProgressPresenter::RemoveModuleProducts(uint32_t bit) {
  return UninstallModuleProducts(GetModuleUpgradeCodeB(bit), GetModuleUpgradeCodeA(bit));
}

void UninstallProgressPresenter::RemoveTask() { RemoveUpdateCheckTask(); }

void UninstallProgressPresenter::StopCreator() { StopCreatorService(); }

void UninstallProgressPresenter::StartShell() { ProcUtil::StartExplorerIfNotRunning(); }

void UninstallProgressPresenter::SendStatistics() {
  LOG_RECORD_F(Log::Level::Debug, kTag, "RemoveThread") << "Sending statistic ...";
  StatImpl::Instance().Send(true);
}

void UninstallProgressPresenter::RemoveRegistration() { ProgramsAndFeaturesManager::RemoveApplication(); }

void UninstallProgressPresenter::DisableMainFrameClose() {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->EnableClose(false);
}

void UninstallProgressPresenter::CloseMainFrame() {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
}

void UninstallProgressPresenter::EndQuietRun(InstallerExitCode result) {
  QuietUninstall::Finished(result);
  CloseMainFrame();
}

void UninstallProgressPresenter::EndCancelledRun(bool quiet) {
  // The page's cancel has shown its page already.
  result_.store(Cancel);
  ViewHolderImpl::Instance().SetRunResult(Cancel);
  if (quiet) EndQuietRun(Cancel);
}

void UninstallProgressPresenter::EndFailedRun(InstallerExitCode result, bool quiet) {
  result_.store(result);
  ViewHolderImpl::Instance().SetRunResult(result);
  if (quiet) {
    EndQuietRun(result);
    return;
  }
  ShowPage("interrupted.htm");
  DisableMainFrameClose();
}

void UninstallProgressPresenter::ShowErrorPopup(const std::wstring& text) { ShowCommonErrorPopup(text, true, false); }

void UninstallProgressPresenter::SetText(const std::wstring& text) {
  if (IUninstallProgressView* view = m_View.load()) view->SetInstallingText(text);
}

void UninstallProgressPresenter::SetProgress(int percent) {
  if (IUninstallProgressView* view = m_View.load()) view->SetProgress(percent);
}

void UninstallProgressPresenter::ShowPage(const std::string& page) {
  if (IUninstallProgressView* view = m_View.load()) view->ShowPage(page);
}

void UninstallProgressPresenter::RemoveModule(uint32_t bit, const wchar_t* statusText, uint32_t mask) {
  if (!(mask & bit)) return;
  SetText(__getttext_translate(statusText));
  const ModuleUninstallResult removed = RemoveModuleProducts(bit);
  LOG_RECORD_F(Log::Level::Debug, kTag, "RemoveThread")
      << L"Uninstaled " << GetModuleNameByFlag(bit) << L" v." << removed.version;
  StatImpl::Instance().AppendUninstalledModule(GetModuleNameByFlag(bit), removed.version, removed.upgradeCode,
                                               removed.productCode, L"");
}

void UninstallProgressPresenter::RemoveThread() {
  const char* fn = "RemoveThread";
  const bool quiet = IsQuiet();
  bool complete = false;
  InstallerExitCode result = Unknown;
  try {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    boost::this_thread::interruption_point();
    SetProgress(0);
    PrepareRemoval();
    const uint32_t mask = GetInstalledModulesAtStart();
    if (cancelled_.load()) return EndCancelledRun(quiet);
    int done = 0;
    for (const RemovalRow& row : kOptionalRows) {
      RemoveModule(row.bit, row.text, mask);
      SetProgress(++done * 100 / 5);
      if (cancelled_.load()) return EndCancelledRun(quiet);
    }
    // From here on a cancel no longer counts: a stop request left by the page must not end the
    // run between the last module's removal and the registration's, which would leave the
    // product registered with nothing installed.
    boost::this_thread::disable_interruption committed;
    RemoveTask();
    if (mask & 1) {
      StopCreator();
      RemoveModule(1, L"Uninstalling Main module.", mask);
    }
    SetProgress(80);
    RemoveTask();
    StartShell();
    SetText(__getttext_translate(L"Uninstall completed."));
    if (IUninstallProgressView* view = m_View.load()) view->HideCancel();
    // A run sends one document: an interactive removal's goes when the user closes the window
    // from the last page, so that it holds that page's click too.
    if (quiet) SendStatistics();
    const uint32_t left = GetInstalledModules();
    if (left != 0) {
      LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "Modules left after the removal: " << left;
      result = InstallModuleFail;
    } else {
      RemoveRegistration();
      complete = true;
      result = Success;
    }
    SetProgress(100);
  } catch (const boost::thread_interrupted&) {
    LOG_RECORD_F(Log::Level::Warning, kTag, fn) << "thread_interrupted";
    EndFailedRun(Cancel, quiet);
    return;
  } catch (const MSIInstaller::MsiExecError& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Removal failed: " << e.what();
    EndFailedRun(FatalError, quiet);
    if (!quiet) {
      StatImpl::Instance().SetInstallerError(winsim::FromUtf8(e.what()), FatalError);
      ShowErrorPopup(winsim::FromUtf8(e.what()));
    }
    return;
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Removal failed: " << e.what();
    EndFailedRun(Unknown, quiet);
    return;
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, kTag, fn) << "Removal failed: Unknown error!";
    EndFailedRun(Unknown, quiet);
    return;
  }
  result_.store(result);
  ViewHolderImpl::Instance().SetRunResult(result);
  if (quiet) {
    EndQuietRun(result);
  } else if (complete) {
    ShowPage("removing-finished.htm");
    DisableMainFrameClose();
  } else {
    ShowPage("interrupted.htm");
  }
}

}  // namespace VeldInstaller
