// Which programs hold the product's files: the product application from the product folder,
// and the plug-in hosts; and ending them.
#pragma once

#include <winsim/base.h>
#include <winsim/com.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

namespace VeldInstaller {

enum PluginHostApp : int {
  IExplore = 0,
  Firefox = 1,
  Chrome = 2,
  Word = 3,
  Excel = 4,
  PowerPoint = 5,
  Publisher = 6,
  Outlook = 7,
  CreatorApp = 8,
};

class RunningAppChecker {
 public:
  // True when the product executable runs from the product folder; processId gets the lowest
  // such process id.
  static bool IsTarnAppRunning(DWORD& processId);
  static bool IsAppRunning();
  // True when the product reports one of the instances of that process as hibernated; asks it
  // over COM, so the caller's thread must be in an apartment.
  static bool IsAppHibernated(DWORD processId);
  static bool IsPluginHostRunning(int kind);
  static std::list<std::wstring> GetPluginDllNames(int kind);
  static std::wstring GetLauncherExeName();
  // Ends the product, launcher and tray processes of the product folder, at most 100 passes.
  static void KillTarnApp();
  // True once the process list was walked for a known kind.
  static bool KillApp(int kind);
  // Asks the running product to rescan its plug-ins; errors are ignored.
  static void RescanPlugins();
};

// What one request to close the product gave.
enum StopAppsResult : int { StopAccepted = 0, StopCancelled = 1, StopFailed = 2, StopUnreachable = 4, StopTimedOut = 5 };

// The running product's object, reached through its dispatch side (calls of other processes go
// by name); empty when no product publishes it. The caller's thread must be in an apartment.
IDispatch* CreateWndInfoStorage();
// Appends the names of the methods that the object's type information lists. The result is
// that of the last step, so a failure can come with names; the object stays the caller's.
HRESULT GetComMethodNames(IDispatch* object, std::vector<std::wstring>& names);
// One request to the product to close, carefully (saving its documents) or by force.
StopAppsResult DoStopUserApps(bool carefully);
// Closes the product: carefully first, by force when that does not work; true when it stays
// because its user cancelled. With forceClosePrompt (2 cancel, 12 force close) nothing is forced
// without its 12; without one, whatever still runs after the careful request is forced.
bool StopUserApps(const std::function<int()>& forceClosePrompt = nullptr);
// Ends the product's launcher, tray and update-role or hibernated instances, records in the
// options that the product was running when an ordinary instance stays, and starts the view
// holder's background check again.
void CloseBackgroundInstances();

}  // namespace VeldInstaller
