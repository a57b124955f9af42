// The store of download parameters: the current set of the running installer's DOWNLOAD
// resource and the origin set of the first installation, kept signed in the registry value
// "Common data".
#pragma once

#include "DownloadArguments.h"
#include "DownloadParamsSources.h"
#include "WebDownloader.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace VeldInstaller {

class WebDownloaderDataImpl : public IWebDownloaderData {
 public:
  // Builds both sets at once (resource, registry, defaults, location, "mkey2").
  explicit WebDownloaderDataImpl(DownloadParamsSources sources);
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

  // The non-empty entries signed as one object; null for a set without values or when the
  // signature cannot be made.
  static nlohmann::json GetJsonObjFrom(const DownloadArguments& params);
  // Replaces the member "mkey2" of "params" with the installation id.
  static void UpdateMkey2InParams(DownloadArguments& params, const std::wstring& installationId);
  // Drops a "params" that holds nothing but "configId=" + the configuration id.
  static void RemoveConfigIdOnlyParams(DownloadArguments& params, const std::wstring& configId);

 private:
  void LoadDownloaderParams();
  DownloadArguments LoadOriginDownloaderParamsOrUseCurrent(const DownloadArguments& current);
  DownloadArguments LoadParamsFromJsonFromRegistry();

  DownloadParamsSources sources;
  std::recursive_mutex mutex;
  std::wstring version;
  DownloadArguments originParams;
  DownloadArguments currentParams;
  bool originNeedsSave = false;
};

}  // namespace VeldInstaller
