// The common error popup: a message and its close buttons.
#pragma once

#include "BaseHtmlView.h"
#include "ICommonErrorView.h"

namespace VeldInstaller {

class CommonErrorView : public ICommonErrorView, public BaseHtmlView {
 public:
  CommonErrorView(const std::wstring& pagePath, bool placeOverOwner, bool hideMinimize,
                  const GuiFramework::ViewContext& context);

  boost::signals2::connection ConnectClose(std::function<void()> callback) override;
  void Close() override { HtmlView::Close(); }
  void SetMessage(const std::wstring& text) override;

  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  void OnShow() override;

 private:
  boost::signals2::signal<void()> m_Close;
  bool m_PlaceOverOwner;
  bool m_HideMinimize;
  std::wstring m_Path;
};

}  // namespace VeldInstaller
