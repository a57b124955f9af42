#include "InstallView.h"

#include "Downloader.h"
#include "IOptions.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

namespace VeldInstaller {

InstallView::InstallView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : FrameView<InstallPresenter>(pagePath, context) {
  m_Presenter->SetView(this);
}

InstallView::~InstallView() {
  // The engine's threads must not reach a view that is going.
  m_Presenter->SetView(nullptr);
  m_Presenter->StopAll();
}

void InstallView::DownloadInstall() {
  if (IsInvokeRequired()) {
    Invoke([this] { DownloadInstall(); });
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "DownloadInstall";
  m_Presenter->DownloadInstall();
}

void InstallView::StartModifyFeatures() {
  if (IsInvokeRequired()) {
    Invoke([this] { StartModifyFeatures(); });
    return;
  }
  m_Presenter->StartModifyFeatures(L"main");
}

void InstallView::OnFrameLoaded() { m_Presenter->PrepareModuleDownloaders(); }

void InstallView::SetCurrentModeLabel(const Action& action) {
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->SetCurrentModeLabel(action);
}

void InstallView::Stop() { m_Presenter->StopAll(); }

void InstallView::ShowBalloon(Balloon_t kind) {
  if (IsInvokeRequired()) {
    Invoke([this, kind] { ShowBalloon(kind); });
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "ShowBalloon type:" << BalloonTypeName(kind);
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->ShowBalloon(kind);
}

void InstallView::PauseActive(bool pause) {
  // The transfers take the pause on their own threads; the downloaders only flag it.
  for (auto& entry : m_Presenter->GetDownloaders())
    if (entry.second) entry.second->Pause(pause);
  m_Presenter->PauseActive(pause);
}

void InstallView::Close() {
  if (IsInvokeRequired()) {
    Invoke([this] { Close(); });
    return;
  }
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
}

void InstallView::OnRety() {
  if (IsInvokeRequired()) {
    Invoke([this] { OnRety(); });
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "Retry ...";
  Options::OptionsImpl::Instance().ClearModuleErrors();
  m_Presenter->ClearRequestedModules();
  m_Presenter->StopAll();
  LOG_RECORD(Log::Level::Debug, L"inst") << "RetryDownloadInstall";
  m_Presenter->RetryDownloadInstall();
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) {
    frame->CloseBalloon();
    frame->ShowBalloon(Balloon_t::Progress);
  }
}

}  // namespace VeldInstaller
