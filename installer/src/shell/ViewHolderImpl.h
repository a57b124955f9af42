// The composition root of the interactive installer: the UI context, the tray icon, the main
// window and every page view, and the switch between pages by their file names.
#pragma once

#include "HtmlFrameView.h"
#include "HtmlViewHolder.h"
#include "IMainFarme.h"
#include "IStorage.h"
#include "TrayView.h"
#include "ViewContext.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CommandLineArgs;

namespace VeldInstaller {

class AutoUpdater;
class MainFrame;
class InstallView;

class ViewHolderImpl : public GuiFramework::HtmlViewHolder {
 public:
  static ViewHolderImpl& Instance();
  // Destroys the holder once Init has completed; later Instance calls throw.
  static void Release();
  // The holder when one has been made, without making one (the crash offer asks).
  static ViewHolderImpl* Existing();

  // The module instance, and the process's UI preparation once (DPI, kit options, scans).
  void HInstance(HINSTANCE instance) override;
  HINSTANCE HInstance() { return GetHInstance(); }

  void Init() override;
  ~ViewHolderImpl() override;
  // The view context without a main window (also the start-up error box).
  void InitContext();
  void InitContext(HINSTANCE instance);
  std::shared_ptr<GuiFramework::IStorage> GetStorage(HINSTANCE instance);
  GuiFramework::ViewContext GetContext() const;
  bool IsInitialized() const { return initialized_.load(); }
  // The view context has been made: popups can be shown, with or without a main window.
  bool IsContextReady() const { return contextReady_.load(); }
  // Workers may reach the holder until it is released.
  bool IsAlive() const { return !released_.load(); }

  std::shared_ptr<IMainFarme> GetMainFrame() const;
  std::shared_ptr<MainFrame> GetMainFrameView() const;
  // Puts another main window in place (the install flow's tests).
  void SetMainFrame(std::shared_ptr<IMainFarme> frame);
  void CreateMainFrame();

  void CreateView(const std::string& page);
  // Drops the main window and every page view, and the pages shown, as a holder new to the
  // process has none: for tests, each on a machine and with windows of its own.
  void ForgetWindowAndPages();
  // Makes the view context anew at the next InitContext (a test's own).
  void ForgetContext();
  void ShowView(const std::string& page, bool checkRunning);
  std::string GetCurrentPage() const;
  std::string GetPreviousPage() const;
  static std::wstring GetPageRole(const std::string& page);
  bool IsInterruptedPage(const std::string& page);
  std::shared_ptr<GuiFramework::HtmlFrameView> FindView(const std::string& page) const;

  void SetLanguage(uint8_t index);
  // The user-interface language ("en", "de", ...).
  std::wstring GetLanguage() const;

  std::shared_ptr<GuiFramework::TrayView> GetTrayView() const { return std::atomic_load(&trayView_); }
  void HideTrayIcon();
  void ShowTrayIcon();
  void SetTrayTooltip(const std::wstring& text);
  void DisableMainFrameClose();
  bool ShouldInitStatistics() const;

  // First page and start-up checks.
  bool DefaultShow();
  void StartBackgroundCheck();
  // Waits for the running check and tells whether it found applications.
  bool WaitForBackgroundCheck();
  bool AreApplicationsRunning() const { return appsRunning_.load(); }

  // The install and update roads, on the GUI thread.
  void GoInstall(const std::string& fromPage);
  void DoInstall(bool checkRunning);
  bool InstallModule(const std::wstring& name);
  // True (and the run failed with ModuleNotFound) when a request names no module of the product.
  bool RefuseUnknownModules(const std::wstring& request, bool known);
  void InstallModules(const std::string& list);
  // A request for modules that started nothing (a feature the product already has) leaves no
  // page, tray icon or balloon: its hidden window goes, and the run with it.
  void CloseIfNothingShown();
  void Update(int mode);
  // The automatic update of the out-of-date modules, one per process.
  void AutoUpdate(int mode);
  std::shared_ptr<AutoUpdater> GetAutoUpdater() const { return std::atomic_load(&m_AutoUpdater); }
  // The close-applications page and the balloon's retry: the automatic update goes on.
  void MoveToTray(bool checkApplications);
  void ShowSilentPopup();
  void RestoreMainFrame();
  std::shared_ptr<InstallView> GetInstallView() const { return std::atomic_load(&m_InstallView); }

  // The self-update chain's roads of the first page: the temporary copy ("/update=start")
  // continues the update, the new installer of an installer update adds the task again.
  // True when one of them ran and the window is to close.
  bool ContinueSelfUpdate();
  // The temporary copy's download, check and start of the new installer, without a page.
  void UpdateInstallerWithoutUI();
  // The temporary copy of a self-update that goes on without the page of the download.
  static bool IsQuietSelfUpdateCopy(const CommandLineArgs& args);
  // One of ContinueSelfUpdate's roads: the quiet copy, or the new installer of an installer update.
  static bool IsWindowlessSelfUpdate(const CommandLineArgs& args);
  // What the run ends with when its message loop ends normally (an InstallerExitCode).
  int RunResult() const { return runResult_.load(); }
  void SetRunResult(int result) { runResult_.store(result); }

  // The run updates the installed product or adds modules to it (not a first installation).
  bool IsUpdateRun() const { return updateRun_.load(); }
  void SetUpdateRun(bool updateRun) { updateRun_.store(updateRun); }
  bool IsFreshInstallation() const { return freshInstallation_.load(); }
  // The run showed the first page of a first installation: what it leaves without the main
  // module installed goes when it ends.
  bool IsFirstInstallation() const { return firstInstallation_.load(); }

 private:
  ViewHolderImpl() = default;
  void Prepare();
  void GoInstallOfferStep();

  std::shared_ptr<GuiFramework::TrayView> trayView_;
  std::map<std::string, std::shared_ptr<GuiFramework::HtmlFrameView>> pages_;
  std::shared_ptr<GuiFramework::IStorage> storage_;
  std::shared_ptr<MainFrame> m_MainFrame;
  // Set only by the install flow's tests, in place of a window.
  std::shared_ptr<IMainFarme> frameOverride_;
  GuiFramework::ViewContext context_;
  std::shared_ptr<InstallView> m_InstallView;
  bool embedding_ = false;
  // Held for a whole ShowView; the page map and the pages below have a lock of their own, so that
  // the pages' handlers can read them while a page is being shown.
  std::recursive_mutex showLock_;
  // Counts ShowView calls (changed under both locks): a worker's call shows its page only if it is
  // still the last one when its turn on the window's thread comes.
  uint64_t showGeneration_ = 0;
  mutable std::mutex pageLock_;
  std::string currentPage_;
  std::string previousPage_;
  std::atomic<bool> updateRun_{false};
  std::atomic<bool> freshInstallation_{true};
  std::atomic<bool> firstInstallation_{false};
  bool diverted_ = false;
  std::atomic<bool> contextReady_{false};
  std::atomic<bool> appsRunning_{false};
  boost::thread backgroundCheck_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> runResult_{0};
  std::mutex checkLock_;
  std::shared_ptr<AutoUpdater> m_AutoUpdater;
};

// The running installer's own signature, checked once per process; a bad one is reported and
// ends on "interrupted.htm".
bool IsSignatureValid();
// The end of the run: waits for the installer's own signature check, if one was started.
void WaitForSignatureCheck();
// Programs that hold the product's files: the product, its creator, or a host with its add-in.
bool HasBlockingApplications();

}  // namespace VeldInstaller
