// The nodes of the analytics document: each knows its name and writes its JSON; composite nodes
// rebuild theirs from their children on every write.
#pragma once

#include "SystemId.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace AnalyticsLib {

// Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// The name of an InstallerMode number; "undefined" for 0 and unknown numbers.
std::string InstallerModeName(uint32_t mode);
// The InstallerExitCode name of a code; "Undefined" for unknown codes.
std::string ExitCodeName(int32_t code);
// The compact text of a queue or document: raw UTF-8, bytes that are not UTF-8 replaced.
std::string CompactText(const Json& value);

class INode {
 public:
  virtual Json ToJson() = 0;
  virtual std::string GetName() const = 0;
  virtual bool Equals(const INode* other) = 0;
  virtual bool EqualsFrom(const INode* other) = 0;
  virtual bool Less(const INode* other) const = 0;
  virtual bool LessFrom(const INode* other) const = 0;
  virtual ~INode() = default;
};
using NodePtr = std::shared_ptr<INode>;

class NodeBase : public INode {
 public:
  explicit NodeBase(std::string name) : name_(std::move(name)) {}
  Json ToJson() override { return json_; }
  std::string GetName() const override { return name_; }
  bool Equals(const INode* other) override;
  bool EqualsFrom(const INode* other) override;
  bool Less(const INode* other) const override;
  bool LessFrom(const INode* other) const override;
  // The stored value as it stands, without rebuilding.
  const Json& Value() const { return json_; }
  Json& MutableValue() { return json_; }

 protected:
  Json json_;
  std::string name_;
};

class Installation : public NodeBase {
 public:
  Installation(const std::wstring& uid, const std::wstring& productCode, const std::wstring& productTitle);
  const std::wstring& Uid() const { return uid_; }

 private:
  std::wstring uid_;
};

class Setup : public NodeBase {
 public:
  explicit Setup(Installation& installation);
  const std::wstring& Uid() const { return uid_; }

 private:
  std::wstring uid_;
};

class Event : public NodeBase {
 public:
  explicit Event(const std::wstring& applicationBuild);
  Json ToJson() override;
  NodePtr AddChild(const NodePtr& node);
  NodePtr FindChild(const std::string& name) const;
  void RemoveChild(const NodePtr& node);
  const std::list<NodePtr>& Children() const { return children_; }

 private:
  std::string timeBegin_;
  std::string timeEnd_;
  std::list<NodePtr> children_;
};

class Application : public NodeBase {
 public:
  explicit Application(const std::wstring& build);
  Json ToJson() override;
  void SetBuild(const std::wstring& build) { build_ = build; }

 private:
  std::wstring build_;
};

class System : public NodeBase {
 public:
  System();
  // A node of given identifiers, as the collection would give them.
  explicit System(const SystemID& id);

 private:
  void Write(const SystemID& id);
};

class InstallerStep : public NodeBase {
 public:
  InstallerStep() : NodeBase("installer") { json_ = Json::object(); }
  Json ToJson() override;
  void SetCommandLine(const std::wstring& cmd) { json_["cmd"] = ToText(cmd); }
  void SetBuild(const std::wstring& build) { json_["build"] = ToText(build); }
  void SetConfigId(const std::wstring& configId) { json_["configId"] = ToText(configId); }
  void SetLanguage(const std::wstring& language) { json_["language"] = ToText(language); }
  void SetMode(uint32_t mode) { mode_ = mode; }

 private:
  static std::string ToText(const std::wstring& text);
  uint32_t mode_ = 0;
};

// Nodes that carry a given JSON value unchanged.
class JsonNode : public NodeBase {
 public:
  JsonNode(std::string name, Json value) : NodeBase(std::move(name)) { json_ = std::move(value); }
};
class OriginDownloaderParams : public JsonNode {
 public:
  explicit OriginDownloaderParams(Json value) : JsonNode("downloaderParams", std::move(value)) {}
};
class CurrentDownloaderParams : public JsonNode {
 public:
  explicit CurrentDownloaderParams(Json value) : JsonNode("currentDownloaderParams", std::move(value)) {}
};
class PrevVersionDownloaderParams : public JsonNode {
 public:
  explicit PrevVersionDownloaderParams(Json value) : JsonNode("prevDownloaderParams", std::move(value)) {}
};
class GeoIP : public JsonNode {
 public:
  explicit GeoIP(Json value) : JsonNode("geoIP", std::move(value)) {}
};

