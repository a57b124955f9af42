#include "InstallerSettingsImpl.h"
#include "TrustedOwner.h"

#include "BoundedJson.h"

#include "CommandLineArgs.h"
#include "EveryoneDacl.h"
#include "GuidUtil.h"
#include "InstallableModules.h"
#include "Log.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "RsaStrings.h"
#include "Service.h"
#include "SettingsKeys.h"
#include "StatImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <sstream>
#include <utility>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace detail {

// A settings document parsed and checked: what the load keeps of it and the record it writes.
struct CheckedDocument {
  bool parsed = false;  // the ordered document was read
  JsonSettingsManager::OrderedDocument document;
  bool valid = false;
  std::optional<std::string> failure;  // the text of a failure that has one
};

}  // namespace detail

namespace {

const wchar_t kTag[] = L"inst";
const wchar_t kProductName[] = L"Tarn PDF Desktop 14";
// HKLM, beside the module packages' values: whether the machine's update checks run, as the last
// installer run that saved "app-config.json" decided (1 or 0).
const wchar_t kUpdatesCheckValue[] = L"UpdatesCheck";

using Ordered = JsonSettingsManager::OrderedDocument;
using Sorted = JsonSettingsManager::SortedDocument;

std::string ImmutableKey() { return Base64Decode(Keys::kImmutablePrivateKey); }
std::string DocumentKey() { return Base64Decode(Keys::kDocumentPrivateKey); }

// A string member equal to the text; absent members and other types compare unequal.
template <class J>
bool MemberEquals(const J& object, const char* name, const J& expected) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && *it == expected;
}

// A copy of the member, null when the object is not one or lacks it (lookups never insert).
Ordered Member(const Ordered& object, const char* name) {
  if (!object.is_object()) return Ordered();
  auto it = object.find(name);
  return it == object.end() ? Ordered() : *it;
}

bool IntIs(const Ordered& object, const char* name, int value) {
  const Ordered member = Member(object, name);
  return member.is_number() && member == Ordered(value);
}


const std::vector<std::pair<const wchar_t*, const wchar_t*>> kSavedDrives = {
    {L"onedrive", L"ENABLE_ONE_DRIVE"},   {L"dropbox", L"ENABLE_DROPBOX_DRIVE"},
    {L"googledrive", L"ENABLE_GOOGLE_DRIVE"}, {L"box", L"ENABLE_BOX_DRIVE"},
    {L"sharepoint", L"ENABLE_SHAREPOINT_DRIVE"}, {L"evernote", L"ENABLE_EVERNOTE"},
    {L"send", L"ENABLE_SEND_FILE"},        {L"drives", L"ENABLE_DRIVES"},
    {L"email", L"ENABLE_EMAIL_FILE"},      {L"connects", L"ENABLE_CONNECTS"},
    {L"onenote", L"ENABLE_ONE_NOTE"}};

RegistryWrapper::View NativeView() {
  return ProcUtil::Is64BitWindows() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
}

bool MainProductInstalled() {
  const ModuleInfo& main = InstallableModules.at(1);
  return !MsiProduct(main.upgradeCodeX64, false).GetProductCode().empty() ||
         !MsiProduct(main.upgradeCodeX86, false).GetProductCode().empty();
}

using detail::CheckedDocument;

CheckedDocument CheckDocument(const std::string& text, JsonSettingsManagerImpl& manager) {
  CheckedDocument checked;
  try {
    const std::string immutableKey = ImmutableKey();
    const std::string documentKey = DocumentKey();
    checked.document = BoundedJson::Parse<Ordered>(text);
    checked.parsed = true;
    Sorted sorted = BoundedJson::Parse<Sorted>(text);
    if (manager.VerifySettings(sorted, immutableKey, documentKey)) checked.valid = manager.ValidateSettings(sorted);
  } catch (const std::exception& e) {
    checked.failure = e.what();
    checked.valid = false;
  } catch (...) {
    checked.valid = false;
  }
  return checked;
}

// The process's document checked ahead: marked, then being checked, then checked (with the
// texts it was made of and its manager's errors), then taken by the load. A load that finds it
// marked but not begun checks the document itself.
enum class Ahead { None, Marked, Checking, Checked };
struct DocumentAhead {
  std::mutex lock;
  std::condition_variable changed;
  Ahead state = Ahead::None;
  std::string text, validator;
  CheckedDocument checked;
  JsonSettingsManagerImpl manager;
};

