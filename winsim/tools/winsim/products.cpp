// winsim products: the installed Windows Installer products, their versions and features.
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/msi.h"
#include "winsim/strings.h"

#include <cstdio>

namespace {

std::wstring Info(const wchar_t* product, const wchar_t* property) {
  DWORD size = 0;
  if (MsiGetProductInfoW(product, property, nullptr, &size) != ERROR_SUCCESS) return L"";
  std::wstring value(size + 1, L'\0');
  ++size;
  if (MsiGetProductInfoW(product, property, value.data(), &size) != ERROR_SUCCESS) return L"";
  value.resize(size);
  return value;
}

const char* StateName(INSTALLSTATE s) {
  switch (s) {
    case INSTALLSTATE_LOCAL: return "local";
    case INSTALLSTATE_ABSENT: return "absent";
    case INSTALLSTATE_SOURCE: return "source";
    case INSTALLSTATE_ADVERTISED: return "advertised";
    default: return "unknown";
  }
}

}  // namespace

int ProductsCommand(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: winsim products\n");
    return 2;
  }
  winsim::EnsureMachine();
  wchar_t code[MAX_GUID_CHARS + 1];
  for (DWORD i = 0; MsiEnumProductsW(i, code) == ERROR_SUCCESS; ++i) {
    std::printf("%s  %s  %s\n", winsim::ToUtf8(code).c_str(), winsim::ToUtf8(Info(code, INSTALLPROPERTY_VERSIONSTRING)).c_str(),
                winsim::ToUtf8(Info(code, INSTALLPROPERTY_PRODUCTNAME)).c_str());
    wchar_t feature[MAX_FEATURE_CHARS + 1], parent[MAX_FEATURE_CHARS + 1];
    for (DWORD f = 0; MsiEnumFeaturesW(code, f, feature, parent) == ERROR_SUCCESS; ++f)
      std::printf("    %s: %s\n", winsim::ToUtf8(feature).c_str(), StateName(MsiQueryFeatureStateW(code, feature)));
  }
  return 0;
}
