// The machine's locales, as machine.json declares them.
#include "winsim/winnls.h"

#include "winsim/machine.h"

namespace {
DWORD Fact(const char* pointer) {
  const nlohmann::json value = winsim::MachineFact(pointer, 1033);
  return value.is_number_unsigned() || value.is_number_integer() ? value.get<DWORD>() : 1033;
}
}  // namespace

LCID GetUserDefaultLCID() { return Fact("/locale/user"); }
LCID GetSystemDefaultLCID() { return Fact("/locale/system"); }
LANGID GetUserDefaultUILanguage() { return static_cast<LANGID>(Fact("/locale/ui") & 0xFFFF); }
LANGID GetSystemDefaultUILanguage() { return static_cast<LANGID>(Fact("/locale/system") & 0xFFFF); }