DocumentAhead& Ahead() {
  static DocumentAhead* ahead = new DocumentAhead;  // threads may still check while the process exits
  return *ahead;
}

// Writers of "app-config.json" take turns, whichever settings object they belong to.
std::mutex& AppConfigWriteLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::wstring GetProductRegistryKey() { return std::wstring(L"Software\\") + kProductName; }

InstallerSettingsImpl& InstallerSettingsImpl::Instance() {
  static InstallerSettingsImpl instance;
  return instance;
}

void InstallerSettingsImpl::MarkDocumentCheckAhead() {
  DocumentAhead& ahead = Ahead();
  std::lock_guard<std::mutex> guard(ahead.lock);
  if (ahead.state == Ahead::None) ahead.state = Ahead::Marked;
}

void InstallerSettingsImpl::CheckDocumentAhead() {
  DocumentAhead& ahead = Ahead();
  {
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.state != Ahead::Marked) return;
    ahead.state = Ahead::Checking;
  }
  const SettingsSources& sources = SettingsSources::Process();
  std::string text, validator;
  CheckedDocument checked;
  JsonSettingsManagerImpl manager(sources.resourceText);
  try {
    if (sources.resourceText) {
      text = sources.resourceText(kSettingsDocumentResourceId);
      validator = sources.resourceText(kValidatorResourceId);
    }
    if (!text.empty()) checked = CheckDocument(text, manager);
  } catch (...) {
    text.clear();  // nothing to take: the load reads and checks for itself
  }
  std::lock_guard<std::mutex> guard(ahead.lock);
  ahead.text = std::move(text);
  ahead.validator = std::move(validator);
  ahead.checked = std::move(checked);
  ahead.manager.TakeErrorsOf(manager);
  ahead.state = Ahead::Checked;
  ahead.changed.notify_all();
}

InstallerSettingsImpl::InstallerSettingsImpl() : InstallerSettingsImpl(SettingsSources::Process()) {}

InstallerSettingsImpl::InstallerSettingsImpl(SettingsSources given)
    : sources(std::move(given)), manager(sources.resourceText), args(sources.commandLine) {
  FinalConstruct();
}

InstallerSettingsImpl::~InstallerSettingsImpl() = default;

void InstallerSettingsImpl::FinalConstruct() {
  if (initialized.load()) return;
  // Build and registration runs need no settings.
  if ((!sources.commandLine.empty() && args.HasSwitch(L"-build")) || args.HasSwitch(L"/regserver") ||
      args.HasSwitch(L"/unregserver")) {
    initialized.store(true);
    return;
  }
  if (!LoadJsonSettings()) return;
  PatchExistentSettings();
  TakeAdministratorsUpdateCheck();
  ReadImmutableFlags();
  ReadInstallerSettings();
  initialized.store(true);
}

std::optional<CheckedDocument> InstallerSettingsImpl::TakeCheckedAhead(const std::string& text) {
  DocumentAhead& ahead = Ahead();
  std::unique_lock<std::mutex> guard(ahead.lock);
  if (ahead.state == Ahead::Marked) ahead.state = Ahead::None;  // not begun: this load is it
  ahead.changed.wait(guard, [&] { return ahead.state != Ahead::Checking; });
  if (ahead.state != Ahead::Checked) return std::nullopt;
  ahead.state = Ahead::None;
  // Taken only for the same document and validator, which the process's own sources give.
  if (ahead.text.empty() || ahead.text != text || !sources.resourceText ||
      ahead.validator != sources.resourceText(kValidatorResourceId))
    return std::nullopt;
  manager.TakeErrorsOf(ahead.manager);
  CheckedDocument checked = std::move(ahead.checked);
  ahead.text.clear();
  ahead.validator.clear();
  return checked;
}

bool InstallerSettingsImpl::LoadJsonSettings() {
  settingsValid.store(false);
  const std::string text = sources.resourceText ? sources.resourceText(kSettingsDocumentResourceId) : std::string();
  if (text.empty()) return false;
  std::optional<CheckedDocument> checked = TakeCheckedAhead(text);
  if (!checked) checked = CheckDocument(text, manager);
  if (checked->parsed) document = std::move(checked->document);
  if (checked->failure) LOG_RECORD(Log::Level::Error, kTag) << "LoadJsonSettings failed: " << *checked->failure;
  settingsValid.store(checked->valid);
  try {
    const std::string id = document.at("applicationSettings").at("immutable").at("configId").get<std::string>();
    LOG_RECORD(Log::Level::Debug, kTag) << "LoadJsonSettings, configId:" << id;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, kTag) << e.what();
  } catch (...) {
  }
  return settingsValid.load();
}

