// The proxy test: asks the download server for the headers of the main module's package with the
// run's connection settings, on a thread of its own; a result after the popup has gone is dropped,
// and a test that gets no answer in time fails.
#pragma once

#include "ITestingProxyView.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace VeldInstaller {

class TestingProxyPresenter {
 public:
  // How long the test waits for the server's answer before it reports failure.
  static constexpr std::chrono::seconds kTestBound{20};

  explicit TestingProxyPresenter(std::shared_ptr<ITestingProxyView> view);
  TestingProxyPresenter(ITestingProxyView* view, std::weak_ptr<ITestingProxyView> viewRef);
  virtual ~TestingProxyPresenter();

  virtual void Stop();
  void StartTest();
  static void ReportResult(const std::shared_ptr<ITestingProxyView>& view, bool success);

 private:
  // What the test thread shares with the popup: the view, reachable only while the presenter,
  // and with it the popup's owner, still holds it; the popup is then never released on the
  // test thread.
  struct Channel {
    std::mutex lock;
    std::weak_ptr<ITestingProxyView> view;
    bool open = true;
  };
  static void TestThread(std::shared_ptr<Channel> channel);

  ITestingProxyView* view_;
  std::shared_ptr<Channel> channel_;
  boost::thread test_;
};

}  // namespace VeldInstaller
