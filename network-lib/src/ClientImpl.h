// The one implementation of http::Client over a libcurl easy handle.
#pragma once

#include "HttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace http {

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Settings> settings);
  ~ClientImpl() override;
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  void SetAuthMethod(AuthMethod kind) override;
  void SetCredentials(const std::wstring& user, const std::wstring& password) override;
  void SetProxyCredentials(const std::wstring& user, const std::wstring& password) override;
  void SetCookie(const std::string& cookie) override;
  void CheckConnection(const std::string& url) override;
  ResponseInfo Request(const RequestInfo& request, ReadCallback read, void* readData, int64_t uploadSize,
                       WriteCallback write, void* writeData, ProgressCallback progress, void* progressData) override;
  ContentInfo GetContentInfo(const std::string& url, const ProgressFunction& keepGoing = {}) override;
  DownloadResult DownloadToFile(const std::string& url, const std::string& path,
                                const ProgressFunction& progress) override;
  bool UploadForm(const std::string& url, const Form& parts, const ProgressFunction& progress) override;
  void Pause(bool pause) override;

  // What the transfer's progress hook calls: carries out a pause or resume asked for by another
  // thread, then asks the caller's function. Public for the C callbacks.
  struct ProgressHook {
    ClientImpl* client = nullptr;
    std::function<bool(curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow)> report;
  };
  int OnProgress(ProgressHook& hook, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

 private:
  void ApplySslVerification();
  CURLcode Perform(const std::string& url);
  void ApplyUserAgent();
  void ApplyTransferLimits();
  // Operations share the handle; a mode left by an earlier one must not leak into the next.
  void ResetTransferMode();
  void InstallProgress(ProgressHook& hook);
  curl_mime* BuildForm(const Form& parts, const std::string& url);

  std::mutex mutex_;
  CURL* curl_ = nullptr;
  curl_slist* routes_ = nullptr;
  std::shared_ptr<Settings> settings_;
  enum PauseRequest { kNone = 0, kPause = 1, kResume = 2 };
  std::atomic<int> pauseRequest_{kNone};
};

}  // namespace http