void InstallerSettingsImpl::PatchExistentSettings() {
  const std::wstring path = sources.appConfigPath ? sources.appConfigPath() : std::wstring();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return;
  // A standard user may have made the folder before the elevated installer did: what such a
  // user wrote there is not taken, not even the installation id.
  if (!IsOwnedByAdministrators(path)) {
    LOG_RECORD(Log::Level::Error, kTag) << "app-config.json refused: it is not the administrators' file";
    return;
  }
  std::string text;
  try {
    if (!BoundedJson::ReadFile(path, &text)) return;
    // Sorted for the signature checks, order-preserving for the merge in the file's order.
    const Sorted existing = BoundedJson::Parse<Sorted>(text);
    const Ordered existingOrdered = BoundedJson::Parse<Ordered>(text);

    JsonSettingsManagerImpl verifier(sources.resourceText);
    const Sorted& existingImmutable = existing.at("applicationSettings").at("immutable");
    if (verifier.VerifySignature(existingImmutable, ImmutableKey())) {
      const std::string loadedId =
          document.at("applicationSettings").at("immutable").at("configId").get<std::string>();
      const std::string existingId = existingImmutable.at("configId").get<std::string>();
      if (!boost::algorithm::iequals(loadedId, existingId)) configIdChanged.store(true);
    }

    if (!verifier.VerifySignature(existing.at("applicationSettings").at("mutable"), DocumentKey())) {
      LOG_RECORD(Log::Level::Error, kTag) << "app-config.json refused: its mutable part is not signed by this product";
      return;
    }

    Ordered target = document.at("applicationSettings").at("mutable");
    const bool changed = configIdChanged.load();
    for (const auto& item : existingOrdered.at("applicationSettings").at("mutable").items()) {
      const std::string& name = item.key();
      if (boost::algorithm::iequals(name, "signature")) continue;
      if (!changed && target.contains(name)) target[name] = item.value();
      if (boost::algorithm::iequals(name, "installationID"))
        target["installationID"] = item.value();
      else if (boost::algorithm::iequals(name, "downloadParams"))
        target["downloadParams"] = item.value();
    }
    document["applicationSettings"]["mutable"] = target;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "app-config.json refused: " << e.what();
  } catch (...) {
  }
}

void InstallerSettingsImpl::TakeAdministratorsUpdateCheck() {
  // A new configuration decides with its own document; the next save records its choice.
  if (configIdChanged.load() || !document.is_object() || !document.contains("applicationSettings")) return;
  Ordered& application = document["applicationSettings"];
  if (!application.is_object() || !application.contains("mutable") || !application["mutable"].is_object()) return;
  int check = 1;
  if (!RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), kUpdatesCheckValue, check,
                                  RegistryWrapper::View()))
    return;  // a machine installed before the record: the file's word, as before
  Ordered& updates = application["mutable"]["updates"];
  if (!updates.is_object()) updates = Ordered::object();
  updates["check"] = check == 1 ? 1 : 0;
}

void InstallerSettingsImpl::ReadImmutableFlags() {
  Ordered immutable;
  if (document.is_object() && document.contains("applicationSettings")) {
    const Ordered& application = document.at("applicationSettings");
    if (application.is_object() && application.contains("immutable")) immutable = application.at("immutable");
  }
  isB2B.exchange(MemberEquals(immutable, "businessModel", Ordered("b2b")));
  isTerminalServer.exchange(MemberEquals(immutable, "terminalServer", Ordered(1)) &&
                            immutable.at("terminalServer").is_number_integer());
}

std::wstring InstallerSettingsImpl::GetConfigId() const {
  std::lock_guard<std::mutex> lock(configIdLock);
  if (configId.empty()) {
    configId = winsim::FromUtf8(document.at("applicationSettings").at("immutable").at("configId").get<std::string>());
  }
  return configId;
}

// ---- Flags, switches and property tables ----

