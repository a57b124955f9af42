#include "InstallerSettingsImpl.h"

#include "CommandLineArgs.h"
#include "Log.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>

#include <boost/algorithm/string/predicate.hpp>

#include <iterator>
#include <sstream>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";
const wchar_t kProductName[] = L"Tarn PDF Desktop 14";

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

}  // namespace

std::wstring GetProductRegistryKey() { return std::wstring(L"Software\\") + kProductName; }

InstallerSettingsImpl& InstallerSettingsImpl::Instance() {
  static InstallerSettingsImpl instance;
  return instance;
}

InstallerSettingsImpl::InstallerSettingsImpl() : InstallerSettingsImpl(SettingsSources::Process()) {}

InstallerSettingsImpl::InstallerSettingsImpl(SettingsSources given)
    : sources(std::move(given)), manager(sources.resourceText) {
  FinalConstruct();
}

InstallerSettingsImpl::~InstallerSettingsImpl() = default;

void InstallerSettingsImpl::FinalConstruct() {
  if (initialized.load()) return;
  CommandLineArgs args(sources.commandLine);
  // Build and registration runs need no settings.
  if ((!sources.commandLine.empty() && args.HasSwitch(L"-build")) || args.HasSwitch(L"/regserver") ||
      args.HasSwitch(L"/unregserver")) {
    initialized.store(true);
    return;
  }
  if (!LoadJsonSettings()) return;
  PatchExistentSettings();
  ReadImmutableFlags();
  initialized.store(true);
}

bool InstallerSettingsImpl::LoadJsonSettings() {
  settingsValid.store(false);
  const std::string text = sources.resourceText ? sources.resourceText(kSettingsDocumentResourceId) : std::string();
  if (text.empty()) return false;
  try {
    const std::string immutableKey = ImmutableKey();
    const std::string documentKey = DocumentKey();
    document = Ordered::parse(text);
    Sorted sorted = Sorted::parse(text);
    if (manager.VerifySettings(sorted, immutableKey, documentKey))
      settingsValid.store(manager.ValidateSettings(sorted));
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << "LoadJsonSettings failed: " << e.what();
    settingsValid.store(false);
  } catch (...) {
    settingsValid.store(false);
  }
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
  try {
    fs::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Sorted for the signature checks, order-preserving for the merge in the file's order.
    const Sorted existing = Sorted::parse(text);
    const Ordered existingOrdered = Ordered::parse(text);

    JsonSettingsManagerImpl verifier(sources.resourceText);
    const Sorted& existingImmutable = existing.at("applicationSettings").at("immutable");
    if (verifier.VerifySignature(existingImmutable, ImmutableKey())) {
      const std::string loadedId =
          document.at("applicationSettings").at("immutable").at("configId").get<std::string>();
      const std::string existingId = existingImmutable.at("configId").get<std::string>();
      if (!boost::algorithm::iequals(loadedId, existingId)) configIdChanged.store(true);
    }

    if (!verifier.VerifySignature(existing.at("applicationSettings").at("mutable"), DocumentKey())) return;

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
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
  } catch (...) {
  }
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

}  // namespace VeldInstaller
