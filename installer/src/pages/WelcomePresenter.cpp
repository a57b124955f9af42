#include "WelcomePresenter.h"

#include "GetTextLocalizer.h"
#include "InstallerExitCode.h"
#include "MainFramePopups.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/shbrowse.h>
#include <winsim/windows.h>

#include <boost/thread/locks.hpp>

namespace VeldInstaller {

namespace {
const wchar_t kProductFolder[] = L"Tarn PDF Desktop 14";
const char kAccessDenied[] = "Access is denied. Check the permissions of the folder.";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

std::wstring ProductFolderIn(const std::wstring& chosen) {
  size_t end = chosen.size();
  while (end > 0 && IsSeparator(chosen[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSeparator(chosen[start - 1])) --start;
  if (chosen.compare(start, end - start, kProductFolder) == 0 && end > start) return chosen;
  if (!chosen.empty() && IsSeparator(chosen.back())) return chosen + kProductFolder;
  return chosen + L"\\" + kProductFolder;
}

int CALLBACK BrowseForFolderCallback(HWND window, UINT message, LPARAM item, LPARAM) {
  if (message != BFFM_SELCHANGED) return 0;
  wchar_t path[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(item), path) || path[1] != L':') return 0;
  const wchar_t drive[] = {path[0], L':', 0};
  const UINT type = GetDriveTypeW(drive);
  if (type == DRIVE_REMOVABLE || type == DRIVE_CDROM) SendMessageW(window, BFFM_ENABLEOK, 0, 0);
  return 0;
}

std::wstring BrowseForFolder() {
  wchar_t display[MAX_PATH] = {};
  BROWSEINFOW info{};
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) info.hwndOwner = frame->GetHwnd();
  info.pidlRoot = nullptr;
  info.pszDisplayName = display;
  info.lpszTitle = nullptr;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = BrowseForFolderCallback;
  info.lParam = 0;
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  if (!item) return std::wstring();
  wchar_t path[MAX_PATH] = {};
  const BOOL converted = SHGetPathFromIDListW(item, path);
  ILFree(item);
  return converted ? std::wstring(path) : std::wstring();
}

void WelcomePresenter::SetView(IWelcomeView* view) {
  SetPageView(view);
  if (view) view->SetInstallPath(Options::OptionsImpl::Instance().GetInstallFolder());
}

void WelcomePresenter::OnNext() {
  if (Options::OptionsImpl::Instance().GetExtraMode() == Options::Update)
    ViewHolderImpl::Instance().StartBackgroundCheck();
  ViewHolderImpl::Instance().GoInstall("welcome.htm");
}

void WelcomePresenter::BrowseInstallFolder() {
  boost::unique_lock<boost::mutex> lock(m_BrowseLock, boost::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::wstring chosen = BrowseForFolder();
  if (chosen.empty()) return;
  const std::wstring folder = ProductFolderIn(chosen);
  if (!PathFileExistsW(folder.c_str())) {
    // The folder is made and removed again only to learn that it can be made.
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      StatImpl::Instance().SetInstallerError(winsim::FromUtf8(kAccessDenied),
                                             static_cast<int32_t>(InstallerExitCode::FatalError));
      ShowCommonErrorPopupBase(__getttext_translate(kAccessDenied), true);
      return;
    }
    RemoveDirectoryW(folder.c_str());
  }
  if (IWelcomeView* view = GetPageView()) view->SetInstallPath(folder);
  Options::OptionsImpl::Instance().SetInstallFolder(folder);
}

}  // namespace VeldInstaller
