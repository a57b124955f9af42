// "/extract_app_config": the settings document that this installer carries, written beside it as
// indented "app-config.json" and opened with the program the shell associates with it.
#pragma once

namespace VeldInstaller {

// Never reports failure: what goes wrong is logged.
void ExtractJsonSettings();

}  // namespace VeldInstaller
