// The template of every page in the main window: it owns the page's presenter, logs and counts
// every click of the page before the page's own handler sees it, and logs each showing.
#pragma once

#include "ClickRecord.h"
#include "HtmlFrameView.h"
#include "Log.h"
#include "PresenterShortName.h"
#include "cppQuery.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace VeldInstaller {

template <class P>
class FrameView : public GuiFramework::HtmlFrameView {
 public:
  FrameView(const std::wstring& pagePath, GuiFramework::ViewContext context)
      : HtmlFrameView(pagePath, context), m_Presenter(new P()) {}
  ~FrameView() override { m_Presenter.reset(); }

  void OnShow() override {
    try {
      LOG_RECORD_F(Log::Level::Debug, L"inst", "OnShow") << "show frame view " << cppQuery::WideToUtf8(GetPath());
    } catch (...) {
    }
  }

  std::wstring GetName() override { return cppQuery::Utf8ToWide(ShortName().data(), ShortName().size()); }

  bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS& params) override {
    const UINT code = params.cmd;
    if (code == BUTTON_CLICK || code == BUTTON_PRESS || code == HYPERLINK_CLICK) {
      const std::string src = cppQuery::WideToUtf8(GetPath());
      const ClickRecord click = ClickRecord::Of(params.heTarget, code, ShortName(), src);
      if (click.report) {
        try {
          LOG_RECORD_F(Log::Level::Debug, L"inst", "handle_event") << click.logText;
        } catch (...) {
        }
        click.Send(ShortName(), src);
      }
    }
    return OnEvent(he, &params);
  }

  boost::shared_ptr<P> GetPresenter() const { return m_Presenter; }

 protected:
  static const std::string& ShortName() {
    static const std::string name = PresenterShortName<P>();
    return name;
  }

  boost::shared_ptr<P> m_Presenter;
};

}  // namespace VeldInstaller
