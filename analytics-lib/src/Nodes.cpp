#include "Nodes.h"

#include "InstallationId.h"
#include "TextUtil.h"

#include <algorithm>
#include <cstdio>
#include <future>

namespace AnalyticsLib {

namespace {

void PutOptional(Json& json, const char* key, const std::wstring& text) {
  if (!text.empty()) json[key] = ToUtf8(text);
}
void PutOptional(Json& json, const char* key, const std::string& text) {
  if (!text.empty()) json[key] = text;
}
void PutOptional(Json& json, const char* key, int32_t value) {
  if (value != 0) json[key] = value;
}

}  // namespace

std::string InstallerModeName(uint32_t mode) {
  static const char* const kNames[] = {"undefined",
                                       "welcome",
                                       "install",
                                       "silent install",
                                       "install module or modules from app",
                                       "upgrade",
                                       "silent upgrade",
                                       "modify",
                                       "repair",
                                       "uninstall",
                                       "silent uninstall",
                                       "update app",
                                       "auto update app",
                                       "update installer start",
                                       "update installer end",
                                       "silent update installer start",
                                       "silent update installer end",
                                       "error"};
  return mode < sizeof(kNames) / sizeof(kNames[0]) ? kNames[mode] : "undefined";
}

std::string ExitCodeName(int32_t code) {
  static const char* const kNames[] = {"Success",
                                       "InstallerBadSign",
                                       "HigherOSReq",
                                       "Unknown",
                                       "DownloadInstallerSuccess",
                                       "DownloadInstallerFail",
                                       "DownloadModuleFail",
                                       "InstallModuleSuccess",
                                       "InstallModuleFail",
                                       "ModuleUpToDate",
                                       "ModuleBadSign",
                                       "MainModuleNotInstalled",
                                       "ModuleVersionNotMatch",
                                       "ModuleNotFound",
                                       "RunNewInstallerFail",
                                       "RunNewInstallerSuccess",
                                       "BadAppConfig",
                                       "UpdateInstallerFail",
                                       "InstallerAlreadyLaunched"};
  if (code >= 0 && code < static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[code];
  if (code == 420) return "Cancel";
  if (code == 1620) return "FatalError";
  return "Undefined";
}

std::string CompactText(const Json& value) {
  // A narrow text that is not UTF-8 (a path in the ANSI code page) must not lose the document.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool NodeBase::Equals(const INode* other) {
  if (!other) return false;
  auto* base = dynamic_cast<const NodeBase*>(other);
  return base && base->json_ == json_;
}
bool NodeBase::EqualsFrom(const INode* other) {
  return other ? const_cast<INode*>(other)->Equals(this) : false;
}
bool NodeBase::Less(const INode* other) const { return other && GetName() < other->GetName(); }
bool NodeBase::LessFrom(const INode* other) const { return other && other->Less(this); }

Installation::Installation(const std::wstring& uid, const std::wstring& productCode, const std::wstring& productTitle)
    : NodeBase("installation"), uid_(uid) {
  json_ = Json::object();
  json_["productCode"] = ToUtf8(productCode);
  json_["productTitle"] = ToUtf8(productTitle);
  json_["UID"] = ToUtf8(uid);
}

Setup::Setup(Installation& installation) : NodeBase("setup"), uid_(installation.Uid()) {
  json_ = Json::object();
  json_["ver"] = "5.8";
  json_["installation"] = installation.ToJson();
}

Event::Event(const std::wstring& applicationBuild) : NodeBase("event") {
  timeBegin_ = timeEnd_ = NowText();
  children_.push_back(std::make_shared<Application>(applicationBuild));
}

Json Event::ToJson() {
  json_ = Json::object();
  json_["timeBegin"] = timeBegin_;
  json_["timeEnd"] = timeEnd_;
  for (const auto& child : children_) json_[child->GetName()] = child->ToJson();
  return json_;
}

NodePtr Event::AddChild(const NodePtr& node) {
  if (node) {
    timeEnd_ = NowText();
    RemoveChild(node);
    children_.push_back(node);
  }
  return children_.empty() ? nullptr : children_.back();
}

NodePtr Event::FindChild(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& child : children_)
    if (child->GetName() == name) return child;
  return nullptr;
}

void Event::RemoveChild(const NodePtr& node) {
  if (!node) return;
  const std::string name = node->GetName();
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if ((*it)->GetName() == name) {
      children_.erase(it);
      return;
    }
}

Application::Application(const std::wstring& build) : NodeBase("application"), build_(build) {}

Json Application::ToJson() {
  json_ = Json::object();
  if (!build_.empty()) json_["build"] = ToUtf8(build_);
  json_["name"] = ToUtf8(kProductDisplayName);
  return json_;
}

System::System() : NodeBase("system") {
  // The identifiers come from WMI and the registry on a thread of their own.
  Write(std::async(std::launch::async, &CollectSystemId).get());
}

System::System(const SystemID& id) : NodeBase("system") { Write(id); }

void System::Write(const SystemID& id) {
  json_ = Json::object();
  json_["machineID"] = ToUtf8(id.machineID);
  PutOptional(json_, "motherboardID", id.motherboardID);
  json_["autoGenerated"] = id.autoGenerated ? "true" : "false";
  json_["OSVer"] = ToUtf8(id.OSVer);
  json_["OSVerShort"] = ToUtf8(id.OSVerShort);
  json_["OSVerFull"] = ToUtf8(id.OSVerFull);
  json_["OSBit"] = ToUtf8(id.OSBit);
  json_["language"] = ToUtf8(id.language);
  json_["shiftTimeZone"] = ToUtf8(id.shiftTimeZone);
  PutOptional(json_, "baseboardProduct", id.baseboardProduct);
  char hex[16] = "";
  if (id.id != 0) std::snprintf(hex, sizeof(hex), "%04X", id.id);
  json_["id"] = hex;
}

std::string InstallerStep::ToText(const std::wstring& text) { return AnalyticsLib::ToUtf8(text); }

Json InstallerStep::ToJson() {
  json_["mode"] = InstallerModeName(mode_);
  return json_;
}

ThankYou::ThankYou(const std::wstring& url) : NodeBase("thankYou") {
  json_ = Json::object();
  json_["eventTime"] = NowText();
  json_["url"] = ToUtf8(url);
}

AppOpen::AppOpen(const std::string& name, bool status, const std::string& error) : NodeBase("appOpen") {
  json_ = Json::object();
  json_["eventTime"] = NowText();
  json_["name"] = name;
  json_["status"] = status;
  if (!status) PutOptional(json_, "error", error);
}

InstallerError::InstallerError(const std::wstring& description, int32_t code) : NodeBase("installerError") {
  json_ = Json::object();
  json_["eventTime"] = NowText();
  json_["errorCode"] = std::to_string(code);
  json_["description"] = ToUtf8(description);
  json_["exitCode"] = code;
  json_["exitCodeDesc"] = ExitCodeName(code);
}

Cancel::Cancel(const std::string& step, const std::string& reason) : NodeBase("cancel") {
  json_ = Json::object();
  json_["eventTime"] = NowText();
  json_["step"] = step;
  json_["reason"] = reason;
}

Upgrade::Upgrade(const std::wstring& product, const std::wstring& prevConfigId, const std::wstring& prevInstallationId,
                 const std::wstring& prevParams, const std::wstring& status)
    : NodeBase("upgrade") {
  json_ = Json::object();
  PutOptional(json_, "product", product);
  json_["prev-installationId"] = ToUtf8(prevInstallationId);
  json_["prev-configId"] = ToUtf8(prevConfigId);
  json_["prev-params"] = ToUtf8(prevParams);
  PutOptional(json_, "status", status);
}

Json ListNode::ToJson() {
  json_ = Json::array();
  for (const auto& item : items_) json_.push_back(item->ToJson());
  return json_;
}

Json OptionsInfo::ToJson() {
  items_.sort([](const NodePtr& a, const NodePtr& b) { return a->Less(b.get()); });  // stable
  return ListNode::ToJson();
}

void Clicks::Add(const NodePtr& click) {
  if (!click) return;
  if (!items_.empty() && items_.back()->Equals(click.get())) return;
  items_.push_back(click);
}

DownloadItemBase::DownloadItemBase(std::string name, const std::wstring& itemName, const std::wstring& status,
                                   int32_t timeSec, int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link)
    : NodeBase(std::move(name)) {
  json_ = Json::object();
  json_["name"] = ToUtf8(itemName);
  json_["status"] = ToUtf8(status);
  json_["timeSec"] = timeSec;
  json_["fileSizeB"] = fileSizeB;
  json_["speedBPerSec"] = speedBPerSec;
  json_["link"] = ToUtf8(link);
  json_["eventTime"] = NowText();
}

DownloadItemModule::DownloadItemModule(const std::wstring& name, const std::wstring& version,
                                       const std::wstring& status, int32_t timeSec, int32_t fileSizeB,
                                       int32_t speedBPerSec, const std::wstring& link, int32_t progress,
                                       const std::wstring& error, int32_t errorCode)
    : DownloadItemBase("module", name, status, timeSec, fileSizeB, speedBPerSec, link) {
  json_["version"] = ToUtf8(version);
  json_["progress"] = progress;
  PutOptional(json_, "error", error);
  PutOptional(json_, "errorCode", errorCode);
}

void InstallItemBase::Fill(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                           const std::wstring& browser) {
  json_ = Json::object();
  json_["name"] = ToUtf8(name);
  json_["status"] = ToUtf8(status);
  json_["timeSec"] = timeSec;
  PutOptional(json_, "browser", browser);
  json_["eventTime"] = NowText();
}

InstallItemModule::InstallItemModule(const std::wstring& name, const std::wstring& fileName,
                                     const std::wstring& version, const std::wstring& upgradeCode,
                                     const std::wstring& status, int32_t timeSec, int32_t progress,
                                     const std::wstring& error, int32_t errorCode)
    : NodeBase("module") {
  json_ = Json::object();
  json_["name"] = ToUtf8(name);
  json_["fileName"] = ToUtf8(fileName);
  json_["version"] = ToUtf8(version);
  json_["upgradeCode"] = ToUtf8(upgradeCode);
  json_["status"] = ToUtf8(status);
  json_["timeSec"] = timeSec;
  json_["progress"] = progress;
  PutOptional(json_, "error", error);
  PutOptional(json_, "errorCode", errorCode);
  json_["eventTime"] = NowText();
}

UninstallItemModule::UninstallItemModule(const std::wstring& name, const std::wstring& version,
                                         const std::wstring& upgradeCode, const std::wstring& productCode,
                                         const std::wstring& product)
    : NodeBase("module") {
  json_ = Json::object();
  PutOptional(json_, "product", product);
  json_["name"] = ToUtf8(name);
  json_["version"] = ToUtf8(version);
  json_["upgradeCode"] = ToUtf8(upgradeCode);
  json_["productCode"] = ToUtf8(productCode);
  json_["eventTime"] = NowText();
}

OfferItem::OfferItem(const std::string& name, const std::string& partnerId, bool accepted,
                     const std::wstring& browser)
    : NodeBase("monetizationItem") {
  json_ = Json::object();
  json_["name"] = name;
  json_["partnerId"] = partnerId;
  json_["status"] = accepted ? "Accepted" : "notAccepted";
  json_["eventTime"] = NowText();
  PutOptional(json_, "browser", browser);
}

OptionItemInfo::OptionItemInfo(int32_t kind, const std::string& name, const std::string& value)
    : NodeBase("optionItem"), kind_(kind) {
  json_ = Json::object();
  json_["type"] = kind == 1 ? "msi-feature" : kind == 2 ? "msi-property" : "install-option";
  json_["name"] = name;
  PutOptional(json_, "value", value);
}

bool OptionItemInfo::Less(const INode* other) const {
  auto* item = dynamic_cast<const OptionItemInfo*>(other);
  if (!item) return NodeBase::Less(other);
  if (kind_ != item->kind_) return kind_ < item->kind_;
  // Byte by byte, as unsigned bytes.
  return json_["name"].get_ref<const std::string&>() < item->json_["name"].get_ref<const std::string&>();
}

Click::Click(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
             const std::string& linkName, const std::string& url)
    : NodeBase("click") {
  json_ = Json::object();
  json_["view"] = view;
  json_["src"] = src;
  PutOptional(json_, "ctrl", ctrl);
  PutOptional(json_, "linkId", linkId);
  PutOptional(json_, "linkName", linkName);
  PutOptional(json_, "url", url);
  json_["eventTime"] = NowText();
}

bool Click::Equals(const INode* other) {
  auto* click = dynamic_cast<const Click*>(other);
  if (!click) return NodeBase::Equals(other);
  const Json& a = json_;
  const Json& b = click->Value();
  const bool aCtrl = a.contains("ctrl"), bCtrl = b.contains("ctrl");
  return a["view"] == b["view"] && a["src"] == b["src"] && aCtrl == bCtrl && (!aCtrl || a["ctrl"] == b["ctrl"]);
}

}  // namespace AnalyticsLib
