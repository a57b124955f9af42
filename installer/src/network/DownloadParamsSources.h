// What the download-parameter store takes from neighbouring layers.
#pragma once

#include "DownloadArguments.h"

#include <functional>
#include <string>

namespace VeldInstaller {

// What the store takes from neighbouring layers; the process's own come from
// DownloadParamsSources::Process, tests pass their own.
struct DownloadParamsSources {
  // The DOWNLOAD resource of the running installer, parsed.
  std::function<DownloadArguments()> resourceParams;
  std::function<std::wstring()> configId;
  std::function<std::wstring()> installationId;
  // Two-letter country of the machine's location; empty when unknown.
  std::function<std::wstring()> countryIso2;
  // Folder of the running installer file; empty when unknown.
  std::function<std::wstring()> moduleDir;

  static DownloadParamsSources Process();
};

}  // namespace VeldInstaller
