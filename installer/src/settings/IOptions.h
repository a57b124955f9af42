// The options of the run, as far as the MSI operations read them so far.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {
namespace Options {

class IOptions {
 public:
  virtual ~IOptions() = default;
  // The modules found installed by the last probe.
  virtual uint32_t GetCachedInstalledModules() = 0;
  // Of the given installed modules, those whose remote version is newer.
  virtual uint32_t GetOutOfDateModules(uint32_t modules) = 0;
  // The "/installlogmode" letters; empty without the switch.
  virtual std::wstring GetInstallLogMode() = 0;
  virtual std::wstring GetProspectiveAppVersion() = 0;
  virtual void SetProspectiveAppVersion(const std::wstring& version) = 0;
};

}  // namespace Options
}  // namespace VeldInstaller
