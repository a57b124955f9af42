// The custom setup page: modules, features and integrations, shortcuts and the language, with
// the ways to the proxy and disk usage pages.
#pragma once

#include "CustomOptionsPresenter.h"
#include "FrameView.h"
#include "IOptionsBaseView.h"

namespace VeldInstaller {

class CustomOptionsView : public FrameView<CustomOptionsPresenter>, public IOptionsBaseView {
 public:
  using FrameView::FrameView;
  ~CustomOptionsView() override;

  void OnShow() override;
  void OnFrameLoaded() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  bool OnMouseEvent(HELEMENT he, MOUSE_PARAMS* params) override;

  void SetFileSize(const std::wstring& name, double bytes) override;
  void ShowDiskSpace(const std::wstring& freeText, uint32_t unit, int32_t requiredMb) override {
    m_Presenter->ShowDiskSpace(freeText, unit, requiredMb);
  }
  void StopPage(bool) override {}
  void StopPageDone() override {}

  void InitPage();
  void ShowModules();
  bool OnTreeChanged(HELEMENT he);
  bool HasLeftPage() const { return m_PageLeft; }

 private:
  bool m_PageLeft = false;
};

}  // namespace VeldInstaller
