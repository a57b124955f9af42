// The continue questions: stopping by "#no" is recorded as the run's cancel event.
#pragma once

#include "ConfirmView.h"

namespace VeldInstaller {

class ConfirmContinueView : public ConfirmView {
 public:
  ConfirmContinueView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
      : ConfirmView(pagePath, context, "ConfirmContinue") {}
  void OnNo() override;
};

}  // namespace VeldInstaller
