// "close-applications.htm": the programs that hold the product's files (the product, its
// creator, the Office programs and browsers with its add-ins), closed on "#next".
#pragma once

#include "ClosePresenter.h"
#include "FrameView.h"
#include "ICloseView.h"

#include <functional>
#include <string>
#include <vector>

namespace VeldInstaller {

class CloseView : public FrameView<ClosePresenter>, public ICloseView {
 public:
  CloseView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  ~CloseView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  bool OnMouseEvent(HELEMENT he, MOUSE_PARAMS* params) override;

  bool IsInvokeRequired() override { return HtmlFrameView::IsInvokeRequired(); }
  void Invoke(boost::function<void()> task) override { HtmlFrameView::Invoke(task); }
  void HideWaitLoader() override;

  const std::vector<int>& GetKillList() const { return killList_; }

  // The Office and browser items of the installed main products: an empty test is a product
  // that is not there. Product A (64-bit Windows only) counts its x86 add-in features too;
  // product B, passed over last, decides what shows, while the hosts of both are ended.
  using FeatureTest = std::function<bool(const std::wstring&)>;
  struct HostList {
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
    std::vector<int> kills;
  };
  static HostList ListHosts(const FeatureTest& productA, const FeatureTest& productB,
                            const std::function<bool(int)>& hostRunning);

 private:
  void DisableNextWhileAppRuns();

  std::vector<int> killList_;
};

}  // namespace VeldInstaller
