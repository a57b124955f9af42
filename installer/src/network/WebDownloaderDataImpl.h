// The store of download parameters: the current set of the running installer's DOWNLOAD
// resource and the origin set of the first installation, kept signed in the registry value
// "Common data".
#pragma once

#include "DownloadArguments.h"
#include "DownloadParamsSources.h"
#include "WebDownloader.h"

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace VeldInstaller {

class WebDownloaderDataImpl : public IWebDownloaderData {
 public:
  // Builds both sets at once (resource, registry, defaults, location, "mkey2"). The location is
  // asked on a thread of its own: no value but "country_iso2" depends on it, so only what reads
  // the origin set whole, or that value, waits for its answer.
  explicit WebDownloaderDataImpl(DownloadParamsSources sources);
  // Waits for the location's answer.
  ~WebDownloaderDataImpl() override;
  WebDownloaderDataImpl(const WebDownloaderDataImpl&) = delete;
  WebDownloaderDataImpl& operator=(const WebDownloaderDataImpl&) = delete;

  std::recursive_mutex& Mutex() override { return mutex; }
  std::optional<std::wstring> OriginParam(const std::wstring& key) override;
  std::wstring GetValueByParamName(const std::wstring& key) override;
  std::wstring GetVersion() override;
  void SetVersion(const std::wstring& value) override;
  const DownloadArguments& OriginDownloadParams() override;
  const DownloadArguments& CurrentDownloadParams() override;
  void SaveOriginDownloaderParams() override;
  void SaveParamsFileAndOpen() override;

  // Whether SaveOriginDownloaderParams writes in this run.
  bool OriginNeedsSave() const { return originNeedsSave; }
  // Waits until the location asked while the store was built has answered.
  void WaitForLocation() const;

  // The non-empty entries signed as one object; null for a set without values or when the
  // signature cannot be made.
  static nlohmann::json GetJsonObjFrom(const DownloadArguments& params);
  // Replaces the member "mkey2" of "params" with the installation id.
  static void UpdateMkey2InParams(DownloadArguments& params, const std::wstring& installationId);
  // Drops a "params" that holds nothing but "configId=" + the configuration id.
  static void RemoveConfigIdOnlyParams(DownloadArguments& params, const std::wstring& configId);

 private:
  void LoadDownloaderParams();
  // Completes the origin set with the location's country, once, when it has come.
  void TakeCountry();
  DownloadArguments LoadOriginDownloaderParamsOrUseCurrent(const DownloadArguments& current);
  DownloadArguments LoadParamsFromJsonFromRegistry();

  DownloadParamsSources sources;
  std::recursive_mutex mutex;
  std::wstring version;
  DownloadArguments originParams;
  DownloadArguments currentParams;
  bool originNeedsSave = false;
  std::shared_future<std::wstring> country;  // set by the constructor, then only read
  bool countryTaken = false;
};

// Waits for the location that the process's own store asked for, when the store was built: the
// process's end calls it before the HTTP library goes.
void WaitForProcessDownloadParams();

}  // namespace VeldInstaller
