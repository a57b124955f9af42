// The Windows Installer features of the installed main module brought in line with the run's
// feature selection, set on the installed product itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VeldInstaller {

// One feature and whether it is to be installed locally (else absent), in the order applied.
using FeatureStatePlan = std::vector<std::pair<std::wstring, bool>>;

// The plan for the 32-bit product (upgrade code B), which has no "_x86" features.
FeatureStatePlan BuildFeatureStatesB(uint32_t features);
// The plan for the 64-bit product (upgrade code A); `available` tells which Office
// applications are 64-bit (0x100 Word ... 0x1000 Outlook).
FeatureStatePlan BuildFeatureStatesA(uint32_t features, uint32_t available);

// Applies the selection to each installed main product. An interruption before it begins
// changes nothing and ends it quietly.
void ApplyFeatureStates();

}  // namespace VeldInstaller
