// One progress record of an installation run, as the install page and the tray balloon show it.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

struct Action {
  enum ActionID_t : uint32_t {
    DownloadingMain = 1,
    DownloadingEdit = 2,
    DownloadingOcr = 3,
    InstallingMain = 4,
    InstallingEdit = 5,
    InstallingOcr = 6,
    MainInstalled = 7,
    EditInstalled = 8,
    OcrInstalled = 9,
    DownloadingOcrTess = 10,
    InstallingOcrTess = 11,
    OcrTessInstalled = 12,
    PreparingInstallation = 13,
    UninstallingPrevious = 14,
  };

  ActionID_t id = DownloadingMain;
  unsigned downloadPercent = 0;  // 0 to 100
  unsigned installPercent = 0;   // 0 to 100
  uint64_t done = 0;             // bytes of the running transfer
  uint64_t total = 0;
  std::wstring moduleName;
};

}  // namespace VeldInstaller
