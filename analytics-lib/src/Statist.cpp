#include "Statist.h"

#include "InstallationId.h"
#include "Sender.h"
#include "TextUtil.h"

#include "BoundedJson.h"
#include <Log.h>

#include <winsim/filesystem.h>
#include <winsim/handles.h>
#include <winsim/sync.h>

#include <iterator>

namespace fs = winsim::filesystem;

namespace AnalyticsLib {

namespace {

// Two runs of the installer may send at the same time (a COM server beside a wizard); the
// stored queue is read and rewritten under one machine-wide lock so neither loses or repeats
// the other's documents.
class QueueFileLock {
 public:
  QueueFileLock() {
    mutex_ = CreateMutexW(nullptr, FALSE, L"TarnPDFDesktop14 Analytics Queue");
    if (!mutex_) return;
    const DWORD wait = WaitForSingleObject(mutex_, 30000);
    owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (!owned_) {
      try {
        LOG_RECORD(Log::Level::Warning, L"anal") << "The analytics queue stays locked by another process";
      } catch (...) {
      }
    }
  }
  ~QueueFileLock() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  QueueFileLock(const QueueFileLock&) = delete;
  QueueFileLock& operator=(const QueueFileLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

}  // namespace

std::shared_ptr<IStatist> CreateStatistImpl(const std::wstring& productCode, const std::wstring& productTitle,
                                            const std::wstring& applicationBuild) {
  auto statist = std::make_shared<Statist>();
  statist->Init(productCode, productTitle, applicationBuild);
  return statist;
}

Json Statist::LoadStoredQueue() {
  const std::wstring path = StoredQueuePath(folder_);
  try {
    if (!fs::exists(path)) return nullptr;
    // The queue lies in a folder others can write: bounded like every outside document.
    std::string text;
    if (!BoundedJson::ReadFile(path, &text)) return nullptr;
    Json queue = BoundedJson::Parse<Json>(text);
    // Anything but a list of documents would make every later run fail to append its own.
    if (!queue.is_array()) throw std::runtime_error("installation-log.json holds no list of documents");
    return queue;
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "_LoadContent: " << e.what();
    } catch (...) {
    }
  }
  return nullptr;
}

void Statist::Init(const std::wstring& productCode, const std::wstring& productTitle,
                   const std::wstring& applicationBuild) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  folder_ = GetCommonFilesDir();
  event_ = std::make_shared<Event>(applicationBuild);
  const std::wstring uid = GetOrGenarateInstallationID();
  Installation installation(uid, productCode, productTitle);
  setup_ = std::make_unique<Setup>(installation);
  installerStep_ = std::make_shared<InstallerStep>();
  event_->AddChild(std::make_shared<System>());
  event_->AddChild(installerStep_);
  queue_ = LoadStoredQueue();
}

std::wstring Statist::GetInstallationId() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return setup_ ? setup_->Uid() : std::wstring();
}

void Statist::Replace(const NodePtr& node) {
  if (!event_) return;
  event_->RemoveChild(node);
  event_->AddChild(node);
}

std::wstring Statist::OnThankYou(const std::wstring& url) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_) return std::wstring();
  auto node = std::make_shared<ThankYou>(url);
  Replace(node);
  return FromUtf8(node->Value()["eventTime"].get<std::string>());
}

std::wstring Statist::OnAppOpen(const std::string& name, bool status, const std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_) return std::wstring();
  auto node = std::make_shared<AppOpen>(name, status, error);
  Replace(node);
  return FromUtf8(node->Value()["eventTime"].get<std::string>());
}

void Statist::SetApplicationBuild(const std::wstring& build) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_) return;
  if (auto application = std::dynamic_pointer_cast<Application>(event_->FindChild("application")))
    application->SetBuild(build);
}

void Statist::SetDownloaderParams(const Json& origin, const Json& current) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_ || !setup_) return;
  setup_->MutableValue()["downloaderParams"] = origin;
  Replace(std::make_shared<CurrentDownloaderParams>(current));
}

void Statist::SetPrevDownloaderParams(const Json& previous) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!setup_ || previous.is_null() || previous.empty()) return;
  setup_->MutableValue()["prevDownloaderParams"] = previous;
}

void Statist::SetGeoIP(const Json& location) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Replace(std::make_shared<GeoIP>(location));
}

void Statist::SetCommandLine(const std::wstring& cmd) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (installerStep_ && !cmd.empty()) installerStep_->SetCommandLine(cmd);
}

void Statist::SetLanguage(const std::wstring& language) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (installerStep_) installerStep_->SetLanguage(language);
}

void Statist::SetBuild(const std::wstring& build) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (installerStep_) installerStep_->SetBuild(build);
}

void Statist::SetConfigId(const std::wstring& configId) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (installerStep_) installerStep_->SetConfigId(configId);
}

void Statist::SetInstallerMode(uint32_t mode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (installerStep_) installerStep_->SetMode(mode);
}

void Statist::SetInstallerError(const std::wstring& description, int32_t code) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Replace(std::make_shared<InstallerError>(description, code));
}