void InstallerSettingsImpl::ReadInstallerSettings() {
  const Ordered settings = Member(document, "installerSettings");
  const Ordered show = Member(settings, "show");
  const Ordered window = Member(show, "window");
  uint32_t flags = IntIs(Member(show, "popup"), "installComplete", 1) ? 0x1 : 0;
  if (IntIs(Member(show, "page"), "thankYou", 1)) flags |= 0x2;
  if (IntIs(window, "emailCollection", 1)) flags |= 0x4;
  if (window.is_object()) {
    Ordered offer = Member(window, "revor_next_offer");
    if (offer.is_null()) offer = Member(window, "chrome_offer");
    if (offer.is_number() && offer == Ordered(1)) flags |= 0x8;
    Ordered partner = Member(window, "revor_next_partner_id");
    if (partner.is_null()) partner = Member(window, "chrome_offer_partner_id");
    if (partner.is_string() && !partner.get<std::string>().empty()) {
      partnerId = partner.get<std::string>();
      LOG_RECORD(Log::Level::Debug, kTag) << "RevorPartnerId " << partnerId;
    }
  }
  if (args.HasSwitch(L"/quiet")) flags &= ~0x2u;
  showFlags.store(flags);

  const Ordered priority = Member(Member(settings, "updates"), "sourcePriorityForMSIs");
  if (priority == Ordered("server")) sourcePriority = 0;
  if (priority == Ordered("fileSystem")) sourcePriority = 1;

  const Ordered components = Member(settings, "installComponents");
  if (components.is_object() && components.contains("features")) {
    const Ordered features = Member(components, "features");
    auto read = [&](const char* name, std::optional<bool>& out) {
      if (features.is_object() && features.contains(name)) out = features.at(name) == Ordered(1);
    };
    read("internetBrowsersAddOns", internetBrowsersAddOns);
    read("msOfficeAddIns", msOfficeAddIns);
    read("winExplorerPreviewPlugin", winExplorerPreviewPlugin);
  }
}

void InstallerSettingsImpl::GetApplicationFlags(uint32_t& flags) const {
  flags = 0;
  const Ordered installer = Member(document, "installerSettings");
  const Ordered mutablePart = Member(Member(document, "applicationSettings"), "mutable");
  const Ordered shortcut = Member(installer, "shortcut");
  const Ordered updates = Member(mutablePart, "updates");
  struct Row { const Ordered* object; const char* name; int value; uint32_t bit; };
  const Row rows[] = {{&installer, "setApplicationAsDefault", 1, 0x2}, {&shortcut, "desktop", 1, 0x4},
                      {&shortcut, "quickLaunch", 1, 0x8},            {&updates, "notification", 1, 0x10},
                      {&installer, "runApplication", 1, 0x20},       {&mutablePart, "miniMessenger", 1, 0x40},
                      {&mutablePart, "hibernateOnClose", 1, 0x80},   {&mutablePart, "notificationSystem", 0, 0x100},
                      {&mutablePart, "appTrack", 1, 0x200},          {&updates, "check", 1, 0x400}};
  for (const Row& row : rows)
    if (!row.object->is_null() && IntIs(*row.object, row.name, row.value)) flags |= row.bit;
}

void InstallerSettingsImpl::GetModulesToInstall(uint32_t& modules) const {
  modules = 0;
  const Ordered list = Member(Member(Member(document, "installerSettings"), "installComponents"), "modules");
  for (const auto& [name, bit] : {std::pair<const char*, uint32_t>{"edit", 2}, {"main", 1}, {"ocr", 4}, {"ocr-tess", 8}})
    if (IntIs(list, name, 1)) modules |= bit;
}

ModuleFeatureMap InstallerSettingsImpl::GetDefaultFeatures() const {
  const bool b2b = IsB2B();
  uint32_t f = 0x40C080;
  if (winExplorerPreviewPlugin) f = *winExplorerPreviewPlugin ? 0x40C080 : 0x40C000;
  f |= 0x800000;
  if (!b2b) f |= 0x20;
  if (internetBrowsersAddOns) f = *internetBrowsersAddOns ? (f | 0x20) : (f & ~0x20u);
  const uint32_t g = f | 0x1000060;
  if (msOfficeAddIns) {
    if (internetBrowsersAddOns && *internetBrowsersAddOns) f = g;
    if (*msOfficeAddIns) f |= 0x400001F;
  } else if (internetBrowsersAddOns) {
    if (*internetBrowsersAddOns) f = g;
    if (!b2b) f |= 0x400001F;
  } else if (!b2b) {
    f |= 0x400007F;
  }
  return {{InstallableModules.at(1).name, f}};
}

