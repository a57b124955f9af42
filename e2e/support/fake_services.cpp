/*
 * Starts a separate server process for the tests, learns its ports from a file it writes into a
 * temporary folder, and then steers and questions it over HTTP on its control port. The
 * constructor returns only once the ports are known, since every later request builds its address
 * from them. Scripting, settings and the request log all pass through one blocking helper, which
 * turns a failed transfer or a status other than 200 into an exception. Stopping ends the process
 * and removes the folder.
 */
#include "fake_services.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// curl takes a return value other than the size offered as a write error and aborts the transfer,
// so the full size * count is returned.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Polls every 10 ms and reaps the child when it has exited. An error from waitpid, such as no such
// child, also counts as exited, because there is nothing left to wait for.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

FakeServices::FakeServices(FakeServicesOptions options) {
  std::string binary = options.binary;
  if (binary.empty()) {
    const char* env = std::getenv("FAKE_SERVICES_BIN");
    // An explicit option wins, then a non-empty environment variable, then the path compiled in.
    binary = env && *env ? env : FAKE_SERVICES_BIN;
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/fake-services-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("fake services: cannot make a temporary folder");
  dir_ = pattern;
  const std::string ports_file = dir_ + "/ports.json";

  std::vector<std::string> args = {binary, "--ports-file", ports_file};
  if (!options.root.empty()) args.insert(args.end(), {"--root", options.root});
  if (!options.analytics_token.empty()) args.insert(args.end(), {"--analytics-token", options.analytics_token});
  // These pointers lead into the strings of args, which must not change until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("fake services: cannot start " + binary);
  }

  const auto end = Clock::now() + std::chrono::seconds(15);
  json ports;
  while (Clock::now() < end) {
    std::ifstream in(ports_file);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
      // A half-written line parses to a discarded value instead of throwing, and the next turn
      // reads the file again.
      ports = json::parse(line, nullptr, false);
      if (!ports.is_discarded()) break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped here, so its number is forgotten lest Stop signal a process
      // that has since received it.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ports.is_object()) {
    // A constructor that throws gets no destructor call, so the process and folder are cleaned up
    // here.
    Stop();
    throw std::runtime_error("fake services: no ports from " + binary);
  }
  ports_ = {ports.at("http"), ports.at("https"), ports.at("https_untrusted"),
            ports.at("proxy"), ports.at("proxy2"), ports.at("control")};
}

FakeServices::~FakeServices() { Stop(); }

// Asks politely first, then sends SIGTERM and SIGKILL, with up to 5 seconds of waiting after each
// step. A second call finds no process and no folder and does nothing.
void FakeServices::Stop() {
  if (pid_ > 0) {
    try {
      Control("POST", "/control/stop", json::object());
    } catch (const std::exception&) {
      // The signals below end it.
    }
    if (!WaitExit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGTERM);
      if (!WaitExit(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::seconds(5));
      }
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // The error code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string FakeServices::Url(const std::string& path, const std::string& listener) const {
  if (listener == "http") return "http://127.0.0.1:" + std::to_string(ports_.http) + path;
  if (listener == "https") return "https://127.0.0.1:" + std::to_string(ports_.https) + path;
  if (listener == "https_untrusted") return "https://127.0.0.1:" + std::to_string(ports_.https_untrusted) + path;
  throw std::invalid_argument("no listener " + listener);
}

std::string FakeServices::ProxyAddress(const std::string& proxy) const {
  if (proxy != "proxy" && proxy != "proxy2") throw std::invalid_argument("no proxy " + proxy);
  return "127.0.0.1:" + std::to_string(proxy == "proxy" ? ports_.proxy : ports_.proxy2);
}

std::string FakeServices::TestRootCertificate() { return std::string(FAKE_SERVICES_CERT_DIR) + "/test-root.pem"; }
std::string FakeServices::UntrustedRootCertificate() {
  return std::string(FAKE_SERVICES_CERT_DIR) + "/untrusted-root.pem";
}

void FakeServices::Script(const json& entries) { Control("POST", "/control/script", entries); }
void FakeServices::SetProxy(const json& settings) { Control("POST", "/control/proxy", settings); }
void FakeServices::SetAnalyticsToken(const std::string& token) {
  Control("POST", "/control/settings", {{"analytics_token", token}});
}
void FakeServices::SetAnswerDelay(int ms) { Control("POST", "/control/settings", {{"delay_ms", ms}}); }
void FakeServices::Reset() { Control("POST", "/control/reset", json::object()); }

json FakeServices::Requests() const { return Control("GET", "/control/requests", nullptr).at("requests"); }

json FakeServices::Unexpected() const {
  json out = json::array();
  for (const auto& r : Requests())
    if (r.value("unexpected", false)) out.push_back(r);
  return out;
}

// Leaves out what the proxy listeners recorded: "proxy2" starts with "proxy" and is skipped, while
// "https" is kept. The path must match exactly.
json FakeServices::RequestsTo(const std::string& path) const {
  json out = json::array();
  for (const auto& r : Requests()) {
    const std::string listener = r.value("listener", "");
    if (listener.rfind("proxy", 0) != 0 && r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

json FakeServices::Control(const std::string& method, const std::string& path, const json& body) const {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("fake services: no curl handle");
  const std::string url = "http://127.0.0.1:" + std::to_string(ports_.control) + path;
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string turns off proxies, including those from environment variables, so control
  // calls go straight to the loopback address.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    // curl does not copy this data, so payload must live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("fake services: " + path + ": " + curl_easy_strerror(rc));
  // Parsed without exceptions, so that an error answer that is not JSON still reaches the message
  // below as raw text.
  json reply = json::parse(answer, nullptr, false);
  if (status != 200)
    throw std::runtime_error("fake services: " + path + " answered " + std::to_string(status) + ": " + answer);
  return reply;
}

}  // namespace e2e
