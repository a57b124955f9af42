// What the settings take from neighbouring layers: the "settings" resources of the running
// module and the "app-config.json" of an earlier run. The resources layer and the configuration
// file install the process's own readers at start-up; tests pass their own.
#pragma once

#include <winsim/base.h>

#include <functional>
#include <string>

namespace VeldInstaller {

constexpr WORD kSettingsDocumentResourceId = 10005;
constexpr WORD kValidatorResourceId = 10007;
constexpr WORD kFeatureMapResourceId = 10008;

struct SettingsSources {
  // The bytes of resource type "settings" with this id; empty when it is missing or empty.
  std::function<std::string(WORD id)> resourceText;
  // Full path of "app-config.json"; empty when not known.
  std::function<std::wstring()> appConfigPath;
  // The command line of the run.
  std::wstring commandLine;

  // The process's own; until its layers fill it, every resource reads as missing.
  static SettingsSources& Process();
};

}  // namespace VeldInstaller
