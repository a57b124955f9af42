#include "StartupPreparation.h"

#include "GeoIpDetector.h"
#include "HttpClient.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"

#include <system_error>

namespace VeldInstaller {

std::unique_ptr<StartupPreparation> StartupPreparation::ForProcess(const std::wstring& arguments) {
  if (arguments.find_first_not_of(L" \t") != std::wstring::npos) return nullptr;
  // Such a start asks the geo-IP service in every case, for the update check before its window or
  // else for its statistics, and loads its settings. Marked before the threads start: whoever
  // needs the work first, here or there, makes it once.
  GeoIpDetector::MarkLookupAhead();
  InstallerSettingsImpl::MarkDocumentCheckAhead();
  return std::make_unique<StartupPreparation>(std::vector<Chain>{
      // A failed initialisation is the main thread's own to meet, in its place; so is the lookup.
      {[] { http::GlobalInit(); }, [] { GeoIpDetector::LookUpAhead(); }},
      {[] { GetInstallerVersion(); }, [] { InstallerSettingsImpl::CheckDocumentAhead(); }},
  });
}

StartupPreparation::StartupPreparation(std::vector<Chain> chains) {
  for (auto& chain : chains) {
    try {
      threads_.emplace_back([chain = std::move(chain)] {
        try {
          for (const auto& task : chain) task();
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
    }
  }
}

StartupPreparation::~StartupPreparation() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace VeldInstaller
