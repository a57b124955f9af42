#include "ProxyView.h"

#include "ElementValueText.h"
#include "HtmlDialog.h"
#include "MainFrame.h"
#include "MainFramePopups.h"
#include "OptionsImpl.h"
#include "ProxyFields.h"
#include "TestingProxyPresenter.h"
#include "TestingProxyView.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

#include <algorithm>

namespace VeldInstaller {

namespace {

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

}  // namespace

ProxyView::ProxyView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

ProxyView::~ProxyView() { m_Presenter->SetPageView(nullptr); }

void ProxyView::OnFrameLoaded() { Select("#ip-adress").SetValue(L""); }

bool ProxyView::Checked(const char* selector) { return Select(selector).HasState(STATE_CHECKED); }

void ProxyView::DisableServerFields(bool disabled) {
  for (const char* selector : {"#ip-adress-h", "#ip-adress", "#port-h", "#port", "#proxy-auth"})
    Select(selector).SetState(STATE_DISABLED, disabled);
}

void ProxyView::DisableCredentialFields(bool disabled) {
  for (const char* selector : {"#username-h", "#username", "#pass-h", "#pass"})
    Select(selector).SetState(STATE_DISABLED, disabled);
}

void ProxyView::Outline(const char* box, bool valid) {
  cppQuery::ElementSet set = Select(box);
  set.SetAttribute(valid ? "valid" : "notvalid", L"");
  set.RemoveAttribute(valid ? "notvalid" : "valid");
}

void ProxyView::ClearOutline(const char* box) { Select(box).RemoveAttribute("valid").RemoveAttribute("notvalid"); }

void ProxyView::OnShow() {
  FrameView::OnShow();
  if (ViewHolderImpl::Instance().GetPreviousPage() == "custom-setup.htm") Select("#next").Hide();
  if (std::shared_ptr<Options::ProxyInfo> record = Opts().GetProxySettings()) {
    Select("#use-proxy").SetState(STATE_CHECKED, record->useProxy);
    Select("#proxy-auth").SetState(STATE_CHECKED, record->requiresAuthentication);
    DisableServerFields(!record->useProxy);
    DisableCredentialFields(!record->requiresAuthentication);
    // The record is shared with the download and test threads: the masked form goes to the
    // field only, and the validation below stores it in a new record.
    std::string ip = record->ip;
    FormatMaskedIPv4(ip);
    Select("#ip-adress").SetValue(winsim::FromUtf8(ip));
    Select("#port").SetValue(winsim::FromUtf8(record->port));
    Select("#username").SetValue(winsim::FromUtf8(record->user));
    Select("#pass").SetValue(winsim::FromUtf8(record->pass));
  }
  Validate();
}

void ProxyView::Validate() {
  const bool auth = Checked("#proxy-auth");
  const bool use = Checked("#use-proxy");
  auto record = std::make_shared<Options::ProxyInfo>();
  record->useProxy = use;
  record->requiresAuthentication = auth;
  bool address = true, port = true, user = true, password = true;
  if (use) {
    std::wstring ip = ElementValueText(Select("#ip-adress"));
    ip.erase(std::remove(ip.begin(), ip.end(), L' '), ip.end());
    address = IsValidIPv4(ip);
    Outline("#div-ip", address);
    if (address) record->ip = winsim::ToUtf8(ip);
    const std::wstring portText = ElementValueText(Select("#port"));
    port = IsValidPort(portText);
    Outline("#div-port", port);
    if (port) record->port = winsim::ToUtf8(portText);
    if (auth) {
      const std::wstring userText = ElementValueText(Select("#username"));
      record->user = winsim::ToUtf8(userText);
      user = !userText.empty();
      Outline("#div-user", user);
      const std::wstring passText = ElementValueText(Select("#pass"));
      password = !passText.empty();
      Outline("#div-pass", password);
      if (password) record->pass = winsim::ToUtf8(passText);
    } else {
      ClearOutline("#div-user");
      ClearOutline("#div-pass");
    }
  } else {
    for (const char* box : {"#div-ip", "#div-port", "#div-user", "#div-pass"}) ClearOutline(box);
  }
  const bool testable = use && address && port && (!auth || (user && password));
  Select("#test-proxy-settings").SetState(STATE_DISABLED, !testable);
  if (address && port && user && password) {
    Opts().SetProxySettings(record);
    Select("#next").SetState(STATE_DISABLED, false);
    return;
  }
  // The last valid values with the current flags, in a new record for the same reason.
  std::shared_ptr<Options::ProxyInfo> current = Opts().GetProxySettings();
  auto kept = current ? std::make_shared<Options::ProxyInfo>(*current) : std::make_shared<Options::ProxyInfo>();
  kept->useProxy = use;
  kept->requiresAuthentication = auth;
  Opts().SetProxySettings(kept);
  Select("#next").SetState(STATE_DISABLED, true);
}

bool ProxyView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  const UINT code = params->cmd;
  if (code != BUTTON_CLICK && code != EDIT_VALUE_CHANGED) return false;
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  if (code == BUTTON_CLICK) {
    if (source.Matches("#next")) {
      Opts().SaveProxy();
      holder.ShowView("custom-setup.htm", true);
      return true;
    }
    if (source.Matches("#back")) {
      Opts().SaveProxy();
      holder.ShowView("custom-setup.htm", false);
      return true;
    }
    if (source.Matches("#cancel")) {
      Opts().SetProxySettings(nullptr);
      holder.ShowView("interrupted.htm", true);
      return true;
    }
    if (source.Matches("#use-proxy")) {
      const bool use = source.HasState(STATE_CHECKED);
      DisableServerFields(!use);
      DisableCredentialFields(!use || !Checked("#proxy-auth"));
      if (!use) Select("#proxy-auth").SetState(STATE_CHECKED, false);
      Validate();
      return true;
    }
    if (source.Matches("#proxy-auth")) {
      DisableCredentialFields(!source.HasState(STATE_CHECKED));
      Validate();
      return true;
    }
    if (source.Matches("#get-proxy-settings")) {
      m_Presenter->OnGetProxySettings();
      return true;
    }
    if (source.Matches("#test-proxy-settings")) {
      if (!source.HasState(STATE_DISABLED)) ShowTestingProxyPopup();
      return true;
    }
    return false;
  }
  Validate();
  return false;
}

