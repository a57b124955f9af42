#include "TestingProxyPresenter.h"

#include "DetachedWork.h"
#include "GetTextLocalizer.h"
#include "HttpClient.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "WebDownloader.h"

namespace VeldInstaller {

TestingProxyPresenter::TestingProxyPresenter(std::shared_ptr<ITestingProxyView> view)
    : TestingProxyPresenter(view.get(), view) {}

TestingProxyPresenter::TestingProxyPresenter(ITestingProxyView* view, std::weak_ptr<ITestingProxyView> viewRef)
    : view_(view), channel_(std::make_shared<Channel>()) {
  channel_->view = std::move(viewRef);
  view_->SetCloseCallback([this] { Stop(); });
  view_->SetShowCallback([this] { StartTest(); });
}

TestingProxyPresenter::~TestingProxyPresenter() {
  {
    std::lock_guard<std::mutex> guard(channel_->lock);
    channel_->open = false;
  }
  // A request still running finishes on its own and finds the popup gone.
  if (test_.joinable()) test_.detach();
}

void TestingProxyPresenter::StartTest() {
  if (test_.joinable()) return;
  std::shared_ptr<Channel> channel = channel_;
  // Left to end on its own when the popup goes; the end of the run waits for it.
  test_ = boost::thread([channel, running = std::make_shared<DetachedWork::Scope>()] { TestThread(channel); });
}

void TestingProxyPresenter::TestThread(std::shared_ptr<Channel> channel) {
  bool success = false;
  try {
    std::shared_ptr<http::Settings> settings = Options::OptionsImpl::Instance().CreateHttpSettings();
    std::shared_ptr<http::Client> client = http::CreateClient(settings);
    if (!client) return;
    const std::string address = WebDownloader::Instance().GetModuleUrl(1);
    // A proxy that takes the connection and then stalls would keep the popup testing.
    const auto deadline = std::chrono::steady_clock::now() + kTestBound;
    http::ContentInfo info =
        client->GetContentInfo(address, [deadline](double, double) { return std::chrono::steady_clock::now() < deadline; });
    success = !info.fileName.empty();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Proxy test failed: " << e.what();
    success = false;
  } catch (...) {
    success = false;
  }
  {
    std::lock_guard<std::mutex> guard(channel->lock);
    if (channel->open) ReportResult(channel->view.lock(), success);
  }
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
