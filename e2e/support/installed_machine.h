// What an installation of the product leaves on a machine, and what its run told the analytics
// service, in the forms the end-to-end tests compare.
#pragma once

#include "quiet_run.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace e2e {

extern const wchar_t kInstallationFolder[];  // the installer's data: downloads, its copy, logs
extern const wchar_t kApplication[];
extern const wchar_t kDesktopShortcut[];

// Products of the machine, "name version", sorted, as "winsim products" lists them.
std::vector<std::string> InstalledProducts();
// The product code and version of the installed product of that name, as "winsim products" lists
// it; both empty when none is installed.
struct InstalledProduct {
  std::string code, version;
};
InstalledProduct FindProduct(const std::string& name);
// A feature's state in "winsim products" ("local", "absent"), "" when no product has it.
std::string FeatureState(const std::string& feature);
// Programs and Features has the product's entry, which removes it through the installer's copy.
bool HasUninstallEntry();
// The scheduled task that runs the installer's update check.
bool HasUpdateTask();
// Everything a finished installation of the main module leaves beside its products: the
// application, its shortcut, the uninstall entry, the installer's copy and configuration, the
// update task and the main package noted for later runs.
void ExpectInstalledMachine(const QuietRun& run);
// What a first installation that ended without its main module leaves of the product: a line per
// thing found (the application, the uninstall entry, the update task, the installer's copy, its
// COM class, the configuration, a downloaded package, the installation keys); empty when none.
// The run's log folder does not count.
std::vector<std::string> ProductLeftovers(const QuietRun& run);

// The run's last analytics document (the service gets them in arrays); the documents must not be
// empty.
const nlohmann::json& LastAnalyticsDocument(const nlohmann::json& documents);
// The installer mode of the last document ("install", "silent install"); "" when none came.
std::string AnalyticsMode(const nlohmann::json& documents);
// Its download and install items, "download main success, ..., install main success, ...".
std::string AnalyticsEvents(const nlohmann::json& documents);
// Its installer error's description; "" when it has none, "<none>" when no document came.
std::string AnalyticsInstallerError(const nlohmann::json& documents);
// Its clicks, "view src #ctrl" each, in order.
std::vector<std::string> AnalyticsClicks(const nlohmann::json& documents);
// The reason of its cancel event ("ui/popup-exit-setup.htm/#yes"); "" when it has none.
std::string AnalyticsCancelReason(const nlohmann::json& documents);

}  // namespace e2e
