// The custom setup page's presenter: the option tree, the disk estimate and the page's exits.
#pragma once

#include "IOptionsBaseView.h"
#include "OptionsBaseViewPresenter.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

// Megabytes the modules of the mask need on the disk.
int32_t RequiredSpaceOfModules(uint32_t modules);

class CustomOptionsPresenter : public WindowPresenter<IOptionsBaseView>, public OptionsBaseViewPresenter {
 public:
  ~CustomOptionsPresenter() override = default;
  void ShowDiskSpace(const std::wstring& freeText, uint32_t unit, int32_t requiredMb) override {
    OptionsBaseViewPresenter::ShowDiskSpace(freeText, unit, requiredMb);
  }
  void OnNext();
  void OnBack();
  void UpdateDiskSpace();
};

}  // namespace VeldInstaller
