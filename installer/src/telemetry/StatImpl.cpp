#include "StatImpl.h"

#include "CrashHandlerHttpSettings.h"
#include "OptionsImpl.h"
#include "GeoIpDetector.h"
#include "InstallableModules.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"
#include "MsiObject.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "WebDownloader.h"

#include <Downloader.h>
#include <InstallationId.h>
#include <Log.h>
#include <Nodes.h>
#include <Sender.h>

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/timefn.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

using Factory = StatImpl::Testing::StatistFactory;
using SettingsFactory = std::function<std::shared_ptr<http::Settings>()>;

std::mutex g_seamMutex;
Factory g_factory;
SettingsFactory g_settingsFactory;
std::chrono::milliseconds g_initBound{60000};
std::chrono::milliseconds g_sendBound{16000};

std::atomic<bool> g_alive{false};

std::shared_ptr<AnalyticsLib::IStatist> MakeStatist(const std::wstring& product, const std::wstring& title,
                                                    const std::wstring& build) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    factory = g_factory;
  }
  return factory ? factory(product, title, build) : AnalyticsLib::CreateStatistImpl(product, title, build);
}

std::shared_ptr<http::Settings> MakeHttpSettings() {
  SettingsFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    factory = g_settingsFactory;
  }
  if (factory) return factory();
  // The run's own settings: its proxy, its credentials and its certificate checking.
  try {
    if (auto settings = VeldInstaller::Options::OptionsImpl::Instance().CreateHttpSettings()) return settings;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "CreateHttpSettings: " << e.what();
  }
  return std::make_shared<VeldInstaller::CrashHandlerHttpSettings>();
}

template <class F>
void Note(Log::Level::Enum level, F&& text) {
  try {
    LOG_RECORD(level, L"inst") << text();
  } catch (...) {
  }
}

// Runs one operation; its failure is logged under its name and goes no further.
template <class F>
void Guarded(const char* name, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Note(Log::Level::Error, [&] { return std::string(name) + ": " + e.what(); });
  } catch (...) {
  }
}

// The installed application's version: the main module by its second upgrade code, then its first.
std::wstring InstalledAppVersion() {
  const ModuleInfo& main = InstallableModules.at(1);
  Config::FileVersion version = VeldInstaller::MsiProduct(main.upgradeCodeX86, false).GetFileVersion();
  if (version == Config::FileVersion()) version = VeldInstaller::MsiProduct(main.upgradeCodeX64, false).GetFileVersion();
  return version == Config::FileVersion() ? std::wstring() : version.ToWString();
}

nlohmann::ordered_json ParamsObject(const VeldInstaller::DownloadArguments& arguments) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : arguments) object[winsim::ToUtf8(name)] = winsim::ToUtf8(value);
  return object;
}

}  // namespace

std::string InstallerModeName(uint32_t mode) { return AnalyticsLib::InstallerModeName(mode); }

struct StatImpl::Data {
  std::shared_ptr<AnalyticsLib::IStatist> statist;  // read and written through the atomic functions
  boost::asio::io_context ioContext;
  boost::thread_group workerThreads;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
  std::mutex startMutex;  // guards workGuard against two first starts
  std::mutex initMutex;
  std::condition_variable initCondition;
  std::mutex sendMutex;
  std::condition_variable sendCondition;
  std::wstring installationId;
  std::atomic<uint32_t> installerMode{0};
  std::string pageId;        // worker only
  std::string cancelReason;  // worker only
  std::mutex thankMutex;
  std::wstring thankPageInfo;

  std::shared_ptr<AnalyticsLib::IStatist> Statist() const { return std::atomic_load(&statist); }

  // Runs a worker operation's body; an exception never stops the worker.
  template <class F>
  void Post(const char* name, F&& body) {
    boost::asio::post(ioContext, [name, body = std::forward<F>(body)]() mutable { Guarded(name, body); });
  }
  // Posts a call of the library object, dropped when there is none when it runs.
  template <class F>
  void PostToStatist(const char* name, F&& call) {
    Post(name, [this, call = std::forward<F>(call)]() mutable {
      if (auto statist = Statist()) call(*statist);
    });
  }

  void WorkerInit(const std::wstring& commandLine);
  void SetDownloadsParams();
  void SetLocationInfo();
  void WorkerSend();
  void WorkerResend();
  void JoinThreadpool();
};

