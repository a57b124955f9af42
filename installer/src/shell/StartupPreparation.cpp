#include "StartupPreparation.h"

#include "HttpClient.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"

#include <system_error>

namespace VeldInstaller {

std::unique_ptr<StartupPreparation> StartupPreparation::ForProcess(const std::wstring& arguments, bool quietRun) {
  if (!quietRun && arguments.find_first_not_of(L" \t") != std::wstring::npos) return nullptr;
  // Both starts load their settings. Marked before the threads start: whoever needs the check
  // first, here or there, makes it once.
  InstallerSettingsImpl::MarkDocumentCheckAhead();
  return std::make_unique<StartupPreparation>(std::vector<Chain>{
      // Only the library: no service is asked before the run's own road asks it, since a run may
      // end before its update check. A failed initialisation is the main thread's own to meet.
      {[] { http::GlobalInit(); }},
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