PropertyMap InstallerSettingsImpl::GetMainModuleMsiProperties() const {
  std::call_once(baseTableOnce, [this] {
    std::wstring check = L"1";
    try {
      const Ordered updates = Member(Member(Member(document, "applicationSettings"), "mutable"), "updates");
      if (updates.is_object() && updates.contains("check")) check = updates.at("check") == Ordered(1) ? L"1" : L"0";
    } catch (...) {
    }
    baseTable = {{L"ENABLE_DRIVES", L"1"},          {L"ENABLE_ONE_DRIVE", L"1"},
                 {L"ENABLE_DROPBOX_DRIVE", L"1"},   {L"ENABLE_BOX_DRIVE", L"1"},
                 {L"ENABLE_GOOGLE_DRIVE", L"1"},    {L"ENABLE_CONNECTS", L"1"},
                 {L"ENABLE_SHAREPOINT_DRIVE", L"1"}, {L"ENABLE_SEND_FILE", L"1"},
                 {L"ENABLE_EVERNOTE", L"1"},        {L"ENABLE_EMAIL_FILE", L"1"},
                 {L"ENABLE_ONE_NOTE", L"1"},        {L"ENABLE_CHECK_UPDATES", check},
                 {L"ENABLE_IE_PREVIEW", IsB2B() ? L"0" : L"1"}, {L"ENABLE_SHELL_PREVIEW", L"1"},
                 {L"ENABLE_FIREFOX_PREVIEW", L"0"}, {L"ENABLE_CONTEXT_MENU_EXTENSION", L"1"},
                 {L"INSTALLLEVEL", L"2"},           {L"ENABLE_SHELL_THUMBNAIL", L"1"},
                 {L"REMOVE_APP_CONFIG", L"0"}};
  });
  PropertyMap result = baseTable;
  if (internetBrowsersAddOns) result[L"ENABLE_IE_PREVIEW"] = *internetBrowsersAddOns ? L"1" : L"0";
  if (winExplorerPreviewPlugin) result[L"ENABLE_SHELL_PREVIEW"] = *winExplorerPreviewPlugin ? L"1" : L"0";
  const Ordered features = Member(Member(Member(document, "installerSettings"), "installComponents"), "features");
  if (!features.is_null()) {
    const std::vector<std::pair<const char*, std::vector<const wchar_t*>>> groups = {
        {"drives", {L"ENABLE_ONE_DRIVE", L"ENABLE_DROPBOX_DRIVE", L"ENABLE_BOX_DRIVE", L"ENABLE_GOOGLE_DRIVE"}},
        {"send", {L"ENABLE_EVERNOTE", L"ENABLE_SEND_FILE", L"ENABLE_ONE_NOTE"}},
        {"sharepoint", {L"ENABLE_SHAREPOINT_DRIVE"}}};
    for (const auto& [member, properties] : groups) {
      if (!features.is_object() || !features.contains(member)) continue;
      const bool on = IntIs(features, member, 1);
      for (const wchar_t* property : properties) result[property] = on ? L"1" : L"0";
    }
  }
  return result;
}

void InstallerSettingsImpl::GetCommandLineAppFlags(uint32_t& flags) {
  const std::pair<const wchar_t*, uint32_t> switches[] = {
      {L"/install_messenger", 0x40},    {L"/disable_notification_system", 0x100}, {L"/default_application", 0x2},
      {L"/desktop_shortcut", 0x4},      {L"/quick_launch_shortcut", 0x8},         {L"/run_application", 0x20},
      {L"/enable_update_notifications", 0x10}, {L"/send_usage_info", 0x200},     {L"/hibernate_on_close", 0x80}};
  for (const auto& [name, bit] : switches) {
    const int r = args.GetBool(name);
    if (r == 0) flags &= ~bit;
    if (r == 1 || r == 2) flags |= bit;
  }
  const int r = args.GetBool(L"/show_thank_you");
  if (r == 0) showFlags.fetch_and(~0x2u);
  if (r == 1 || r == 2) showFlags.fetch_or(0x2u);
}

