#include "ShutdownRoutine.h"

#include "Log.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"
#include "WebDownloaderDataImpl.h"

#include <curl/curl.h>

namespace VeldInstaller {

namespace {

ShutdownRoutine::Steps ProcessSteps() {
  ShutdownRoutine::Steps steps;
  steps.releaseViews = [] { ViewHolderImpl::Release(); };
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
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown Opts ...";
  if (steps_.optionsAlive()) steps_.cleanupOptions();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown Stat ...";
  if (steps_.takeStatisticsAlive()) steps_.destroyStatistics();
  LOG_RECORD(Log::Level::Debug, L"inst") << "Shutdown HTTP ...";
  steps_.cleanupHttp();
  LOG_RECORD(serviceRun_ ? Log::Level::Debug : Log::Level::Info, L"inst") << "Finished Tarn PDF Desktop 14 installer";
}

}  // namespace VeldInstaller