class ThankYou : public NodeBase {
 public:
  explicit ThankYou(const std::wstring& url);
};
class AppOpen : public NodeBase {
 public:
  AppOpen(const std::string& name, bool status, const std::string& error);
};
class InstallerError : public NodeBase {
 public:
  InstallerError(const std::wstring& description, int32_t code);
};
class Cancel : public NodeBase {
 public:
  Cancel(const std::string& step, const std::string& reason);
};
class Upgrade : public NodeBase {
 public:
  Upgrade(const std::wstring& product, const std::wstring& prevConfigId, const std::wstring& prevInstallationId,
          const std::wstring& prevParams, const std::wstring& status);
};

// A node whose JSON is the array of its items, rebuilt on every write.
class ListNode : public NodeBase {
 public:
  explicit ListNode(std::string name) : NodeBase(std::move(name)) { json_ = Json::array(); }
  Json ToJson() override;
  void Append(const NodePtr& item) { items_.push_back(item); }
  void Clear() {
    items_.clear();
    json_ = Json::array();
  }
  const std::list<NodePtr>& Items() const { return items_; }

 protected:
  std::list<NodePtr> items_;
};
class Download : public ListNode {
 public:
  Download() : ListNode("download") {}
};
class Install : public ListNode {
 public:
  Install() : ListNode("install") {}
};
class Uninstall : public ListNode {
 public:
  Uninstall() : ListNode("uninstall") {}
};
class Offer : public ListNode {
 public:
  Offer() : ListNode("monetizationOffer") {}
};
class OptionsInfo : public ListNode {
 public:
  OptionsInfo() : ListNode("optionsInfo") {}
  Json ToJson() override;
};
class Clicks : public ListNode {
 public:
  Clicks() : ListNode("clicks") {}
  // A click equal to the last one is dropped.
  void Add(const NodePtr& click);
};

class DownloadItemBase : public NodeBase {
 public:
  DownloadItemBase(std::string name, const std::wstring& itemName, const std::wstring& status, int32_t timeSec,
                   int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link);
};
class DownloadItemModule : public DownloadItemBase {
 public:
  DownloadItemModule(const std::wstring& name, const std::wstring& version, const std::wstring& status,
                     int32_t timeSec, int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link,
                     int32_t progress, const std::wstring& error, int32_t errorCode);
};
class DownloadItemExternalApp : public DownloadItemBase {
 public:
  DownloadItemExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec, int32_t fileSizeB,
                          int32_t speedBPerSec, const std::wstring& link)
      : DownloadItemBase("externalApp", name, status, timeSec, fileSizeB, speedBPerSec, link) {}
};

class InstallItemBase : public NodeBase {
 public:
  using NodeBase::NodeBase;
  void Fill(const std::wstring& name, const std::wstring& status, int32_t timeSec, const std::wstring& browser);
};
class InstallItemExternalApp : public InstallItemBase {
 public:
  InstallItemExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                         const std::wstring& browser)
      : InstallItemBase("externalApp") {
    Fill(name, status, timeSec, browser);
  }
};
class InstallItemModule : public NodeBase {
 public:
  InstallItemModule(const std::wstring& name, const std::wstring& fileName, const std::wstring& version,
                    const std::wstring& upgradeCode, const std::wstring& status, int32_t timeSec, int32_t progress,
                    const std::wstring& error, int32_t errorCode);
};
class UninstallItemModule : public NodeBase {
 public:
  UninstallItemModule(const std::wstring& name, const std::wstring& version, const std::wstring& upgradeCode,
                      const std::wstring& productCode, const std::wstring& product);
};
class OfferItem : public NodeBase {
 public:
  OfferItem(const std::string& name, const std::string& partnerId, bool accepted, const std::wstring& browser);
};
class OptionItemInfo : public NodeBase {
 public:
  OptionItemInfo(int32_t kind, const std::string& name, const std::string& value);
  bool Less(const INode* other) const override;
  int32_t Kind() const { return kind_; }

 private:
  int32_t kind_;
};
class Click : public NodeBase {
 public:
  Click(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
        const std::string& linkName, const std::string& url);
  bool Equals(const INode* other) override;
};

}  // namespace AnalyticsLib
