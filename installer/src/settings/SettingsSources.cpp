#include "SettingsSources.h"

#include <winsim/windows.h>

namespace VeldInstaller {

SettingsSources& SettingsSources::Process() {
  static SettingsSources sources{
      [](WORD) { return std::string(); },
      [] { return std::wstring(); },
      GetCommandLineW() ? GetCommandLineW() : L"",
  };
  return sources;
}

}  // namespace VeldInstaller
