#include "HttpClient.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <boost/format.hpp>

namespace http {

std::string StatusText(long status) {
  switch (status) {
    case 400: return "HTTP Error 400 (Bad Request)";
    case 401: return "HTTP Error 401 (Unauthorized)";
    case 403: return "HTTP Error 403 (Forbidden)";
    case 404: return "HTTP Error 404 (Not Found)";
    case 405: return "HTTP Error 405 (Method Not Allowed)";
    case 407: return "HTTP Error 407 (Proxy Authentication Required)";
    case 408: return "HTTP Error 408 (Request Time-Out)";
    case 410: return "HTTP Error 410 (Gone)";
    case 500: return "HTTP Error 500 (Internal Server Error)";
    case 502: return "HTTP Error 502 (Bad Gateway)";
    case 503: return "HTTP Error 503 (Service Temporarily Unavailable)";
    case 504: return "HTTP Error 504 (Gateway Timeout)";
    case 507: return "HTTP Error 507 (Insufficient Storage)";
    default: return "HTTP Error " + std::to_string(status);
  }
}

void ThrowOnCurlError(int code, const std::string& url) {
  if (code == 0) return;
  const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
  const auto code16 = static_cast<uint16_t>(code);
  switch (code) {
    case 5: case 6: case 7: case 55: case 56:
      throw connection_error(code16, text, url);
    case 35: case 53: case 54: case 58: case 59: case 60: case 64: case 66: case 77: case 80: case 82: case 83:
    case 90: case 91:
      throw connection_error(code16, (boost::format("Unable to establish SSL connection. Curl error:%1% %2%") % code % text).str(), url);
    case 42:
      throw cancel_error(url);
    default:
      throw connection_error(code16, (boost::format("Curl error:%1% %2%") % code % text).str(), url);
  }
}

void ResponseInfo::ThrowOnError() const {
  if (status >= 400) throw server_error(status, body, std::string());
}

void GlobalInit() {
  // Once per process: a thread that asks while another initialises waits for it; a failure
  // leaves the next call to try again.
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) throw connection_error(static_cast<uint16_t>(code), "Failed to init cURL", std::string());
  });
}

namespace {

// One lock for each kind of data the handles share, as libcurl asks of a share used by threads.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_shareLocks;

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { g_shareLocks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

// Made once and kept for the process's life: a connection in it may outlive every handle.
CURLSH* SharedPool() {
  static CURLSH* const pool = [] {
    CURLSH* share = curl_share_init();
    if (!share) return share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShared);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShared);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(share, CURLSHOPT_SHARE, data);
    return share;
  }();
  return pool;
}

}  // namespace

void ShareConnections(void* curl, bool direct) {
  // Without a pool the handle keeps its own connections, as it would alone.
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SHARE, direct ? SharedPool() : nullptr);
}

}  // namespace http
