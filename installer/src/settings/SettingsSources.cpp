/*
 * Builds the process's own SettingsSources on first use; the resource and path readers run at each
 * call, while the command line is copied once.
 */
#include "SettingsSources.h"

#include "InstallerFolders.h"

#include <winsim/windows.h>

namespace VeldInstaller {

SettingsSources& SettingsSources::Process() {
  static SettingsSources sources{
      [](WORD id) { return LoadResourceText(GetModuleHandleW(nullptr), id, L"settings"); },
      [] { return GetCommonFilesDir() + L"\\app-config.json"; },
      GetCommandLineW() ? GetCommandLineW() : L"",
      {},
  };
  return sources;
}

}  // namespace VeldInstaller
