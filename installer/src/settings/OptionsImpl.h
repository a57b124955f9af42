// The process-wide options object.
#pragma once

#include "IOptions.h"

#include <memory>

namespace VeldInstaller {
namespace Options {

class OptionsImpl : public IOptions {
 public:
  static IOptions& Instance();
  // Puts another options object in place (tests); an empty pointer brings back the default one.
  static void SetInstance(std::shared_ptr<IOptions> options);

  uint32_t GetCachedInstalledModules() override { return 0; }
  uint32_t GetOutOfDateModules(uint32_t) override { return 0; }
  std::wstring GetInstallLogMode() override;
  std::wstring GetProspectiveAppVersion() override { return prospectiveAppVersion_; }
  void SetProspectiveAppVersion(const std::wstring& version) override { prospectiveAppVersion_ = version; }

 private:
  std::wstring prospectiveAppVersion_;
};

}  // namespace Options
}  // namespace VeldInstaller