void InstallerSettingsImpl::GetCommandLineDriveProperties(ModulePropertyMap& properties) const {
  PropertyMap p = properties[InstallableModules.at(1).name];
  const std::pair<const wchar_t*, const wchar_t*> switches[] = {
      {L"ENABLE_DRIVES", L"/enable_drives"},           {L"ENABLE_ONE_DRIVE", L"/enable_one_drive"},
      {L"ENABLE_DROPBOX_DRIVE", L"/enable_dropbox_drive"}, {L"ENABLE_BOX_DRIVE", L"/enable_box_drive"},
      {L"ENABLE_GOOGLE_DRIVE", L"/enable_google_drive"}, {L"ENABLE_SHAREPOINT_DRIVE", L"/enable_sharepoint_drive"},
      {L"ENABLE_SEND_FILE", L"/enable_send_file_to"},   {L"ENABLE_EVERNOTE", L"/enable_evernote"},
      {L"ENABLE_CONNECTS", L"/enable_connects"},        {L"ENABLE_ONE_NOTE", L"/enable_one_note"}};
  for (const auto& [property, name] : switches) {
    const int r = args.GetBool(name);
    if (r == 0) p[property] = L"0";
    if (r == 1) p[property] = L"1";
  }
  auto isOff = [&](const wchar_t* name) {
    auto it = p.find(name);
    return it != p.end() && it->second == L"0";
  };
  if (isOff(L"ENABLE_DRIVES"))
    for (const wchar_t* name : {L"ENABLE_ONE_DRIVE", L"ENABLE_DROPBOX_DRIVE", L"ENABLE_BOX_DRIVE", L"ENABLE_GOOGLE_DRIVE"})
      p[name] = L"0";
  if (isOff(L"ENABLE_CONNECTS"))
    for (const wchar_t* name : {L"ENABLE_SHAREPOINT_DRIVE", L"ENABLE_EVERNOTE", L"ENABLE_SEND_FILE", L"ENABLE_ONE_NOTE"})
      p[name] = L"0";
  properties[InstallableModules.at(1).name] = p;
}

void InstallerSettingsImpl::GetCommandLineIntegrationProperties(ModuleFeatureMap& features) const {
  const std::wstring& main = InstallableModules.at(1).name;
  auto found = features.find(main);
  uint32_t f = found == features.end() ? 0 : found->second;
  // Each table in ascending order of switch name; the second one decides a bit both carry.
  const std::vector<std::pair<const wchar_t*, uint32_t>> preview = {
      {L"/firefox_preview_integration", 0x40}, {L"/ie_preview_integration", 0x20},
      {L"/shell_context_menu_integration", 0x4000}, {L"/shell_thumbnail_integration", 0x8000},
      {L"/win_explorer_preview_integration", 0x80}};
  const std::vector<std::pair<const wchar_t*, uint32_t>> creator = {
      {L"/firefox_creator_integration", 0x40},      {L"/ie_creator_integration", 0x20},
      {L"/ms_excel_creator_integration", 0x2},      {L"/ms_outlook_creator_integration", 0x10},
      {L"/ms_powerpoint_creator_integration", 0x4}, {L"/ms_publisher_creator_integration", 0x8},
      {L"/ms_word_creator_integration", 0x1},       {L"/shell_context_menu_integration", 0x4000}};
  for (const auto* table : {&preview, &creator})
    for (const auto& [name, bit] : *table) {
      const int r = args.GetBool(name);
      if (r == 0) f &= ~bit;
      if (r == 1 || r == 2) f |= bit;
    }
  int r = args.GetBool(L"/enable_msoffice_features");
  if (r == 0) f &= ~(0x4000000u | 0x1F);
  if (r == 1 || r == 2) f |= 0x4000000;
  r = args.GetBool(L"/enable_browsers_features");
  if (r == 0) f &= ~(0x1000000u | 0x60);
  if (r == 1 || r == 2) f |= 0x1000000;
  features[main] = f;
}

void InstallerSettingsImpl::GetFeaturePropertyTable(PropertyMap& properties, uint32_t f) const {
  if (!MainProductInstalled()) return;
  auto flag = [](bool on) { return std::wstring(on ? L"1" : L"0"); };
  properties[L"ENABLE_IE_PREVIEW"] = flag(f & 0x20);
  properties[L"ENABLE_FIREFOX_PREVIEW"] = flag(f & 0x2040);
  properties[L"ENABLE_SHELL_PREVIEW"] = flag(f & 0x80);
  properties[L"ENABLE_CONTEXT_MENU_EXTENSION"] = flag(f & 0x4000);
  properties[L"ENABLE_SHELL_THUMBNAIL"] = flag(f & 0x8000);
  const std::wstring key = GetProductRegistryKey() + L"\\Drives";
  for (const auto& [value, property] : kSavedDrives) {
    if (!RegistryWrapper::ValueExistEx(HKEY_LOCAL_MACHINE, key, value, NativeView())) continue;
    int saved = 0;
    if (RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, key.c_str(), value, saved, NativeView()))
      properties[property] = flag(saved == 1);
  }
}

