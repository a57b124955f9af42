#include "UninstallCompletedPresenter.h"

#include "IInstallerSettings.h"
#include "Registry.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"

#include <winsim/windows.h>

#include <cwchar>
#include <set>

namespace VeldInstaller {

bool UninstallCompletedPresenter::ShouldOpenUninstallPage(const std::vector<std::wstring>& settingNames) {
  std::set<long> numbers;
  for (const std::wstring& name : settingNames) {
    const size_t hash = name.find(L'#');
    if (hash == std::wstring::npos) continue;
    numbers.insert(std::wcstol(name.c_str() + hash + 1, nullptr, 10));
  }
  return numbers.empty() || (numbers.size() == 1 && *numbers.begin() == 1);
}

void UninstallCompletedPresenter::OpenUninstallPage() {
  const RegistryWrapper::View view =
      ProcUtil::Is64BitWindows() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
  std::vector<std::wstring> names;
  if (auto values = RegistryWrapper::EnumerateSubvaluesEx(HKEY_LOCAL_MACHINE, GetProductRegistryKey() + L"\\Settings", view))
    names = *values;
  if (ShouldOpenUninstallPage(names)) NavigateTo(LinkKind::Uninstall);
}

}  // namespace VeldInstaller
