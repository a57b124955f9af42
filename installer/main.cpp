// The process entry of the installer.
#include "BuildFile.h"
#include "CommandLineArgs.h"
#include "ExtractJsonSettings.h"
#include "InstallerFolders.h"
#include "InstallerResources.h"
#include "Log.h"
#include "SettingsSources.h"

#include <winsim/entry.h>
#include <winsim/windows.h>

namespace {

// The settings read this executable's own resources and its command line.
void FillSettingsSources() {
  auto& sources = VeldInstaller::SettingsSources::Process();
  sources.resourceText = [](WORD id) {
    return VeldInstaller::LoadResourceText(GetModuleHandleW(nullptr), id, L"settings");
  };
  sources.appConfigPath = [] { return VeldInstaller::GetCommonFilesDir() + L"\\app-config.json"; };
  const wchar_t* line = GetCommandLineW();
  sources.commandLine = line ? line : L"";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  FillSettingsSources();

  const VeldInstaller::BuildFileResult build = VeldInstaller::BuildFile(instance);
  if (build.isBuildRun) {
    if (build.exitCode != 0) LOG_RECORD(Log::Level::Error, L"inst") << "Build failed, code " << build.exitCode;
    return build.exitCode;
  }

  const CommandLineArgs& args = CommandLineArgs::Instance();
  if (args.HasSwitch(L"/extract_app_config")) {
    VeldInstaller::ExtractJsonSettings();
    return 0;
  }
  return 0;
}

WINSIM_WINMAIN_ENTRY(32)
