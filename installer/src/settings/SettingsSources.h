// What the settings take from neighbouring layers: the "settings" resources of the running
// module and the "app-config.json" of an earlier run. The resources layer and the configuration
// file install the process's own readers at start-up; tests pass their own.
#pragma once

#include "DownloadArguments.h"
#include "InstallerResources.h"

#include <winsim/base.h>

#include <functional>
#include <string>

namespace VeldInstaller {

// The validator and feature-map ids are those of the resources layer.
constexpr WORD kSettingsDocumentResourceId = kSettingsResourceId;

struct SettingsSources {
  // The bytes of resource type "settings" with this id; empty when it is missing or empty.
  std::function<std::string(WORD id)> resourceText;
  // Full path of "app-config.json"; empty when not known.
  std::function<std::wstring()> appConfigPath;
  // The command line of the run.
  std::wstring commandLine;
  // The download parameters of the first installation; empty: those of the download store.
  std::function<DownloadArguments()> originDownloadParams;

  // The process's own: its resources, the common files folder and its command line.
  static SettingsSources& Process();
};

}  // namespace VeldInstaller
