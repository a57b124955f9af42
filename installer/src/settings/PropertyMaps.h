// The maps in which settings and options hand MSI properties and feature masks around.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace VeldInstaller {

// MSI property name to value.
using PropertyMap = std::map<std::wstring, std::wstring>;
// Module name ("main", "edit", "ocr", "ocr-tess") to its properties.
using ModulePropertyMap = std::map<std::wstring, PropertyMap>;
// Module name to its feature mask.
using ModuleFeatureMap = std::map<std::wstring, uint32_t>;

}  // namespace VeldInstaller