namespace {
std::mutex g_dataMutex;
std::shared_ptr<StatImpl::Data> g_data;

// Tears the worker down when the process ends without Destroy.
struct AtExit {
  ~AtExit() { StatImpl::Destroy(); }
} g_atExit;
}  // namespace

StatImpl& StatImpl::Instance() {
  static StatImpl* instance = [] {
    {
      std::lock_guard<std::mutex> lock(g_dataMutex);
      if (!g_data) {
        auto data = std::make_shared<Data>();
        data->installationId = AnalyticsLib::GetOrGenarateInstallationID();
        g_data = data;
      }
    }
    g_alive = true;
    return new StatImpl();
  }();
  return *instance;
}

bool StatImpl::IsRunning() {
  if (!g_alive) return false;
  std::shared_ptr<Data> data;
  {
    std::lock_guard<std::mutex> lock(g_dataMutex);
    data = g_data;
  }
  if (!data) return false;
  std::lock_guard<std::mutex> lock(data->startMutex);
  return data->workGuard != nullptr;
}

std::shared_ptr<StatImpl::Data> StatImpl::GetData() const {
  if (!g_alive) return nullptr;
  std::lock_guard<std::mutex> lock(g_dataMutex);
  return g_data;
}

void StatImpl::Data::JoinThreadpool() {
  try {
    workerThreads.join_all();
  } catch (const std::exception& e) {
    Note(Log::Level::Error, [&] { return std::string("JoinThreadpool: ") + e.what(); });
  }
}

void StatImpl::Destroy() {
  std::shared_ptr<Data> data;
  {
    std::lock_guard<std::mutex> lock(g_dataMutex);
    data.swap(g_data);
  }
  if (data) {
    data->ioContext.stop();
    data->JoinThreadpool();
    std::atomic_store(&data->statist, std::shared_ptr<AnalyticsLib::IStatist>());
    data->workGuard.reset();
  }
  g_alive = false;
}

void StatImpl::InitStatistics(uint32_t mode, const std::wstring& commandLine) {
  auto data = GetData();
  if (!data) return;
  try {
    {
      std::lock_guard<std::mutex> lock(data->startMutex);
      if (data->workGuard) return;
      Note(Log::Level::Debug, [&] { return "init statistics, installer mode = \"" + InstallerModeName(mode) + "\""; });
      data->workGuard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          data->ioContext.get_executor());
      Data* raw = data.get();
      data->workerThreads.create_thread([raw] { raw->ioContext.run(); });
    }
    data->Post("InitStatistics", [raw = data.get(), commandLine] { raw->WorkerInit(commandLine); });
    SetInstallerMode(mode);
  } catch (const std::exception& e) {
    Note(Log::Level::Error, [&] { return std::string(e.what()); });
  } catch (...) {
  }
}

void StatImpl::Data::WorkerInit(const std::wstring& commandLine) {
  std::unique_lock<std::mutex> lock(initMutex);
  struct Signal {
    std::condition_variable& condition;
    ~Signal() { condition.notify_all(); }
  } signal{initCondition};
  Guarded("InitStatistics", [&] {
    const std::wstring version = InstalledAppVersion();
    auto& settings = VeldInstaller::InstallerSettingsImpl::Instance();
    auto made = MakeStatist(L"tarnPDF", settings.GetProductName(), version);
    std::atomic_store(&statist, made);
    if (!made) {
      Note(Log::Level::Error, [] { return "AnalyticsLib::CreateStatistImpl(...) return nullptr"; });
      return;
    }
    // Each of these steps fails on its own: the document still gets the run's command line,
    // build and configuration.
    SetDownloadsParams();
    SetLocationInfo();
    if (!commandLine.empty()) made->SetCommandLine(commandLine);
    made->SetBuild(VeldInstaller::GetInstallerVersion());
    made->SetConfigId(settings.GetConfigId());
  });
}

// The download parameters of this build and of the first installation.
void StatImpl::Data::SetDownloadsParams() {
  Guarded("SetDownloadsParams", [this] {
    auto made = Statist();
    if (!made) return;
    Note(Log::Level::Debug, [] { return "resolve downloadParams ..."; });
    auto& downloader = VeldInstaller::WebDownloader::Instance();
    made->SetDownloaderParams(ParamsObject(downloader.OriginDownloadParams()),
                              ParamsObject(downloader.CurrentDownloadParams()));
  });
}