void Statist::SetCancel(const std::string& step, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Replace(std::make_shared<Cancel>(step, reason));
}

void Statist::SetUpgrade(const std::wstring& product, const std::wstring& prevConfigId,
                         const std::wstring& prevInstallationId, const std::wstring& prevParams,
                         const std::wstring& status) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Replace(std::make_shared<Upgrade>(product, prevConfigId, prevInstallationId, prevParams, status));
}

template <class List>
std::shared_ptr<List> Statist::FindOrAddList(const std::string& name) {
  if (!event_) return nullptr;
  auto list = std::dynamic_pointer_cast<List>(event_->FindChild(name));
  if (!list) {
    list = std::make_shared<List>();
    event_->AddChild(list);
  }
  return list;
}

void Statist::AddDownloadModule(const std::wstring& name, const std::wstring& version, const std::wstring& status,
                                int32_t timeSec, int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link,
                                int32_t progress, const std::wstring& error, int32_t errorCode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (auto list = FindOrAddList<Download>("download"))
    list->Append(std::make_shared<DownloadItemModule>(name, version, status, timeSec, fileSizeB, speedBPerSec, link,
                                                      progress, error, errorCode));
}

void Statist::AddDownloadExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                                     int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (auto list = FindOrAddList<Download>("download"))
    list->Append(std::make_shared<DownloadItemExternalApp>(name, status, timeSec, fileSizeB, speedBPerSec, link));
}

void Statist::AddInstallModule(const std::wstring& name, const std::wstring& fileName, const std::wstring& version,
                               const std::wstring& upgradeCode, const std::wstring& status, int32_t timeSec,
                               int32_t progress, const std::wstring& error, int32_t errorCode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (auto list = FindOrAddList<Install>("install"))
    list->Append(std::make_shared<InstallItemModule>(name, fileName, version, upgradeCode, status, timeSec, progress,
                                                     error, errorCode));
}

void Statist::AddInstallExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                                    const std::wstring& browser) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (auto list = FindOrAddList<Install>("install"))
    list->Append(std::make_shared<InstallItemExternalApp>(name, status, timeSec, browser));
}

void Statist::AddUninstallModule(const std::wstring& name, const std::wstring& version,
                                 const std::wstring& upgradeCode, const std::wstring& productCode,
                                 const std::wstring& product) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (auto list = FindOrAddList<Uninstall>("uninstall"))
    list->Append(std::make_shared<UninstallItemModule>(name, version, upgradeCode, productCode, product));
}

void Statist::AddOffer(const std::string& name, const std::string& partnerId, bool accepted,
                       const std::wstring& browser) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!event_) return;
  auto offer = std::make_shared<Offer>();
  offer->Append(std::make_shared<OfferItem>(name, partnerId, accepted, browser));
  Replace(offer);
}

void Statist::AddOptionItem(int32_t kind, const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!options_) options_ = std::make_shared<OptionsInfo>();
  options_->Append(std::make_shared<OptionItemInfo>(kind, name, value));
}

void Statist::ResetOptions() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (options_) options_->Clear();
}

void Statist::AddClick(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
                       const std::string& linkName, const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!clicks_) clicks_ = std::make_shared<Clicks>();
  clicks_->Add(std::make_shared<Click>(view, src, ctrl, linkId, linkName, url));
}

bool Statist::Send(const std::shared_ptr<http::Settings>& settings) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  try {
    LOG_RECORD(Log::Level::Debug, L"anal") << "Sending statistic ...";
  } catch (...) {
  }
  if (setup_) {
    if (event_) {
      if (clicks_) event_->AddChild(clicks_);
      if (options_) event_->AddChild(options_);
      setup_->MutableValue()["event"] = event_->ToJson();
    }
    Json document = Json::object();
    document["setup"] = setup_->Value();
    ownDocuments_.push_back(std::move(document));
  }
  QueueFileLock queueLock;
  Json queue = LoadStoredQueue();
  if (!queue.is_array()) queue = Json::array();
  for (const auto& document : ownDocuments_) queue.push_back(document);
  const bool sent = SendPackage(folder_, queue, settings);
  try {
    LOG_RECORD(Log::Level::Debug, L"anal") << "Statistic sent, res " << (sent ? 1 : 0);
  } catch (...) {
  }
  return sent;
}

bool Statist::Resend(const std::shared_ptr<http::Settings>& settings) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (queue_.is_null() || queue_.empty()) return false;
  QueueFileLock queueLock;
  // Another run may have delivered or added documents since Init.
  Json queue = LoadStoredQueue();
  if (queue.is_null() || queue.empty()) return false;
  try {
    LOG_RECORD(Log::Level::Debug, L"anal") << "Resending statistic ...";
  } catch (...) {
  }
  const bool sent = SendPackage(folder_, queue, settings);
  try {
    LOG_RECORD(Log::Level::Debug, L"anal") << "Statistic sent, res " << (sent ? 1 : 0);
  } catch (...) {
  }
  return sent;
}

}  // namespace AnalyticsLib
