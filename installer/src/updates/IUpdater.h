// The installer's self-update as the start-up, the drivers and the COM server reach it:
// GetUpdater() and its six operations.
#pragma once

#include "InstallerExitCode.h"
#include "UpdateError.h"

#include <memory>
#include <string>

namespace VeldInstaller {

class IUpdater {
 public:
  // True when the update service offers a newer installer and its download server answers.
  // With useCachedAnswer, the answer handed over in "updates-info.json" is tried first.
  // Once true, it stays true for the rest of the process.
  virtual bool IsNewVersionAvailable(bool useCachedAnswer) = 0;
  // Hands the run over to a temporary copy of the installer; throws UpdateError.
  virtual void BeginUpdateInstaller(const std::wstring& arguments) = 0;
  virtual bool EndUpdateInstaller() = 0;
  virtual void CancelUpdate() = 0;
  virtual InstallerExitCode BeginUpdateInstallerForQuietMode() = 0;
  virtual InstallerExitCode EndUpdateInstallerForQuietMode() = 0;

 protected:
  // The process's updater lives until the process ends; nobody deletes one through this interface.
  ~IUpdater() = default;
};

// The process-wide updater, made on the first call.
IUpdater& GetUpdater();
// Puts another updater in place (tests); an empty pointer brings back the process's own.
void SetUpdater(std::shared_ptr<IUpdater> updater);

// The update mutex: "<internal name> Installer Update Mutex", owned by this process once taken.
bool TryRunUpdate();
bool IsUpdateRun();
void ReleaseUpdateMutex();

// "TarnPDFDesktop14.exe" (Scheduler.h).
std::wstring GetInstallerFileName();

}  // namespace VeldInstaller
