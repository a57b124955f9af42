// The composition root of the user interface, as far as the process entry, the COM module and
// the COM server reach it. The pages and the main window come with the interactive shell; until
// then the holder keeps its life cycle (instance handle, context, init, release) and the roads
// it is asked to take are logged.
#pragma once

#include "IMainFarme.h"

#include <winsim/base.h>

#include <atomic>
#include <memory>
#include <string>

namespace VeldInstaller {

class ViewHolderImpl {
 public:
  static ViewHolderImpl& Instance();

  void HInstance(HINSTANCE instance) { instance_ = instance; }
  HINSTANCE HInstance() const { return instance_; }
  // The view context without a main window (the start-up error box).
  void InitContext();
  // Builds the context, shows the first page; the COM class is published after it returns.
  void Init();
  // Destroys the views once Init has completed; a second call does nothing.
  void Release();
  bool IsInitialized() const { return initialized_.load(); }

  std::shared_ptr<IMainFarme> GetMainFrame() const;
  // Sets the main window (the interactive shell, tests).
  void SetMainFrame(std::shared_ptr<IMainFarme> frame);

  // The requests of the installed application, on the GUI thread.
  void Update(int mode);
  void InstallModule(const std::wstring& name);
  void InstallModules(const std::string& list);

  // The run updates the installed product or adds modules to it (not a first installation).
  bool IsUpdateRun() const { return updateRun_.load(); }
  void SetUpdateRun(bool updateRun) { updateRun_.store(updateRun); }
  // The user-interface language ("en", "de", ...).
  std::wstring GetLanguage() const;

 private:
  HINSTANCE instance_ = nullptr;
  std::atomic<bool> contextReady_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> updateRun_{false};
  std::shared_ptr<IMainFarme> mainFrame_;
};

}  // namespace VeldInstaller
