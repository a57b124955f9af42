// The one implementation of IStatist.
#pragma once

#include "IStatist.h"
#include "Nodes.h"

#include <mutex>

namespace AnalyticsLib {

class Statist : public IStatist {
 public:
  ~Statist() override = default;
  void Init(const std::wstring& productCode, const std::wstring& productTitle,
            const std::wstring& applicationBuild) override;
  std::wstring GetInstallationId() override;
  std::wstring OnThankYou(const std::wstring& url) override;
  std::wstring OnAppOpen(const std::string& name, bool status, const std::string& error) override;
  void SetApplicationBuild(const std::wstring& build) override;
  void SetDownloaderParams(const Json& origin, const Json& current) override;
  void SetPrevDownloaderParams(const Json& previous) override;
  void SetGeoIP(const Json& location) override;
  void SetCommandLine(const std::wstring& cmd) override;
  void SetLanguage(const std::wstring& language) override;
  void SetBuild(const std::wstring& build) override;
  void SetConfigId(const std::wstring& configId) override;
  void SetInstallerMode(uint32_t mode) override;
  void SetInstallerError(const std::wstring& description, int32_t code) override;
  void SetCancel(const std::string& step, const std::string& reason) override;
  void SetUpgrade(const std::wstring& product, const std::wstring& prevConfigId,
                  const std::wstring& prevInstallationId, const std::wstring& prevParams,
                  const std::wstring& status) override;
  void AddDownloadModule(const std::wstring& name, const std::wstring& version, const std::wstring& status,
                         int32_t timeSec, int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link,
                         int32_t progress, const std::wstring& error, int32_t errorCode) override;
  void AddDownloadExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                              int32_t fileSizeB, int32_t speedBPerSec, const std::wstring& link) override;
  void AddInstallModule(const std::wstring& name, const std::wstring& fileName, const std::wstring& version,
                        const std::wstring& upgradeCode, const std::wstring& status, int32_t timeSec, int32_t progress,
                        const std::wstring& error, int32_t errorCode) override;
  void AddInstallExternalApp(const std::wstring& name, const std::wstring& status, int32_t timeSec,
                             const std::wstring& browser) override;
  void AddUninstallModule(const std::wstring& name, const std::wstring& version, const std::wstring& upgradeCode,
                          const std::wstring& productCode, const std::wstring& product) override;
  void AddOffer(const std::string& name, const std::string& partnerId, bool accepted,
                const std::wstring& browser) override;
  void AddOptionItem(int32_t kind, const std::string& name, const std::string& value) override;
  void ResetOptions() override;
  void AddClick(const std::string& view, const std::string& src, const std::string& ctrl, int32_t linkId,
                const std::string& linkName, const std::string& url) override;
  bool Send(const std::shared_ptr<http::Settings>& settings) override;
  bool Resend(const std::shared_ptr<http::Settings>& settings) override;

 private:
  // The documents stored by earlier runs, as the file holds them now; null when none.
  Json LoadStoredQueue();
  template <class List>
  std::shared_ptr<List> FindOrAddList(const std::string& name);
  void Replace(const NodePtr& node);

  std::recursive_mutex lock_;
  std::wstring folder_;
  std::unique_ptr<Setup> setup_;
  std::shared_ptr<OptionsInfo> options_;
  std::shared_ptr<Clicks> clicks_;
  std::shared_ptr<Event> event_;
  std::shared_ptr<InstallerStep> installerStep_;
  // What the stored file held at Init; what Send delivers is read again under the queue lock.
  Json queue_;
  // The documents of this run, in the order Send made them.
  Json ownDocuments_ = Json::array();
};

}  // namespace AnalyticsLib
