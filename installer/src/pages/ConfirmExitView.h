// The exit question: leaving by "#yes" is recorded as the run's cancel event.
#pragma once

#include "ConfirmView.h"

namespace VeldInstaller {

class ConfirmExitView : public ConfirmView {
 public:
  ConfirmExitView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
      : ConfirmView(pagePath, context, "ConfirmExit") {}
  void OnYes() override;
};

}  // namespace VeldInstaller
