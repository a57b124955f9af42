// The installer's one entry to analytics: every call copies its arguments, queues the matching
// operation for the one analytics worker thread and returns; only the waits and Destroy block.
#pragma once

#include "FileVersion.h"

#include <IStatist.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Downloader;
namespace http {
class Settings;
}

// The number analytics carries for the run's road.
std::string InstallerModeName(uint32_t mode);

class StatImpl {
 public:
  static StatImpl& Instance();
  // Stops and joins the worker; queued operations are dropped. Every later call does nothing.
  static void Destroy();
  // True while the analytics worker runs.
  static bool IsRunning();
  // The product and its data folder are removed: a document that cannot be sent from now on is
  // dropped, as no later run would send it, rather than stored in a folder made anew for it.
  static void ProductRemoved();

  void InitStatistics(uint32_t mode, const std::wstring& commandLine);
  void WaitForInit();
  uint32_t GetInstallerMode();
  std::wstring GetThankPageInfo();
  std::wstring GetInstallationId();

  void OverrideAppVersion(const std::wstring& version);
  void SetLanguage(const std::wstring& language);
  void SetInstallerMode(uint32_t mode);
  void SetInstallerError(const std::wstring& description, int32_t code);
  void SetPageId(const std::string& pageId);
  void SetCancelEvent(const std::string& reason);
  void OnThankPage(const std::wstring& address);
  void OnAppOpen(const std::string& name, bool status, const std::string& error);
  void SetUpgradeInfo(const std::wstring& product, const std::wstring& prevConfigId,
                      const std::wstring& prevInstallationId, const std::wstring& prevParams,
                      const std::wstring& status);
  void AppendUninstalledModule(const std::wstring& name, const std::wstring& version, const std::wstring& upgradeCode,
                               const std::wstring& productCode, const std::wstring& product);
  void AppendDowloadModule(bool success, const std::wstring& name, const std::wstring& packagePath,
                           const std::wstring& error, int32_t errorCode, const std::shared_ptr<Downloader>& downloader);
  void AppendInstallModule(bool success, const std::wstring& name, const Config::FileVersion& version,
                           const std::wstring& packagePath, const std::wstring& upgradeCode, uint64_t startTick,
                           const std::wstring& error, int32_t errorCode);
  void AppendMonetizationOfferModule(const std::string& name, const std::string& partnerId, bool accepted,
                                     const std::wstring& browser);
  void AddOptionItemInfo(int32_t kind, const std::string& name, const std::string& value);
  void ResetOptions();
  void OnClick(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
               const std::string& linkName, const std::string& url);
  void Send(bool wait);
  void WaitForSend();
  void ResendStatistics();
  // Delivers what earlier runs stored and could not send, on the caller's thread and without a
  // document of this run: the update check that finds nothing to do starts no analytics.
  void ResendStoredStatistics();

  // The derived figures of a download item: milliseconds as "timeSec" and bytes per
  // millisecond as "speedBPerSec", as the service has always received them.
  struct DownloadFigures {
    int32_t timeSec = 0;
    int32_t fileSizeB = 0;
    int32_t speedBPerSec = 0;
    int32_t progress = 0;
  };
  static DownloadFigures DownloadItemFigures(uint64_t startTick, uint64_t endTick, uint32_t bytes, uint32_t percent);
  // Whole seconds from the start tick to now; 0 without a start tick.
  static int32_t InstallSeconds(uint64_t startTick, uint32_t nowTick);

  struct Testing {
    using StatistFactory = std::function<std::shared_ptr<AnalyticsLib::IStatist>(
        const std::wstring&, const std::wstring&, const std::wstring&)>;
    // The library object's maker; empty restores the library's.
    static void SetStatistFactory(StatistFactory factory);
    static void SetHttpSettingsFactory(std::function<std::shared_ptr<http::Settings>()> factory);
    // The bounds of WaitForInit (60 s) and of a send wait begun before the send (16 s).
    static void SetWaitBounds(std::chrono::milliseconds init, std::chrono::milliseconds send);
    // A new front end, as a new process has (after Destroy).
    static void Recreate();
  };

  struct Data;

 private:
  StatImpl() = default;
  std::shared_ptr<Data> GetData() const;
};
