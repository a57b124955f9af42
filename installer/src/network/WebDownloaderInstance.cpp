// The process's facade: its store reads the process's own sources.
#include "OptionsHelpers.h"
#include "WebDownloader.h"
#include "WebDownloaderDataImpl.h"

namespace VeldInstaller {
namespace {

class ProcessLinkContext : public IWebLinkContext {
 public:
  explicit ProcessLinkContext(DownloadParamsSources sources) : sources(std::move(sources)) {}
  // The interface language as the installer chooses it for the user.
  std::wstring GetLanguage() override { return LanguageIndexToCode(GetUiLanguage()); }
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