bool InstallerSettingsImpl::GetHiddenButtons() const {
  const Ordered buttons = Member(Member(Member(Member(document, "installerSettings"), "ui"), "hide"), "buttons");
  if (!buttons.is_array()) return false;
  for (const Ordered& button : buttons)
    if (Member(button, "name") == Ordered("cancel") && Member(button, "view") == Ordered("installView")) return true;
  return false;
}

bool InstallerSettingsImpl::IsUpdateOnStartUp() const {
  const Ordered triggers = Member(Member(Member(document, "installerSettings"), "updates"), "triggers");
  return IntIs(Member(triggers, "installer"), "onStartUp", 1);
}

// ---- The application configuration file ----

Options::IOptions& InstallerSettingsImpl::RunOptions() const {
  Options::IOptions* bound = boundOptions.load();
  return bound ? *bound : Options::OptionsImpl::Instance();
}

std::wstring InstallerSettingsImpl::GetAppConfigPath() const {
  return sources.appConfigPath ? sources.appConfigPath() : std::wstring();
}

void InstallerSettingsImpl::SaveAppConfig(bool refreshDownloadParams) {
  auto& options = RunOptions();
  const uint32_t flags = options.GetAppFlags();
  Ordered m = Member(Member(document, "applicationSettings"), "mutable");
  if (!m.is_object()) m = Ordered::object();
  m["miniMessenger"] = (flags & 0x40) ? 1 : 0;
  m["appTrack"] = (flags & 0x200) ? 1 : 0;
  m["hibernateOnClose"] = (flags & 0x80) ? 1 : 0;
  m["notificationSystem"] = (flags & 0x100) ? 0 : 1;
  if (!m["updates"].is_object()) m["updates"] = Ordered::object();
  m["updates"]["notification"] = (flags & 0x10) ? 1 : 0;

  const ModulePropertyMap properties = options.GetModuleMsiProperties();
  if (!properties.empty()) {
    auto main = properties.find(InstallableModules.at(1).name);
    if (main != properties.end()) {
      auto check = main->second.find(L"ENABLE_CHECK_UPDATES");
      if (check != main->second.end()) m["updates"]["check"] = check->second == L"0" ? 0 : 1;
    }
  }

  // The machine's update checks are the administrators' to stop, not every user's who can
  // rewrite the file: this run's choice is recorded under the administrators' key as well.
  if (m["updates"].contains("check") && m["updates"]["check"].is_number_integer())
    RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), kUpdatesCheckValue,
                               m["updates"]["check"].get<int>() == 1 ? 1 : 0, RegistryWrapper::View());

  if (refreshDownloadParams || !m.contains("downloadParams") || m["downloadParams"].is_null()) {
    try {
      LOG_RECORD(Log::Level::Debug, kTag) << "resolve downloadParams ...";
    } catch (...) {
    }
    const DownloadArguments origin =
        sources.originDownloadParams ? sources.originDownloadParams() : WebDownloader::Instance().OriginDownloadParams();
    Ordered params = Ordered::object();
    for (const auto& [name, value] : origin)
      if (!value.empty()) params[winsim::ToUtf8(name)] = winsim::ToUtf8(value);
    m["downloadParams"] = params;
  }

  const std::wstring id = GetOrGenerateInstallationID();
  if (!id.empty()) m["installationID"] = winsim::ToUtf8(id);

  try {
    LOG_RECORD(Log::Level::Debug, kTag) << (boost::format("configId: %s") % winsim::ToUtf8(GetConfigId())).str();
  } catch (...) {
  }
  try {
    LOG_RECORD(Log::Level::Debug, kTag) << (boost::format("installationID: %s") % winsim::ToUtf8(id)).str();
  } catch (...) {
  }
  try {
    LOG_RECORD(Log::Level::Debug, kTag) << (boost::format("downloaderParams: %s") % m["downloadParams"].dump()).str();
  } catch (...) {
  }

  JsonSettingsManager signer;
  // A part that cannot be signed is written without "signature": the next run does not take it.
  if (!signer.Sign(m, Base64Decode(Keys::kDocumentPublicKey)))
    LOG_RECORD(Log::Level::Error, kTag) << "SaveAppConfig: the mutable part could not be signed";

  Ordered file = Ordered::object();
  file["applicationSettings"] = Member(document, "applicationSettings");
  file["applicationSettings"]["mutable"] = m;
  WriteAppConfig(file);
}

