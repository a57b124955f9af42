#include "ShutdownRoutine.h"

#include "CleanupCachedPackages.h"
#include "DetachedWork.h"
#include "IRevorWrapper.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "PagePreparation.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloaderDataImpl.h"

#include <curl/curl.h>

namespace VeldInstaller {

namespace {

// Longer than any of them waits on its own (the proxy test's 20 s, a request's time-outs).
constexpr std::chrono::seconds kDetachedWorkLimit{60};

ShutdownRoutine::Steps ProcessSteps() {
  ShutdownRoutine::Steps steps;
  steps.releaseViews = [] { ViewHolderImpl::Release(); };
  steps.endBackgroundWork = [] {
    if (!DetachedWork::WaitForAll(kDetachedWorkLimit))
      LOG_RECORD(Log::Level::Warning, L"inst") << "A background thread is still running at the end of the run";
    PackageFinderImpl::Instance().Stop();
    WaitForPackageCleanup();
    WaitForSignatureCheck();
    GuiFramework::WaitForFirstPagePreparation();
    // The partner's offers load and are accepted on threads of its wrapper, which lives on.
    if (IsRevorWrapperCreated()) {
      GetRevorWrapper().IsEligibleOffer();  // after the offers' loading
      GetRevorWrapper().WaitAcceptThread();
    }
  };
  steps.optionsAlive = [] { return Options::optionsInitialized.load(); };
  // Their threads (the app-config save, the options report, the scans) end before the
  // statistics and the HTTP library they use.
  steps.cleanupOptions = [] { Options::OptionsImpl::Instance().Cleanup(); };
  steps.takeStatisticsAlive = [] { return StatImpl::IsRunning(); };
  steps.destroyStatistics = [] { StatImpl::Destroy(); };
  // The location asked for the download parameters may still be on its way.
  steps.cleanupHttp = [] {
    WaitForProcessDownloadParams();
    curl_global_cleanup();
  };
  return steps;
}

}  // namespace

ShutdownRoutine::ShutdownRoutine(const bool& serviceRun) : ShutdownRoutine(serviceRun, ProcessSteps()) {}

ShutdownRoutine::ShutdownRoutine(const bool& serviceRun, Steps steps) : serviceRun_(serviceRun), steps_(std::move(steps)) {}

void ShutdownRoutine::operator()() const {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown GUI ...";
  steps_.releaseViews();
  steps_.endBackgroundWork();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown Opts ...";
  if (steps_.optionsAlive()) steps_.cleanupOptions();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown Stat ...";
  if (steps_.takeStatisticsAlive()) steps_.destroyStatistics();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown HTTP ...";
  steps_.cleanupHttp();
  LOG_RECORD(serviceRun_ ? Log::Level::Debug : Log::Level::Info, L"inst") << "Finished Tarn PDF Desktop 14 installer";
}

}  // namespace VeldInstaller
