// Fetches one file over HTTP into a folder or to a given path, with whole-percent progress,
// cancel from any thread, pause, and a free-space test before the transfer.
#pragma once

#include "HttpClient.h"

#include <winsim/filesystem.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class download_error : public http::rest_error {
 public:
  download_error(uint16_t code, const std::string& message, const std::string& url, const std::wstring& path)
      : http::rest_error(code, message, url), path_(path) {}
  std::shared_ptr<http::rest_error> Clone() const override { return std::make_shared<download_error>(*this); }
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

class Downloader {
 public:
  using Progress = std::function<void(unsigned percent, double now, double total)>;
  // Says whether a file name that the server chose (UTF-8) is one the caller expects.
  using NameFilter = std::function<bool(const std::string& name)>;

  Downloader(const std::string& url, Progress progress, std::shared_ptr<http::Settings> settings);
  Downloader(Progress progress, std::shared_ptr<http::Settings> settings);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void SetUrl(const std::string& url);
  winsim::filesystem::path SetTargetPath(const winsim::filesystem::path& path);
  // The server names the file, but it may name only what the caller expects (`expected`; without
  // one, an MSI package): a redirect must not choose another file of the folder. A name that is
  // not a plain file name gives 104, an unexpected one 106; the target is then left as it was.
  winsim::filesystem::path SetTargetFolder(const winsim::filesystem::path& folder, const NameFilter& expected = {});
  http::ContentInfo QueryContentInfo();
  winsim::filesystem::path Download();
  // Any thread, at any moment: the download in progress, or the next one to start, ends with
  // http::cancel_error.
  void Cancel();
  void Pause(bool pause);

  std::string GetUrl() const;
  uint64_t GetStartTick() const;
  uint64_t GetEndTick() const;
  uint32_t GetReceivedBytes() const;
  uint32_t GetProgress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string EscapeUrl(const std::string& url);
std::shared_ptr<http::Client> _create_http_client(const std::shared_ptr<http::Settings>& settings);