void InstallerSettingsImpl::WriteAppConfig(const Ordered& file) const {
  std::string text = file.dump(1, '\t', false, Ordered::error_handler_t::strict);
  if (text.empty()) return;
  const std::wstring path = GetAppConfigPath();
  if (path.empty()) return;
  // Text mode of the application's platform: every line break is CR LF.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::lock_guard<std::mutex> lock(AppConfigWriteLock());
  // Written beside it and moved over it, so that a reader or a crash never meets half a file.
  const std::wstring temp = path + L".tmp";
  {
    fs::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    out.write(crlf.data(), static_cast<std::streamsize>(crlf.size()));
    out.flush();
    if (!out.good()) {
      out.close();
      DeleteFileW(temp.c_str());
      return;
    }
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LOG_RECORD(Log::Level::Error, kTag) << L"WriteAppConfig: replacing " << path << L" failed, LastError "
                                        << GetLastError();
    DeleteFileW(temp.c_str());
    return;
  }
  SetEveryoneDacl(path);
}

std::wstring InstallerSettingsImpl::GetOrGenerateInstallationID() {
  const std::wstring fromAnalytics = StatImpl::Instance().GetInstallationId();
  if (!fromAnalytics.empty()) return fromAnalytics;
  LOG_RECORD(Log::Level::Warning, kTag) << "Failed to GetInstallationID from StatImpl::Instance()! Bug!";
  const Ordered m = Member(Member(document, "applicationSettings"), "mutable");
  const Ordered stored = Member(m, "installationID");
  if (stored.is_string()) return winsim::FromUtf8(stored.get<std::string>());
  std::lock_guard<std::mutex> lock(installationIdLock);
  if (generatedInstallationId.empty()) {
    LOG_RECORD(Log::Level::Warning, kTag) << "Failed to find applicationSettings / mutable / installationID! Probably Bug!";
    generatedInstallationId = GuidUtil::GenerateGuid(true);
    LOG_RECORD(Log::Level::Warning, kTag) << L"New installationID = " << generatedInstallationId;
  }
  return generatedInstallationId;
}

void InstallerSettingsImpl::SaveAppConfigOnUpdate(bool refreshDownloadParams) {
  const auto mode = RunOptions().GetExtraMode();
  if (mode == Options::ExtraMode_t::None || mode == Options::ExtraMode_t::Remove ||
      mode == Options::ExtraMode_t::ErrorDetails)
    return;
  if (appConfigSavedOnUpdate.exchange(true)) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "Saving app-config.json ...";
  SaveAppConfig(refreshDownloadParams);
  LOG_RECORD(Log::Level::Debug, kTag) << "Restart services ...";
  RestartServices();
}

void InstallerSettingsImpl::RestartServices() {
  static const std::vector<std::wstring> services = {productName + L" Update Service", productName + L" Creator"};
  for (const std::wstring& name : services) {
    try {
      WindowsSystemWrapers::Service service(name);
      if (!service.IsRunning()) continue;
      try {
        service.Stop();
      } catch (...) {
      }
      service.Start();
    } catch (...) {
    }
  }
}

void InstallerSettingsImpl::SaveDrivesSettings(const std::wstring& moduleName) {
  const ModulePropertyMap properties = RunOptions().GetModuleMsiProperties();
  auto module = properties.find(moduleName);
  if (module == properties.end() || moduleName != InstallableModules.at(1).name) return;
  std::vector<std::pair<std::wstring, std::wstring>> rows;
  for (const auto& [value, property] : kSavedDrives) rows.emplace_back(property, value);
  std::sort(rows.begin(), rows.end());
  const std::wstring key = GetProductRegistryKey() + L"\\Drives";
  for (const auto& [property, value] : rows) {
    auto it = module->second.find(property);
    const int v = it != module->second.end() && it->second != L"0" ? 1 : 0;
    RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), v, NativeView());
  }
}

}  // namespace VeldInstaller

