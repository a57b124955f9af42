// A libcurl client for the fake services' tests, and the served folder they share.
#pragma once

#include "fake_services.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace fakesvc_test {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, of the last response
  std::string effective_url;
  curl_off_t content_length = -1;
  double seconds = 0;
};

inline std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<Fetched*>(out)->body.append(data, size * count);
  return size * count;
}

inline std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  auto* f = static_cast<Fetched*>(out);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) f->headers.clear();
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    f->headers[name] = value;
  }
  return size * count;
}

// One transfer with a time bound; `setup` adds options.
inline Fetched Fetch(const std::string& url, const std::function<void(CURL*)>& setup = {}) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(curl, CURLOPT_CAINFO, e2e::FakeServices::TestRootCertificate().c_str());
  if (setup) setup(curl);
  const auto start = std::chrono::steady_clock::now();
  f.code = curl_easy_perform(curl);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) f.effective_url = effective;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &f.content_length);
  curl_easy_cleanup(curl);
  return f;
}

// A served folder with a module package of pseudo-random bytes and a small text.
class ServedFolder {
 public:
  ServedFolder() {
    char pattern[] = "/tmp/fake-services-root-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "x64" / "module");
    std::mt19937 random(7);
    package_.resize(100000);
    for (char& c : package_) c = static_cast<char>(random());
    std::ofstream(root_ / "x64" / "module" / "a.msi", std::ios::binary) << package_;
    std::ofstream(root_ / "small.txt", std::ios::binary) << "0123456789abcdefghij";
  }
  ~ServedFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Root() const { return root_.string(); }
  const std::string& Package() const { return package_; }

 private:
  std::filesystem::path root_;
  std::string package_;
};

inline const char* kPackagePath = "/x64/module/a.msi";

}  // namespace fakesvc_test

namespace fakesvc_test {

inline e2e::FakeServicesOptions Served(const ServedFolder& folder) {
  e2e::FakeServicesOptions options;
  options.root = folder.Root();
  return options;
}

inline e2e::FakeServicesOptions WithToken(const std::string& token) {
  e2e::FakeServicesOptions options;
  options.analytics_token = token;
  return options;
}

}  // namespace fakesvc_test
