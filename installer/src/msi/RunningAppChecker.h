// Which programs hold the product's files: the product application from the product folder,
// and the plug-in hosts; and ending them.
#pragma once

#include <winsim/base.h>

#include <list>
#include <string>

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
  static bool IsPluginHostRunning(int kind);
  static std::list<std::wstring> GetPluginDllNames(int kind);
  static std::wstring GetLauncherExeName();
  // Ends the product, launcher and tray processes of the product folder, at most 100 passes.
  static void KillTarnApp();
  // True once the process list was walked for a known kind.
  static bool KillApp(int kind);
};

}  // namespace VeldInstaller
