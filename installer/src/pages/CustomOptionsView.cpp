#include "CustomOptionsView.h"

#include "CommandLineArgs.h"
#include "GetTextLocalizer.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

#include <boost/format.hpp>

#include <cmath>

namespace VeldInstaller {

CustomOptionsView::~CustomOptionsView() {
  m_Presenter->SetPageView(nullptr);
}

void CustomOptionsView::OnFrameLoaded() {
  m_Presenter->SetPageView(this);
  m_Presenter->UpdateDiskSpace();
  m_Presenter->SetView(this);
}

void CustomOptionsView::OnShow() {
  FrameView::OnShow();
  // Once the user has left the page it keeps its own state when shown again.
  if (m_PageLeft) return;
  cppQuery::ElementSet root = RootElements();
  cppQuery::ElementSet language = root.Find("#language-select");
  if (!language.Empty()) {
    auto localizer = ViewHolderImpl::Instance().GetContext().localizer;
    if (localizer) {
      try {
        language.SetValue(static_cast<int>(localizer->GetCurrentLocaleId()));
      } catch (const std::exception&) {
      }
    }
  }
  if (CommandLineArgs::Instance().HasSwitch(L"/modify")) root.Find("#back").Hide();
  if (Options::OptionsImpl::Instance().GetExtraMode() == Options::Modify) root.Find(".shortcuts-wrap").Hide();
  InitPage();
}

void CustomOptionsView::InitPage() {
  ShowModules();
  m_Presenter->LoadFromOptions();
  m_Presenter->HideUnavailableOptions();
  cppQuery::ElementSet main = RootElements().Find("#main-app-option");
  OnTreeChanged(main.Empty() ? nullptr : main[0]);
}

void CustomOptionsView::ShowModules() {
  auto& options = Options::OptionsImpl::Instance();
  uint32_t mask = options.GetInstalledModules();
  if (!(mask & 1)) mask = options.GetModulesToInstall();
  cppQuery::ElementSet root = RootElements();
  const struct {
    const char* selector;
    uint32_t bit;
  } modules[] = {{"#edit-option", 2}, {"#ocr-option", 4}, {"#ocr-tess-option", 8}};
  for (const auto& m : modules) {
    cppQuery::ElementSet option = root.Find(m.selector);
    if (mask & m.bit) option.ChangeState(STATE_CHECKED, 0);
    else option.ChangeState(0, STATE_CHECKED);
  }
}

bool CustomOptionsView::OnTreeChanged(HELEMENT) {
  if (!m_Presenter) return false;
  m_Presenter->UpdateTreeStates();
  m_Presenter->SaveToOptions();
  m_Presenter->UpdateDiskSpace();
  return true;
}

bool CustomOptionsView::OnMouseEvent(HELEMENT, MOUSE_PARAMS* params) {
  // A mouse-up that the tree's check boxes have already handled.
  if (params && params->cmd == (MOUSE_UP | HANDLED)) return OnTreeChanged(params->target);
  return false;
}

bool CustomOptionsView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (!params) return false;
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  switch (params->cmd) {
    case BUTTON_PRESS:
      if (!params->he) return false;
      if (cppQuery::Matches(params->he, "#next")) {
        m_PageLeft = true;
        m_Presenter->OnNext();
        return true;
      }
      if (cppQuery::Matches(params->he, "#back")) {
        m_PageLeft = true;
        m_Presenter->OnBack();
        return true;
      }
      if (cppQuery::Matches(params->he, "#cancel")) {
        holder.ShowView("interrupted.htm", true);
        return true;
      }
      return false;
    case SELECT_SELECTION_CHANGED:
      if (params->heTarget && cppQuery::Matches(params->heTarget, "#language-select")) {
        holder.SetLanguage(static_cast<uint8_t>(cppQuery::ElementSet(params->heTarget).GetIntValue()));
        // The space figures carry their units as texts of their own, written in the language
        // they were shown in.
        if (m_Presenter) m_Presenter->UpdateDiskSpace();
      }
      return false;
    case HYPERLINK_CLICK:
      if (!params->he) return false;
      if (cppQuery::Matches(params->he, "#proxy-settings")) {
        m_PageLeft = true;
        m_Presenter->SaveToOptions();
        holder.ShowView("proxy.htm", true);
        return true;
      }
      if (cppQuery::Matches(params->he, "#disk-usage")) {
        m_PageLeft = true;
        holder.ShowView("free-disk-space.htm", true);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CustomOptionsView::SetFileSize(const std::wstring& name, double bytes) {
  if (IsInvokeRequired()) {
    Invoke([this, name, bytes] { SetFileSize(name, bytes); });
    return;
  }
  cppQuery::ElementSet target = RootElements().Find(("#" + cppQuery::WideToUtf8(name) + "-size").c_str());
  if (target.Empty()) return;
  const int megabytes = static_cast<int>(std::floor(bytes / 1048576 + 0.5));
  const std::wstring size = megabytes != 0 ? winsim::FromUtf8((boost::format("%d MB") % megabytes).str())
                                           : __getttext_translate("unknown");
  target.SetValue(L"File size: " + size);
}

}  // namespace VeldInstaller