// The location: its six fields first, then whatever else the answer carried.
void StatImpl::Data::SetLocationInfo() {
  Guarded("SetLocationInfo", [this] {
    auto made = Statist();
    if (!made) return;
    auto location = VeldInstaller::GeoIpDetector::Detect();
    if (!location) return;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["countryISO2"] = winsim::ToUtf8(location->countryISO2);
    object["country"] = winsim::ToUtf8(location->country);
    object["state"] = winsim::ToUtf8(location->state);
    object["city"] = winsim::ToUtf8(location->city);
    object["IPAddress"] = winsim::ToUtf8(location->IPAddress);
    object["status"] = winsim::ToUtf8(location->status);
    for (const auto& [name, value] : location->attributes.items())
      if (!object.contains(name)) object[name] = value;
    made->SetGeoIP(object);
  });
}

void StatImpl::WaitForInit() {
  auto data = GetData();
  if (!data) return;
  std::unique_lock<std::mutex> lock(data->initMutex);
  if (!data->Statist()) {
    std::chrono::milliseconds bound;
    {
      std::lock_guard<std::mutex> seam(g_seamMutex);
      bound = g_initBound;
    }
    data->initCondition.wait_for(lock, bound);
  }
}

uint32_t StatImpl::GetInstallerMode() {
  auto data = GetData();
  return data ? data->installerMode.load() : 0;
}

std::wstring StatImpl::GetThankPageInfo() {
  auto data = GetData();
  if (!data) return std::wstring();
  std::lock_guard<std::mutex> lock(data->thankMutex);
  return data->thankPageInfo;
}

std::wstring StatImpl::GetInstallationId() {
  auto data = GetData();
  return data ? data->installationId : std::wstring();
}

void StatImpl::OverrideAppVersion(const std::wstring& version) {
  if (auto data = GetData())
    data->PostToStatist("OverrideAppVersion", [version](AnalyticsLib::IStatist& s) { s.SetApplicationBuild(version); });
}

void StatImpl::SetLanguage(const std::wstring& language) {
  if (auto data = GetData())
    data->PostToStatist("SetLanguage", [language](AnalyticsLib::IStatist& s) { s.SetLanguage(language); });
}

void StatImpl::SetInstallerMode(uint32_t mode) {
  auto data = GetData();
  if (!data) return;
  data->installerMode = mode;
  data->PostToStatist("SetInstallerMode", [mode](AnalyticsLib::IStatist& s) {
    Note(Log::Level::Debug, [&] { return "Set installer mode to \"" + InstallerModeName(mode) + "\""; });
    s.SetInstallerMode(mode);
  });
}

void StatImpl::SetInstallerError(const std::wstring& description, int32_t code) {
  if (auto data = GetData())
    data->PostToStatist("SetInstallerError",
                        [description, code](AnalyticsLib::IStatist& s) { s.SetInstallerError(description, code); });
}

void StatImpl::SetPageId(const std::string& pageId) {
  auto data = GetData();
  if (!data || pageId.empty()) return;
  data->Post("SetPageId", [raw = data.get(), pageId] {
    // The page the user saw before an interruption stays the one reported.
    if (raw->pageId.empty() || pageId.find("interrupt") == std::string::npos) raw->pageId = pageId;
  });
}

void StatImpl::SetCancelEvent(const std::string& reason) {
  auto data = GetData();
  if (!data) return;
  data->Post("SetCancelEvent", [raw = data.get(), reason] {
    if (raw->cancelReason.empty() || reason.find("interrupt") == std::string::npos) raw->cancelReason = reason;
    if (auto statist = raw->Statist()) statist->SetCancel(raw->pageId, raw->cancelReason);
  });
}

void StatImpl::OnThankPage(const std::wstring& address) {
  auto data = GetData();
  if (!data) return;
  data->Post("OnThankPage", [raw = data.get(), address] {
    if (auto statist = raw->Statist()) {
      std::wstring time = statist->OnThankYou(address);
      std::lock_guard<std::mutex> lock(raw->thankMutex);
      raw->thankPageInfo = time;
    }
  });
}

void StatImpl::OnAppOpen(const std::string& name, bool status, const std::string& error) {
  if (auto data = GetData())
    data->PostToStatist("OnAppOpen", [=](AnalyticsLib::IStatist& s) { s.OnAppOpen(name, status, error); });
}

