// The analytics library's face: one document for the run, its events, and its delivery.
#pragma once

#include <HttpClient.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace AnalyticsLib {

class IStatist {
 public:
  virtual ~IStatist() = default;
  virtual void Init(const std::wstring& productCode, const std::wstring& productTitle,
                    const std::wstring& applicationBuild) = 0;
  virtual std::wstring GetInstallationId() = 0;
  virtual std::wstring OnThankYou(const std::wstring& url) = 0;
  virtual std::wstring OnAppOpen(const std::string& name, bool status, const std::string& error) = 0;
  virtual void SetApplicationBuild(const std::wstring& build) = 0;
  virtual void SetDownloaderParams(const nlohmann::ordered_json& origin, const nlohmann::ordered_json& current) = 0;
  virtual void SetPrevDownloaderParams(const nlohmann::ordered_json& previous) = 0;
  virtual void SetGeoIP(const nlohmann::ordered_json& location) = 0;
  virtual void SetCommandLine(const std::wstring& cmd) = 0;
  virtual void SetLanguage(const std::wstring& language) = 0;
  virtual void SetBuild(const std::wstring& build) = 0;
  virtual void SetConfigId(const std::wstring& configId) = 0;
  virtual void SetInstallerMode(uint32_t mode) = 0;
  virtual void SetInstallerError(const std::wstring& description, int32_t code) = 0;
  virtual void SetCancel(const std::string& step, const std::string& reason) = 0;
  virtual void SetUpgrade(const std::wstring& product, const std::wstring& prevConfigId,
                          const std::wstring& prevInstallationId, const std::wstring& prevParams,
                          const std::wstring& status) = 0;
  virtual void AddDownloadModule(const std::wstring& name, const std::wstring& version, const std::wstring& status,
                                 int32_t timeSec, int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link,
                                 int32_t progress, const std::wstring& error, int32_t errorCode) = 0;
  virtual void AddDownloadExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                                      int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link) = 0;
  virtual void AddInstallModule(const std::wstring& name, const std::wstring& fileName, const std::wstring& version,
                                const std::wstring& upgradeCode, const std::wstring& status, int32_t timeSec,
                                int32_t progress, const std::wstring& error, int32_t errorCode) = 0;
  virtual void AddInstallExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                                     const std::wstring& browser) = 0;
  virtual void AddUninstallModule(const std::wstring& name, const std::wstring& version,
                                  const std::wstring& upgradeCode, const std::wstring& productCode,
                                  const std::wstring& product) = 0;
  virtual void AddOffer(const std::string& name, const std::string& partnerId, bool accepted,
                        const std::wstring& browser) = 0;
  virtual void AddOptionItem(int32_t kind, const std::string& name, const std::string& value) = 0;
  virtual void ResetOptions() = 0;
  virtual void AddClick(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
                        const std::string& linkName, const std::string& url) = 0;
  virtual bool Send(const std::shared_ptr<http::Settings>& settings) = 0;
  virtual bool Resend(const std::shared_ptr<http::Settings>& settings) = 0;
};

std::shared_ptr<IStatist> CreateStatistImpl(const std::wstring& productCode, const std::wstring& productTitle,
                                            const std::wstring& applicationBuild);

}  // namespace AnalyticsLib
