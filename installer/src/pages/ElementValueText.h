// The value of a page's input as text, for the pages that read what the user typed.
#pragma once

#include "cppQuery.h"

#include <string>

namespace VeldInstaller {

// The first element's value as text; empty for an empty set or a value without text.
std::wstring ElementValueText(const cppQuery::ElementSet& set);

}  // namespace VeldInstaller