void StatImpl::SetUpgradeInfo(const std::wstring& product, const std::wstring& prevConfigId,
                              const std::wstring& prevInstallationId, const std::wstring& prevParams,
                              const std::wstring& status) {
  if (auto data = GetData())
    data->PostToStatist("SetUpgradeInfo", [=](AnalyticsLib::IStatist& s) {
      s.SetUpgrade(product, prevConfigId, prevInstallationId, prevParams, status);
    });
}

void StatImpl::AppendUninstalledModule(const std::wstring& name, const std::wstring& version,
                                       const std::wstring& upgradeCode, const std::wstring& productCode,
                                       const std::wstring& product) {
  if (auto data = GetData())
    data->PostToStatist("AppendUninstalledModule", [=](AnalyticsLib::IStatist& s) {
      s.AddUninstallModule(name, version, upgradeCode, productCode, product);
    });
}

StatImpl::DownloadFigures StatImpl::DownloadItemFigures(uint64_t startTick, uint64_t endTick, uint32_t bytes,
                                                        uint32_t percent) {
  DownloadFigures figures;
  if (endTick > startTick) {
    const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(endTick - startTick));
    figures.timeSec = elapsed < 0 ? 0 : elapsed;
  }
  figures.fileSizeB = static_cast<int32_t>(bytes);
  if (figures.timeSec > 0) figures.speedBPerSec = static_cast<int32_t>(bytes / static_cast<uint32_t>(figures.timeSec));
  figures.progress = static_cast<int32_t>(percent > 100 ? 100 : percent);
  return figures;
}

int32_t StatImpl::InstallSeconds(uint64_t startTick, uint32_t nowTick) {
  if (startTick == 0) return 0;
  const int32_t elapsed = static_cast<int32_t>(nowTick - static_cast<uint32_t>(startTick));
  return std::abs(elapsed) / 1000;
}

void StatImpl::AppendDowloadModule(bool success, const std::wstring& name, const std::wstring& packagePath,
                                   const std::wstring& error, int32_t errorCode,
                                   const std::shared_ptr<Downloader>& downloader) {
  auto data = GetData();
  if (!data) return;
  data->PostToStatist("AppendDowloadModule", [=](AnalyticsLib::IStatist& s) {
    const std::wstring version = VeldInstaller::GetMsiPackageVersion(packagePath);
    DownloadFigures figures;
    std::wstring link;
    if (downloader) {
      link = winsim::FromUtf8(downloader->GetUrl());
      figures = DownloadItemFigures(downloader->GetStartTick(), downloader->GetEndTick(),
                                    downloader->GetReceivedBytes(), downloader->GetProgress());
    }
    s.AddDownloadModule(name, version, success ? L"success" : L"fail", figures.timeSec, figures.fileSizeB,
                        figures.speedBPerSec, link, figures.progress, error, errorCode);
  });
}

void StatImpl::AppendInstallModule(bool success, const std::wstring& name, const Config::FileVersion& version,
                                   const std::wstring& packagePath, const std::wstring& upgradeCode,
                                   uint64_t startTick, const std::wstring& error, int32_t errorCode) {
  auto data = GetData();
  if (!data) return;
  // What the installation reached, read now: the next one may have started when the worker runs.
  const int32_t progress = success ? 100 : std::min(VeldInstaller::MsiObject::GetReportedPercentage(), 100);
  data->PostToStatist("AppendInstallModule", [=](AnalyticsLib::IStatist& s) {
    Config::FileVersion reported = version;
    if (reported == Config::FileVersion())
      VeldInstaller::ParseVersionString(winsim::filesystem::path(packagePath).filename().wstring(), reported);
    const std::wstring fileName = winsim::filesystem::path(packagePath).filename().wstring();
    s.AddInstallModule(name, fileName, reported.ToWString(), upgradeCode, success ? L"success" : L"fail",
                       InstallSeconds(startTick, GetTickCount()), progress, error, errorCode);
  });
}

void StatImpl::AppendMonetizationOfferModule(const std::string& name, const std::string& partnerId, bool accepted,
                                             const std::wstring& browser) {
  if (auto data = GetData())
    data->PostToStatist("AppendMonetizationOfferModule",
                        [=](AnalyticsLib::IStatist& s) { s.AddOffer(name, partnerId, accepted, browser); });
}

