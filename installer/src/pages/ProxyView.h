// "proxy.htm": a proxy server (IPv4 address and port) with optional credentials, taken from the
// system or typed, checked as they are typed and kept in the run's options.
#pragma once

#include "FrameView.h"
#include "IProxyView.h"
#include "ProxyPresenter.h"

namespace VeldInstaller {

class ProxyView : public FrameView<ProxyPresenter>, public IProxyView {
 public:
  ProxyView(const std::wstring& pagePath, const GuiFramework::ViewContext& context);
  ~ProxyView() override;

  void OnShow() override;
  void OnFrameLoaded() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  bool OnKeyEvent(HELEMENT he, KEY_PARAMS* params) override;
  void SetProxyInfo(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                    const std::wstring& password) override;
  void Validate();

 private:
  // The page's own elements: the window holds the other pages' frames too.
  cppQuery::ElementSet Select(const char* selector) const { return RootElements().Find(selector); }
  void DisableServerFields(bool disabled);
  void DisableCredentialFields(bool disabled);
  void Outline(const char* box, bool valid);
  void ClearOutline(const char* box);
  bool Checked(const char* selector);
};

// The proxy test popup over the main window; returns when it is closed.
void ShowTestingProxyPopup();

}  // namespace VeldInstaller
