// The process's facade: its store reads the process's own sources.
#include "WebDownloader.h"
#include "WebDownloaderDataImpl.h"

namespace VeldInstaller {
namespace {

class ProcessLinkContext : public IWebLinkContext {
 public:
  explicit ProcessLinkContext(DownloadParamsSources sources) : sources(std::move(sources)) {}
  // No localiser exists before the view holder does; its answer is then "en".
  std::wstring GetLanguage() override { return L"en"; }
  std::wstring GetConfigId() override { return sources.configId(); }
  std::wstring GetOrGenerateInstallationID() override { return sources.installationId(); }

 private:
  DownloadParamsSources sources;
};

}  // namespace

WebDownloader& WebDownloader::Instance() {
  static WebDownloader instance(std::make_shared<WebDownloaderDataImpl>(DownloadParamsSources::Process()),
                                std::make_shared<ProcessLinkContext>(DownloadParamsSources::Process()));
  return instance;
}

}  // namespace VeldInstaller