void StatImpl::AddOptionItemInfo(int32_t kind, const std::string& name, const std::string& value) {
  if (auto data = GetData())
    data->PostToStatist("AddOptionItemInfo", [=](AnalyticsLib::IStatist& s) { s.AddOptionItem(kind, name, value); });
}

void StatImpl::ResetOptions() {
  if (auto data = GetData()) data->PostToStatist("ResetOptions", [](AnalyticsLib::IStatist& s) { s.ResetOptions(); });
}

void StatImpl::OnClick(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
                       const std::string& linkName, const std::string& url) {
  if (auto data = GetData())
    data->PostToStatist("OnClick",
                        [=](AnalyticsLib::IStatist& s) { s.AddClick(view, src, ctrl, linkId, linkName, url); });
}

void StatImpl::Data::WorkerSend() {
  if (!Statist()) return;
  std::unique_lock<std::mutex> lock(sendMutex);
  if (!Statist()) return;
  struct Finish {
    Data& data;
    ~Finish() {
      data.sendCondition.notify_all();
      std::atomic_store(&data.statist, std::shared_ptr<AnalyticsLib::IStatist>());
    }
  } finish{*this};
  auto local = Statist();
  local->Send(MakeHttpSettings());
}

namespace {
// The send wait: to the end of a running send, or a bounded wait for one not begun.
bool SendWait(StatImpl::Data& data) {
  if (!data.Statist()) return false;
  std::unique_lock<std::mutex> lock(data.sendMutex);
  if (!data.Statist()) return false;
  std::chrono::milliseconds bound;
  {
    std::lock_guard<std::mutex> seam(g_seamMutex);
    bound = g_sendBound;
  }
  return data.sendCondition.wait_for(lock, bound) == std::cv_status::no_timeout;
}
}  // namespace

void StatImpl::Send(bool wait) {
  auto data = GetData();
  if (!data) return;
  if (!data->Statist()) {
    Note(Log::Level::Warning, [&] {
      return "Sending statistic failed, StatImpl not initialized, InstallerMode: " +
             InstallerModeName(data->installerMode.load());
    });
    return;
  }
  Note(Log::Level::Debug, [] { return "Sending statistic ..."; });
  data->Post("Send", [raw = data.get()] { raw->WorkerSend(); });
  if (wait) {
    Note(Log::Level::Debug, [] { return "Wait for sending statistic ..."; });
    if (SendWait(*data)) Note(Log::Level::Debug, [] { return "Statistic sent"; });
  }
}

void StatImpl::WaitForSend() {
  Note(Log::Level::Debug, [] { return "Wait for sending statistic ..."; });
  auto data = GetData();
  if (!data) return;
  if (SendWait(*data)) Note(Log::Level::Debug, [] { return "Statistic sent"; });
}

void StatImpl::Data::WorkerResend() {
  auto second = MakeStatist(L"tarnPDF", VeldInstaller::InstallerSettingsImpl::Instance().GetProductName(),
                            InstalledAppVersion());
  if (second) second->Resend(MakeHttpSettings());
}

void StatImpl::ProductRemoved() { AnalyticsLib::KeepUnsentDocuments(false); }

void StatImpl::ResendStatistics() {
  auto data = GetData();
  if (!data) return;
  {
    std::lock_guard<std::mutex> lock(data->startMutex);
    if (!data->workGuard) return;
  }
  data->Post("ResendStatistics", [raw = data.get()] { raw->WorkerResend(); });
}

void StatImpl::ResendStoredStatistics() {
  auto data = GetData();
  if (!data) return;
  Guarded("ResendStatistics", [raw = data.get()] { raw->WorkerResend(); });
}

void StatImpl::Testing::SetStatistFactory(StatistFactory factory) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_factory = std::move(factory);
}

void StatImpl::Testing::SetHttpSettingsFactory(std::function<std::shared_ptr<http::Settings>()> factory) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_settingsFactory = std::move(factory);
}

void StatImpl::Testing::SetWaitBounds(std::chrono::milliseconds init, std::chrono::milliseconds send) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_initBound = init;
  g_sendBound = send;
}

void StatImpl::Testing::Recreate() {
  StatImpl::Destroy();
  auto data = std::make_shared<Data>();
  data->installationId = AnalyticsLib::GetOrGenarateInstallationID();
  {
    std::lock_guard<std::mutex> lock(g_dataMutex);
    g_data = data;
  }
  g_alive = true;
}