bool ProxyView::OnKeyEvent(HELEMENT he, KEY_PARAMS* params) {
  if (params->cmd != (KEY_DOWN | SINKING) || (params->key_code != 46 && params->key_code != 8)) return false;
  cppQuery::ElementSet target(params->target ? params->target : he);
  if (!target.Matches("#ip-adress")) return false;
  Validate();
  if (params->key_code == 46) Outline("#div-ip", false);
  return false;
}

void ProxyView::SetProxyInfo(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                             const std::wstring& password) {
  if (server.empty()) return;
  Select("#use-proxy").SetState(STATE_CHECKED, true);
  DisableServerFields(false);
  std::string ip = winsim::ToUtf8(server);
  FormatMaskedIPv4(ip);
  Select("#ip-adress").SetValue(winsim::FromUtf8(ip));
  Select("#port").SetValue(port);
  Select("#username").SetValue(user);
  if (!password.empty()) {
    Select("#proxy-auth").SetState(STATE_CHECKED, true);
    DisableCredentialFields(false);
    Select("#pass").SetValue(password);
  }
  Validate();
}

void ShowTestingProxyPopup() {
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  SetMainFrameOverlay(true);
  auto view = std::make_shared<TestingProxyView>(L"ui/popup-testing.htm", holder.GetContext());
  GuiFramework::HtmlDialog<TestingProxyView, TestingProxyPresenter> dialog(holder.GetMainFrameView(), view);
  dialog.DoModal();
  SetMainFrameOverlay(false);
}

}  // namespace VeldInstaller
