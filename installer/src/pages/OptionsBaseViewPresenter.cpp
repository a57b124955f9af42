#include "OptionsBaseViewPresenter.h"

#include "ExtraMode.h"
#include "GetTextLocalizer.h"
#include "InstallableModules.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "OptionsImpl.h"

#include <mutex>
#include <optional>
#include <sstream>

namespace VeldInstaller {

namespace {

const uint32_t kChecked = STATE_CHECKED, kDisabled = STATE_DISABLED, kMixed = STATE_INCOMPLETE;

bool Has(HELEMENT he, uint32_t bits) { return cppQuery::ElementSet(he).HasState(bits); }

// The installed choice as the page first met it, kept for the process.
struct FirstLoad {
  std::mutex lock;
  std::optional<uint32_t> features;
  std::optional<PropertyMap> props;
};
FirstLoad& Kept() {
  static FirstLoad kept;
  return kept;
}

void SetChecked(const cppQuery::ElementSet& set, bool on) {
  cppQuery::ElementSet copy = set;
  if (on) copy.ChangeState(kChecked, kMixed);
  else copy.ChangeState(0, kChecked | kMixed);
}

struct Feature {
  const wchar_t* name;
  uint32_t bit;
};
const Feature kFeatures[] = {
    {L"ms-word-creator", 0x1},          {L"ms-excel-creator", 0x2},         {L"ms-power-point-creator", 0x4},
    {L"ms-publisher-creator", 0x8},     {L"ms-outlook-creator", 0x10},      {L"ie-creator", 0x20},
    {L"ie-preview", 0x20},              {L"firefox-creator", 0x40},         {L"win-explorer-preview", 0x80},
    {L"shell-context-menu", 0x4000},    {L"win-explorer-thumbnail", 0x8000}, {L"convert", 0x400000},
    {L"internet-browser-creators", 0x1000000}, {L"ms-office-add-ins", 0x4000000},
};

struct Property {
  const wchar_t* word;
  const wchar_t* name;
};
const Property kProperties[] = {
    {L"virtual-drives", L"ENABLE_DRIVES"},
    {L"one-drive", L"ENABLE_ONE_DRIVE"},
    {L"dropbox", L"ENABLE_DROPBOX_DRIVE"},
    {L"box", L"ENABLE_BOX_DRIVE"},
    {L"google-drive", L"ENABLE_GOOGLE_DRIVE"},
    {L"sharepoint", L"ENABLE_SHAREPOINT_DRIVE"},
    {L"send-to", L"ENABLE_SEND_FILE"},
    {L"evernote", L"ENABLE_EVERNOTE"},
    {L"update-service", L"ENABLE_CHECK_UPDATES"},
    {L"ie-preview", L"ENABLE_IE_PREVIEW"},
    {L"win-explorer-preview", L"ENABLE_SHELL_PREVIEW"},
    {L"shell-context-menu", L"ENABLE_CONTEXT_MENU_EXTENSION"},
    {L"win-explorer-thumbnail", L"ENABLE_SHELL_THUMBNAIL"},
    {L"send-email", L"ENABLE_EMAIL_FILE"},
    {L"connects", L"ENABLE_CONNECTS"},
    {L"one-note", L"ENABLE_ONE_NOTE"},
};

// Shortcut check boxes and their application flags.
struct Shortcut {
  const char* selector;
  uint32_t bit;
};
const Shortcut kShortcuts[] = {{"#desktop-shortcut", 4}, {"#quickLaunch-shortcut", 8}};

}  // namespace

std::vector<std::wstring> SplitWords(const std::wstring& text) {
  std::wistringstream in(text);
  std::vector<std::wstring> words;
  std::wstring word;
  while (in >> word) words.push_back(word);
  return words;
}

void OptionsBaseViewPresenter::SetView(GuiFramework::HtmlFrameView* view) {
  if (view) m_PageView = view;
}

cppQuery::ElementSet OptionsBaseViewPresenter::Select(const std::string& selector) const {
  if (!m_PageView) return cppQuery::ElementSet();
  return m_PageView->RootElements().Find(selector.c_str());
}

std::wstring OptionsBaseViewPresenter::GetModuleName(uint32_t mask) {
  uint32_t bit = (mask & 1) ? 1 : (mask & 2) ? 2 : (mask & 4) ? 4 : (mask & 8) ? 8 : 0;
  auto it = InstallableModules.find(static_cast<int32_t>(bit));
  return it == InstallableModules.end() ? std::wstring() : it->second.name;
}

uint32_t OptionsBaseViewPresenter::GetFeatureFlag(const std::wstring& feature) {
  for (const auto& f : kFeatures)
    if (feature == f.name) return f.bit;
  return 0;
}

std::wstring OptionsBaseViewPresenter::GetPropertyName(const std::wstring& word) {
  for (const auto& p : kProperties)
    if (word == p.word) return p.name;
  return std::wstring();
}

void OptionsBaseViewPresenter::SaveToOptions() {
  if (!m_PageView) return;
  auto& options = Options::OptionsImpl::Instance();
  cppQuery::ElementSet moduleOptions = Select("option[module]");
  ModuleFeatureMap B = options.GetModuleFeatures();
  ModulePropertyMap A = options.GetModuleMsiProperties();
  const ModuleFeatureMap defaults = InstallerSettingsImpl::Instance().GetDefaultFeatures();
  uint32_t modules = 0;
  for (HELEMENT he : moduleOptions.Elements()) {
    cppQuery::ElementSet option(he);
    const std::wstring name = option.GetAttribute("module");
    const uint32_t m = options.FindModuleBit(name);
    if ((m & modules) == m) continue;
    cppQuery::ElementSet firstChild = option.Find("option");
    const bool firstDisabled = !firstChild.Empty() && cppQuery::ElementSet(firstChild[0]).HasState(kDisabled);
    const bool selected = option.HasState(kChecked) || option.HasState(kMixed) || firstDisabled;
    if (!selected) {
      A.erase(name);
      B.erase(name);
      continue;
    }
    modules |= m;
    const std::string prefix = "option[module=\"" + cppQuery::WideToUtf8(name) + "\"] ";
    const bool hadFeatures = B.count(name) > 0;
    auto byDefault = defaults.find(name);
    uint32_t F = hadFeatures ? B[name] : byDefault != defaults.end() ? byDefault->second : 0;
    const bool hadProperties = A.count(name) > 0;
    PropertyMap P = hadProperties ? A[name] : PropertyMap();
    // Two options share the browser add-in's bit: it stays set when either of them is chosen,
    // whatever their order (the preview part has a property of its own).
    uint32_t chosen = 0;
    // What the page did not offer stays as the options hold it (the installed choice, or the
    // default one of a first installation): an option hidden because its host is missing would
    // otherwise take a feature away unasked.
    const cppQuery::ElementSet featureOptions = Select(prefix + "option[feature]");
    for (HELEMENT fe : featureOptions.Elements()) {
      const uint32_t bit = GetFeatureFlag(cppQuery::ElementSet(fe).GetAttribute("feature"));
      if (Has(fe, kDisabled)) continue;
      if (Has(fe, kChecked) || Has(fe, kMixed)) {
        F |= bit;
        chosen |= bit;
      } else {
        F &= ~(bit & ~chosen);
      }
    }
    const cppQuery::ElementSet propertyOptions = Select(prefix + "option[property]");
    for (HELEMENT pe : propertyOptions.Elements()) {
      if (Has(pe, kDisabled)) continue;
      const bool on = Has(pe, kChecked) || Has(pe, kMixed);
      for (const std::wstring& word : SplitWords(cppQuery::ElementSet(pe).GetAttribute("property"))) {
        const std::wstring property = GetPropertyName(word);
        if (!property.empty()) P[property] = on ? L"1" : L"0";
      }
    }
    if (F != 0 || hadFeatures) {
      B[name] = F;
    } else {
      auto d = defaults.find(name);
      if (d != defaults.end()) B[name] = d->second;
    }
    if (!P.empty() || hadProperties) A[name] = P;
  }
  options.SetModulesToInstall(modules);
  options.SetModuleFeatures(B);
  options.SetModuleMsiProperties(A);

  uint32_t flags = options.GetAppFlags();
  for (const auto& s : kShortcuts) {
    cppQuery::ElementSet box = Select(s.selector);
    if (box.Empty()) continue;
    if (box.GetIntValue() != 0) flags |= s.bit;
    else flags &= ~s.bit;
  }
  options.SetAppFlags(flags);
}

void OptionsBaseViewPresenter::LoadFromOptions() {
  if (!m_PageView) return;
  auto& options = Options::OptionsImpl::Instance();
  // The installed choice as the page first met it; later changes of the options come from the page.
  FirstLoad& kept = Kept();
  std::unique_lock<std::mutex> guard(kept.lock);
  if (!kept.features) kept.features = options.GetMainModuleFeatures();
  if (!kept.props) {
    const ModulePropertyMap all = options.GetModuleMsiProperties();
    auto main = all.find(InstallableModules.at(1).name);
    kept.props = main == all.end() ? PropertyMap() : main->second;
  }
  const uint32_t features = *kept.features;
  const PropertyMap props = *kept.props;
  guard.unlock();
  const struct {
    const char* selector;
    uint32_t bits;
  } featureOptions[] = {{"#ie-preview-plugin-option", 0x20},
                        {"#windows-explorer-preview", 0x80},
                        {"#windows-shell-integration", 0x4000},
                        {"#win-explorer-thumbnail-option", 0x8000},
                        {"#convert-option", 0x400000}};
  for (const auto& f : featureOptions) SetChecked(Select(f.selector), (features & f.bits) == f.bits);

  const struct {
    const char* selector;
    const wchar_t* property;
  } propertyOptions[] = {{"#one-note-option", L"ENABLE_ONE_NOTE"},
                         {"#send-to-option", L"ENABLE_SEND_FILE"},
                         {"#send-email-option", L"ENABLE_EMAIL_FILE"},
                         {"#evernote-option", L"ENABLE_EVERNOTE"},
                         {"#sharepoint-option", L"ENABLE_SHAREPOINT_DRIVE"},
                         {"#connects-option", L"ENABLE_CONNECTS"},
                         {"#google-drive-option", L"ENABLE_GOOGLE_DRIVE"},
                         {"#box-option", L"ENABLE_BOX_DRIVE"},
                         {"#dropbox-option", L"ENABLE_DROPBOX_DRIVE"},
                         {"#one-drive-option", L"ENABLE_ONE_DRIVE"},
                         {"#virtual-drives-option", L"ENABLE_DRIVES"}};
  for (const auto& p : propertyOptions) {
    cppQuery::ElementSet option = Select(p.selector);
    if (option.Empty()) continue;
    if (props.empty()) {
      SetChecked(option, false);
      continue;
    }
    auto found = props.find(p.property);
    if (found != props.end()) SetChecked(option, found->second == L"1");
  }

  const struct {
    const char* selector;
    uint32_t bits;
  } hostOptions[] = {{"#word-integration-option", 0x101},       {"#excel-integration-option", 0x202},
                     {"#powerpoint-integration-option", 0x404}, {"#publisher-integration-option", 0x808},
                     {"#outlook-integration-option", 0x1010},  {"#ie-create-plugin-option", 0x20},
                     {"#firefox-create-plugin-option", 0x2040}};
  for (const auto& h : hostOptions) SetChecked(Select(h.selector), (features & h.bits) != 0);

  const uint32_t flags = options.GetAppFlags();
  for (const auto& s : kShortcuts) {
    cppQuery::ElementSet box = Select(s.selector);
    if (box.Empty()) continue;
    const bool on = (flags & s.bit) != 0;
    LOG_RECORD_F(Log::Level::Debug, L"inst", "operator ()") << (on ? "check " : "uncheck ") << s.selector;
    if (on) box.ChangeState(kChecked, 0);
    else box.ChangeState(0, kChecked);
  }
}

void OptionsBaseViewPresenter::ForgetFirstLoad() {
  FirstLoad& kept = Kept();
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.features.reset();
  kept.props.reset();
}

void OptionsBaseViewPresenter::UpdateTreeStates() {
  const cppQuery::ElementSet tops = Select("select > option");
  for (HELEMENT he : tops.Elements()) UpdateOptionState(he);
}

void OptionsBaseViewPresenter::UpdateOptionState(HELEMENT option) {
  bool all = true, any = false;
  CollectChildStates(option, all, any);
  cppQuery::ElementSet set(option);
  if (all) set.ChangeState(kChecked, kMixed);
  else if (any) set.ChangeState(kMixed, kChecked);
  else set.ChangeState(0, kChecked | kMixed);
}

void OptionsBaseViewPresenter::CollectChildStates(HELEMENT option, bool& all, bool& any) {
  auto fold = [&](HELEMENT x) {
    const auto [checked, skip] = IsLeafChecked(x);
    if (skip) return;
    any = any || checked || Has(x, kMixed);
    all = all && checked;
  };
  const std::wstring id = cppQuery::ElementSet(option).GetAttribute("id");
  cppQuery::ElementSet children;
  if (!id.empty()) children = Select("#" + cppQuery::WideToUtf8(id) + " > option");
  if (children.Empty()) {
    fold(option);
    return;
  }
  for (HELEMENT child : children.Elements()) {
    UpdateOptionState(child);
    fold(child);
  }
}

std::pair<bool, bool> OptionsBaseViewPresenter::IsLeafChecked(HELEMENT x) {
  if (!x) return {false, true};
  if (!Has(x, kDisabled)) return {Has(x, kChecked) && !Has(x, kMixed), false};
  if (cppQuery::Matches(x, "#core-option")) return {true, false};
  return {false, true};
}

void OptionsBaseViewPresenter::HideUnavailableOptions() {
  if (!m_PageView) return;
  auto& options = Options::OptionsImpl::Instance();
  const uint32_t create = options.GetAvailableFeaturesOfCreateModule();
  const uint32_t main = options.GetAvailableFeaturesOfMainModule();
  const struct {
    const char* selector;
    bool fromMain;
    uint32_t bits;
  } table[] = {{"#word-integration-option", false, 0x101},      {"#excel-integration-option", false, 0x202},
               {"#powerpoint-integration-option", false, 0x404}, {"#publisher-integration-option", false, 0x808},
               {"#outlook-integration-option", false, 0x1010},  {"#ms-office-integration-parent", false, 0x1F1F},
               {"#ie-create-plugin-option", false, 0x20},       {"#firefox-create-plugin-option", false, 0x2040},
               {"#ie-preview-plugin-option", true, 0x20}};
  for (const auto& row : table) {
    if (((row.fromMain ? main : create) & row.bits) != 0) continue;
    cppQuery::ElementSet option = Select(row.selector);
    if (option.Empty()) continue;
    option.ChangeState(0, kChecked);
    option.ChangeState(kDisabled, 0);
    option.Hide();
  }
}

void OptionsBaseViewPresenter::ShowDiskSpace(const std::wstring& freeText, uint32_t unit, int32_t requiredMb) {
  if (!m_PageView) return;
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  std::wstring text = freeText;
  if (unit >= 1 && unit <= 5) text += L" " + __getttext_translate(units[unit - 1]);
  cppQuery::ElementSet available = Select("#available-space-size");
  if (!available.Empty()) available.SetValue(text);
  cppQuery::ElementSet required = Select("#required-space-size");
  if (!required.Empty()) required.SetValue(std::to_wstring(requiredMb) + L" " + __getttext_translate("MB"));
}

void OptionsBaseViewPresenter::CheckSelectedModules() {
  if (!m_PageView) return;
  const uint32_t modules = Options::OptionsImpl::Instance().GetModulesToInstall();
  for (uint32_t bit : {1u, 2u, 4u, 8u}) {
    const std::string name = cppQuery::WideToUtf8(GetModuleName(bit));
    cppQuery::ElementSet options = Select("option[module=\"" + name + "\"]");
    if (modules & bit) options.ChangeState(kChecked, 0);
    else options.ChangeState(0, kChecked);
  }
}

void OptionsBaseViewPresenter::CheckAllOptions() {
  Select("option").ChangeState(kChecked, kMixed);
}

}  // namespace VeldInstaller
