#include "TestingProxyPresenter.h"

#include "GetTextLocalizer.h"
#include "HttpClient.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "WebDownloader.h"

namespace VeldInstaller {

TestingProxyPresenter::TestingProxyPresenter(std::shared_ptr<ITestingProxyView> view)
    : TestingProxyPresenter(view.get(), view) {}

TestingProxyPresenter::TestingProxyPresenter(ITestingProxyView* view, std::weak_ptr<ITestingProxyView> viewRef)
    : view_(view), viewRef_(std::move(viewRef)) {
  view_->SetCloseCallback([this] { Stop(); });
  view_->SetShowCallback([this] { StartTest(); });
}

TestingProxyPresenter::~TestingProxyPresenter() {
  // A request still running finishes on its own and finds the popup gone.
  if (test_.joinable()) test_.detach();
}

void TestingProxyPresenter::StartTest() {
  if (test_.joinable()) return;
  std::weak_ptr<ITestingProxyView> viewRef = viewRef_;
  test_ = boost::thread([viewRef] { TestThread(viewRef); });
}

void TestingProxyPresenter::TestThread(std::weak_ptr<ITestingProxyView> viewRef) {
  bool success = false;
  try {
    std::shared_ptr<http::Settings> settings = Options::OptionsImpl::Instance().CreateHttpSettings();
    std::shared_ptr<http::Client> client = http::CreateClient(settings);
    if (!client) return;
    const std::string address = WebDownloader::Instance().GetModuleUrl(1);
    http::ContentInfo info = client->GetContentInfo(address);
    success = !info.fileName.empty();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Proxy test failed: " << e.what();
    success = false;
  } catch (...) {
    success = false;
  }
  ReportResult(viewRef.lock(), success);
  boost::this_thread::interruption_point();
}

void TestingProxyPresenter::ReportResult(const std::shared_ptr<ITestingProxyView>& view, bool success) {
  if (!view) return;
  view->ShowResult(__getttext_translate(success ? "Test succeeded" : "Test failed"), success);
}

void TestingProxyPresenter::Stop() {
  test_.interrupt();
  view_->Close();
}

}  // namespace VeldInstaller
