#include "Downloader.h"

#include <Log.h>

#include <winsim/files.h>
#include <winsim/strings.h>
#include <winsim/timefn.h>
#include <winsim/urlescape.h>
#include <winsim/winerror.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace fs = winsim::filesystem;

namespace {

// The server (or a redirect) names the file; only a plain name may reach the download folder.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c)) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string base = name.substr(0, name.find('.'));
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                         "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                         "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* r : reserved)
    if (base == r) return false;
  return true;
}

bool IsMsiPackageName(const std::string& name) {
  if (name.size() <= 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".msi";
}

// A path as a stream writes it: in double quotes, each backslash doubled.
std::string QuotedPath(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EscapeUrl(const std::string& url) {
  if (url.empty()) return url;
  char buffer[INTERNET_MAX_URL_LENGTH] = {};
  DWORD length = INTERNET_MAX_URL_LENGTH;
  HRESULT hr = UrlEscapeA(url.c_str(), buffer, &length, URL_ESCAPE_SPACES_ONLY);
  if (FAILED(hr)) throw download_error(102, std::string(), url, std::wstring());
  return buffer;
}

std::shared_ptr<http::Client> _create_http_client(const std::shared_ptr<http::Settings>& settings) {
  std::shared_ptr<http::Client> client;
  try {
    client = http::CreateClient(settings);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"netw") << e.what();
  }
  if (!client) throw download_error(101, "Failed to create http client", std::string(), std::wstring());
  return client;
}

struct Downloader::Impl {
  std::string url;
  std::shared_ptr<http::Client> client;
  http::ContentInfo contentInfo;
  fs::path target;
  Progress progress;
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> startTick{0}, endTick{0};
  std::atomic<uint32_t> receivedBytes{0};
  std::atomic<uint32_t> lastPercent{0};

  bool OnProgress(double total, double now) {
    receivedBytes = static_cast<uint32_t>(static_cast<int64_t>(now));
    const unsigned percent = total == 0 ? 0u : static_cast<unsigned>(now / total * 100);
    const unsigned last = lastPercent;
    if (percent != last && !(last == 0 && percent == 100)) {
      if (progress) progress(percent, now, total);
      lastPercent = percent;
    }
    return !cancel;
  }
};

Downloader::Downloader(const std::string& url, Progress progress, std::shared_ptr<http::Settings> settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->url = EscapeUrl(url);
  impl_->client = _create_http_client(settings);
  impl_->progress = std::move(progress);
}

Downloader::Downloader(Progress progress, std::shared_ptr<http::Settings> settings)
    : Downloader(std::string(), std::move(progress), std::move(settings)) {}

Downloader::~Downloader() = default;

void Downloader::SetUrl(const std::string& url) { impl_->url = EscapeUrl(url); }

fs::path Downloader::SetTargetPath(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
  impl_->target = path;
  return impl_->target;
}

fs::path Downloader::SetTargetFolder(const fs::path& folder, const NameFilter& expected) {
  if (!fs::exists(folder)) fs::create_directories(folder);
  QueryContentInfo();
  // A server that answers with an error status names no file, whatever its address ends in:
  // the status is what went wrong (a module missing from the server is a 404, not a bad name).
  if (impl_->contentInfo.status >= 400)
    throw http::server_error(impl_->contentInfo.status, http::StatusText(impl_->contentInfo.status), impl_->url);
  const std::string& name = impl_->contentInfo.fileName;
  if (!IsPlainFileName(name))
    throw download_error(104, "Failed to query content information from url " + impl_->url, impl_->url,
                         std::wstring());
  if (!(expected ? expected(name) : IsMsiPackageName(name)))
    throw download_error(106, "The server named the file \"" + name + "\", which is not expected from url " +
                                  impl_->url, impl_->url, std::wstring());
  impl_->target = folder / fs::path(name);
  return impl_->target;
}

http::ContentInfo Downloader::QueryContentInfo() {
  try {
    Impl& d = *impl_;
    d.contentInfo = d.client->GetContentInfo(d.url, [&d](double, double) { return !d.cancel; });
  } catch (const http::cancel_error&) {
    // The cancel is used up by the question it ended, as by a transfer.
    impl_->cancel = false;
    throw;
  }
  if (impl_->contentInfo.fileName.empty())
    throw download_error(104, "Failed to query content information from url " + impl_->url, impl_->url,
                         std::wstring());
  return impl_->contentInfo;
}

fs::path Downloader::Download() {
  Impl& d = *impl_;
  d.receivedBytes = 0;
  d.startTick = GetTickCount64();
  d.endTick = 0;
  if (d.target.empty()) {
    d.startTick = 0;
    d.endTick = 0;
    throw download_error(103, u8"Can\u2019t download installation package because target path is empty", d.url,
                         d.target.wstring());
  }
  fs::path parent = d.target.parent_path();
  if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
  if (d.contentInfo.contentLength == 0) QueryContentInfo();

  const fs::path tested = parent.empty() ? d.target : parent;
  ULARGE_INTEGER freeBytes{};
  if (!GetDiskFreeSpaceExW(tested.c_str(), nullptr, nullptr, &freeBytes)) freeBytes.QuadPart = 0;
  // A negative length is a server that announced none: the size is unknown, not 4 GiB. The
  // space is tested with the whole length, which the 32-bit field cuts from 2 GiB on.
  const int64_t length = d.contentInfo.fullContentLength >= 0 ? d.contentInfo.fullContentLength
                                                              : d.contentInfo.contentLength;
  if (length > 0 && freeBytes.QuadPart < static_cast<uint64_t>(length))
    throw download_error(105, "There is not enough space on " + QuotedPath(tested), d.url, d.target.wstring());

  // A cancel that came before the transfer is honoured, and used up, here.
  if (d.cancel.exchange(false)) {
    d.endTick = GetTickCount64();
    throw http::cancel_error(d.url);
  }
  try {
    d.client->DownloadToFile(d.url, d.target.string(), [&d](double total, double now) { return d.OnProgress(total, now); });
  } catch (...) {
    d.endTick = GetTickCount64();
    d.cancel = false;
    // A partial package is of no use to anyone and must not pass for a downloaded one.
    std::error_code ec;
    if (fs::is_regular_file(d.target, ec)) fs::remove(d.target, ec);
    throw;
  }
  d.cancel = false;
  d.endTick = GetTickCount64();
  return d.target;
}

void Downloader::Cancel() { impl_->cancel = true; }

void Downloader::Pause(bool pause) { impl_->client->Pause(pause); }

std::string Downloader::GetUrl() const { return impl_->contentInfo.effectiveUrl; }
uint64_t Downloader::GetStartTick() const { return impl_->startTick; }
uint64_t Downloader::GetEndTick() const { return impl_->endTick; }
uint32_t Downloader::GetReceivedBytes() const { return impl_->receivedBytes; }
uint32_t Downloader::GetProgress() const { return impl_->lastPercent; }
