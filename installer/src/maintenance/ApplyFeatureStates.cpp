/*
 * Turns the selected feature bits into named Windows Installer features and sets each one local or
 * absent on the installed main product. ApplyFeatureStates reads the selection once and, for each
 * of the two upgrade codes that is installed, builds that product's plan and hands it to Apply.
 * The two Build functions work from the tables and change nothing; the product is touched in
 * Apply.
 */
#include "ApplyFeatureStates.h"

#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "ModuleFlagHelpers.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"

#include <winsim/msi.h>

#include <boost/thread/thread.hpp>

namespace VeldInstaller {

namespace {

struct FeatureRow {
  const wchar_t* name;
  uint32_t bit;
  uint32_t needs = 0;  // bits of the create module's availability the installation also asks for
};

// Rows may share a bit, and one bit then switches them together: 0x20 sets both viewer_ie_feature
// and ie_feature.
const FeatureRow kProductB[] = {
    {L"convert_feature", 0x400000},  {L"create_feature", 0x800000},
    {L"browsers_feature", 0x1000000}, {L"plugin_feature", 0x2000000},
    {L"msoffice_feature", 0x4000000}, {L"viewer_ie_feature", 0x20},
    {L"viewer_firefox_feature", 0x40}, {L"viewer_preview_handler_feature", 0x80},
    {L"context_menu_feature", 0x4000}, {L"viewer_thumbnail_handler_feature", 0x8000},
    {L"word_feature", 0x1},           {L"excel_feature", 0x2},
    {L"powerpoint_feature", 0x4},     {L"publisher_feature", 0x8},
    {L"outlook_feature", 0x10},       {L"ie_feature", 0x20},
    {L"firefox_feature", 0x40},
};

const FeatureRow kProductA[] = {
    {L"convert_feature", 0x400000},
    {L"create_feature", 0x800000},
    {L"browsers_feature", 0x1000000},
    {L"plugin_feature", 0x2000000},
    {L"msoffice_feature", 0x4000000},
    {L"browsers_feature_x86", 0x1000000},
    {L"msoffice_feature_x86", 0x4000000},
    {L"viewer_ie_feature_x86", 0x20},
    {L"viewer_firefox_feature", 0x2000},
    {L"viewer_firefox_feature_x86", 0x40},
    {L"viewer_preview_handler_feature", 0x80},
    {L"viewer_preview_handler_feature_x86", 0x80, 0x10},
    {L"context_menu_feature", 0x4000},
    {L"viewer_thumbnail_handler_feature", 0x8000},
    {L"firefox_feature", 0x40},
    {L"ie_feature_x86", 0x20},
};

// The Office add-ins of the 64-bit product: one name per application, by its bitness.
struct OfficeRow {
  const wchar_t* name;
  uint32_t bit;
  uint32_t available;
};

const OfficeRow kOffice[] = {
    {L"word_feature", 0x1, 0x100},       {L"excel_feature", 0x2, 0x200},   {L"powerpoint_feature", 0x4, 0x400},
    {L"publisher_feature", 0x8, 0x800}, {L"outlook_feature", 0x10, 0x1000},
};

void Apply(const std::wstring& upgradeCode, const FeatureStatePlan& plan) {
  MsiProduct product(upgradeCode, true);
  // The UI level holds for the whole process, so it is set before the first feature is configured,
  // to keep dialogs away.
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  // Windows Installer's answer for one feature does not stop the others.
  for (const auto& feature : plan) product.ConfigureFeature(feature.first, feature.second);
  InstallerSettingsImpl::Instance().SaveDrivesSettings(L"main");
}

}  // namespace

FeatureStatePlan BuildFeatureStatesB(uint32_t features) {
  FeatureStatePlan plan;
  for (const FeatureRow& row : kProductB) plan.emplace_back(row.name, (features & row.bit) != 0);
  return plan;
}

// A row whose needs is 0 passes the availability test for every mask. With features 0x80 and
// available 0, viewer_preview_handler_feature is local and its _x86 twin, which needs 0x10, is
// absent.
FeatureStatePlan BuildFeatureStatesA(uint32_t features, uint32_t available) {
  FeatureStatePlan plan;
  // A feature goes local only where the installation would add it.
  for (const FeatureRow& row : kProductA)
    plan.emplace_back(row.name, (features & row.bit) != 0 && (available & row.needs) == row.needs);
  for (const OfficeRow& row : kOffice) {
    std::wstring name = row.name;
    // One name per application enters the plan. With available 0x100 that is word_feature but
    // excel_feature_x86; the name of the other bitness is not configured at all.
    if (!(available & row.available)) name += L"_x86";
    plan.emplace_back(name, (features & row.bit) != 0);
  }
  return plan;
}

void ApplyFeatureStates() {
  try {
    boost::this_thread::interruption_point();
  } catch (const boost::thread_interrupted&) {
    // The interruption request is used up here and the caller sees a normal return, so
    // ModifyThread tests its own cancel flag after this call.
    return;
  }
  auto& options = Options::OptionsImpl::Instance();
  const uint32_t features = options.GetMainModuleFeatures();
  const std::wstring codeB = GetModuleUpgradeCodeB(1);
  const std::wstring codeA = GetModuleUpgradeCodeA(1);
  if (IsProductInstalled(codeB)) {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Feature states of " << codeB;
    Apply(codeB, BuildFeatureStatesB(features));
  }
  if (IsProductInstalled(codeA)) {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Feature states of " << codeA;
    Apply(codeA, BuildFeatureStatesA(features, options.GetAvailableFeaturesOfCreateModule()));
  }
}

}  // namespace VeldInstaller
