#include "DesktopIntegration.h"

#include "FeatureMaker.h"
#include "ProgramsAndFeaturesManager.h"

namespace VeldInstaller {

void DesktopIntegration::AddApplication(bool) { ProgramsAndFeaturesManager::AddApplication(); }

void DesktopIntegration::CreateDesktopShortcut() { ::CreateDesktopShortcut(); }

void DesktopIntegration::CreateQuickLaunchShortcut() { ::CreateQuickLaunchShortcut(); }

void DesktopIntegration::ExecDefaultSettings() { ::ExecDefaultSettings(); }

}  // namespace VeldInstaller
