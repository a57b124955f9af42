#include "DetailErrorView.h"

#include "GetTextLocalizer.h"
#include "IMainFarme.h"
#include "InstallableModules.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

namespace VeldInstaller {

namespace {

std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'<') out += L"&lt;";
    else if (c == L'>') out += L"&gt;";
    else if (c == L'&') out += L"&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

DetailErrorView::DetailErrorView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

DetailErrorView::~DetailErrorView() { m_Presenter->SetPageView(nullptr); }

void DetailErrorView::OnShow() {
  try {
    FrameView::OnShow();
    Select(".errors-list > li").Hide();
    Options::IOptions& options = Options::OptionsImpl::Instance();
    bool anyError = false;
    for (const auto& [bit, module] : InstallableModules) {
      const std::wstring text = options.GetModuleError(module.name);
      if (text.empty()) continue;
      cppQuery::ElementSet item = Select(("#" + winsim::ToUtf8(module.name)).c_str());
      if (item.Empty()) continue;
      item.SetValue(text);
      item.Parent().Show();
      anyError = true;
    }
    if (!anyError) {
      Select(".errors-list")
          .AppendHtml(L"<li><span class=\"error-text\">" + Escape(__getttext_translate("Errors not found")) +
                      L"</span></li>");
    }
    if (options.GetExtraMode() == Options::ExtraMode_t::ErrorDetails) Select("#next").Show();
  } catch (...) {
  }
}

bool DetailErrorView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  if (params->cmd != BUTTON_CLICK) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  if (!source.Matches("#next,#finish")) return false;
  StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(GetPath()) + "/#finish");
  if (auto frame = ViewHolderImpl::Instance().GetMainFrame()) frame->Close();
  return true;
}

}  // namespace VeldInstaller
