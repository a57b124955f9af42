// The process's facade: its store reads the process's own sources.
#include "OptionsHelpers.h"
#include "WebDownloader.h"
#include "WebDownloaderDataImpl.h"

#include <atomic>

namespace VeldInstaller {
namespace {

class ProcessLinkContext : public IWebLinkContext {
 public:
  explicit ProcessLinkContext(DownloadParamsSources sources) : sources(std::move(sources)) {}
  // The interface language as the installer chooses it for the user.
  std::wstring GetLanguage() override { return LanguageIndexToCode(GetUiLanguage()); }
  // Called without the test for an empty callable that the store makes, so the sources given to
  // this class must have configId and installationId set, as those from Process() do.
  std::wstring GetConfigId() override { return sources.configId(); }
  std::wstring GetOrGenerateInstallationID() override { return sources.installationId(); }

 private:
  DownloadParamsSources sources;
};

// Null until the facade is first used. A run that never needed it therefore ends without a wait,
// and without building a store just to wait for it.
std::atomic<const WebDownloaderDataImpl*> g_processStore{nullptr};

std::shared_ptr<WebDownloaderDataImpl> MakeProcessStore() {
  auto store = std::make_shared<WebDownloaderDataImpl>(DownloadParamsSources::Process());
  // This pointer does not keep the store alive, so the wait has to happen before static objects
  // are destroyed.
  g_processStore = store.get();
  return store;
}

}  // namespace

WebDownloader& WebDownloader::Instance() {
  static WebDownloader instance(MakeProcessStore(), std::make_shared<ProcessLinkContext>(DownloadParamsSources::Process()));
  return instance;
}

void WaitForProcessDownloadParams() {
  if (const WebDownloaderDataImpl* store = g_processStore.load()) store->WaitForLocation();
}

}  // namespace VeldInstaller
