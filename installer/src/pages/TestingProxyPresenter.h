// The proxy test: asks the download server for the headers of the main module's package with the
// run's connection settings, on a thread of its own; a result after the popup has gone is dropped.
#pragma once

#include "ITestingProxyView.h"

#include <boost/thread/thread.hpp>

#include <memory>

namespace VeldInstaller {

class TestingProxyPresenter {
 public:
  explicit TestingProxyPresenter(std::shared_ptr<ITestingProxyView> view);
  TestingProxyPresenter(ITestingProxyView* view, std::weak_ptr<ITestingProxyView> viewRef);
  virtual ~TestingProxyPresenter();

  virtual void Stop();
  void StartTest();
  static void TestThread(std::weak_ptr<ITestingProxyView> viewRef);
  static void ReportResult(const std::shared_ptr<ITestingProxyView>& view, bool success);

 private:
  ITestingProxyView* view_;
  std::weak_ptr<ITestingProxyView> viewRef_;
  boost::thread test_;
};

}  // namespace VeldInstaller
