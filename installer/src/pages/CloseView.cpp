#include "CloseView.h"

#include "ExtraMode.h"
#include "InstallableModules.h"
#include "InstallerSettingsImpl.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "RunningAppChecker.h"

#include <winsim/windows.h>

namespace VeldInstaller {

using Options::ExtraMode_t;

namespace {

struct HostItem {
  const char* selector;
  int kind;
  const wchar_t* feature;
  const wchar_t* variant;  // the x86 add-in on 64-bit Windows, or nothing
};

const HostItem kHostItems[] = {
    {"#MSOutlook", PluginHostApp::Outlook, L"outlook_feature", L"outlook_feature_x86"},
    {"#MSWord", PluginHostApp::Word, L"word_feature", L"word_feature_x86"},
    {"#MSExcel", PluginHostApp::Excel, L"excel_feature", L"excel_feature_x86"},
    {"#MSPowerPoint", PluginHostApp::PowerPoint, L"powerpoint_feature", L"powerpoint_feature_x86"},
    {"#MSPublisher", PluginHostApp::Publisher, L"publisher_feature", L"publisher_feature_x86"},
    {"#Firefox", PluginHostApp::Firefox, L"firefox_feature", nullptr},
    {"#Explorer", PluginHostApp::IExplore, L"ie_feature", L"ie_feature_x86"},
};

}  // namespace

CloseView::CloseView(const std::wstring& pagePath, GuiFramework::ViewContext context) : FrameView(pagePath, context) {
  m_Presenter->SetView(this);
}

CloseView::~CloseView() { m_Presenter->Stop(); }

CloseView::HostList CloseView::ListHosts(const FeatureTest& productA, const FeatureTest& productB,
                                         const std::function<bool(int)>& hostRunning) {
  HostList list;
  auto pass = [&](const FeatureTest& hasFeature, bool withVariants) {
    list.shown.clear();
    list.hidden.clear();
    for (const HostItem& item : kHostItems) {
      const bool installed =
          hasFeature(item.feature) || (withVariants && item.variant && hasFeature(item.variant));
      if (installed && hostRunning(item.kind)) {
        list.shown.push_back(item.selector);
        list.kills.push_back(item.kind);
      } else {
        list.hidden.push_back(item.selector);
      }
    }
  };
  if (productA) pass(productA, true);
  if (productB) pass(productB, false);
  if (!productA && !productB)
    for (const HostItem& item : kHostItems) list.hidden.push_back(item.selector);
  return list;
}

void CloseView::OnShow() {
  FrameView::OnShow();
  cppQuery::ElementSet root = RootElements();
  root.RemoveAttribute("wait-loader");
  const int mode = Options::OptionsImpl::Instance().GetExtraMode();
  root.SetAttribute("viewState", mode == ExtraMode_t::Repair ? "repair" : mode == ExtraMode_t::Remove ? "remove" : "install");
  // An update or a changed configuration has no page to go back to.
  const bool noBack = mode == ExtraMode_t::Update || mode == ExtraMode_t::InstallModules ||
                      mode == ExtraMode_t::AutoUpdate || InstallerSettingsImpl::Instance().IsConfigIdChanged();
  if (noBack)
    root.Find("#back").Hide();
  else
    root.Find("#back").Show();
  if (RunningAppChecker::IsAppRunning())
    root.Find("#mainapp").Show();
  else
    root.Find("#mainapp").Hide();

  std::vector<int> kills;
  if (RunningAppChecker::IsPluginHostRunning(PluginHostApp::CreatorApp)) {
    root.Find("#creatorapp").Show();
    kills.push_back(PluginHostApp::CreatorApp);
  } else {
    root.Find("#creatorapp").Hide();
  }

  FeatureTest productA, productB;
  auto main = InstallableModules.find(1);
  if (main != InstallableModules.end()) {
    auto a = std::make_shared<MsiProduct>(main->second.upgradeCodeX64, true);
    auto b = std::make_shared<MsiProduct>(main->second.upgradeCodeX86, true);
    if (ProcUtil::Is64BitWindows() && !a->GetProductCode().empty())
      productA = [a](const std::wstring& feature) { return a->HasFeature(feature); };
    if (!b->GetProductCode().empty()) productB = [b](const std::wstring& feature) { return b->HasFeature(feature); };
  }
  const HostList hosts =
      ListHosts(productA, productB, [](int kind) { return RunningAppChecker::IsPluginHostRunning(kind); });
  for (const std::string& selector : hosts.shown) root.Find(selector.c_str()).Show();
  for (const std::string& selector : hosts.hidden) root.Find(selector.c_str()).Hide();
  kills.insert(kills.end(), hosts.kills.begin(), hosts.kills.end());
  killList_ = kills;
}

void CloseView::DisableNextWhileAppRuns() {
  RootElements().Find("#next").SetState(STATE_DISABLED, RunningAppChecker::IsAppRunning());
}

bool CloseView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (!params || params->cmd != BUTTON_CLICK || !params->he) return false;
  HELEMENT source = params->he;
  cppQuery::ElementSet root = RootElements();
  if (cppQuery::Matches(source, "#next")) {
    root.SetAttribute("wait-loader", "");
    cppQuery::ElementSet box = root.Find("#atomatically-close");
    const bool autoClose = !box.Empty() && box.GetIntValue() == 1;
    m_Presenter->StopAppsAndContinue(autoClose, killList_);
  } else if (cppQuery::Matches(source, "#back")) {
    m_Presenter->OnBack();
  } else if (cppQuery::Matches(source, "#atomatically-close")) {
    if (cppQuery::ElementSet(source).HasState(STATE_CHECKED))
      root.Find("#next").SetState(STATE_DISABLED, false);
    else
      DisableNextWhileAppRuns();
  } else if (cppQuery::Matches(source, "#manually-close")) {
    DisableNextWhileAppRuns();
  } else {
    return false;
  }
  return true;
}

bool CloseView::OnMouseEvent(HELEMENT, MOUSE_PARAMS* params) {
  if (params && params->cmd == MOUSE_MOVE) {
    cppQuery::ElementSet manual = RootElements().Find("#manually-close");
    if (!manual.Empty() && manual.HasState(STATE_CHECKED)) DisableNextWhileAppRuns();
  }
  return false;
}

void CloseView::HideWaitLoader() {
  if (IsInvokeRequired()) {
    Invoke([this] { HideWaitLoader(); });
    return;
  }
  cppQuery::ElementSet root = RootElements();
  root.RemoveAttribute("wait-loader");
}

}  // namespace VeldInstaller
