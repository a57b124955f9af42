// What the tests script and what the fake services record, shared by every listener.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakesvc {

using json = nlohmann::json;

inline constexpr const char* kUpdatePath = "/api/v1/products/info";
inline constexpr const char* kAnalyticsPath = "/api/v1/setup/log";

// How one request to a path is answered. Every field is optional; see README.md.
struct Script {
  std::string path;
  std::string method;    // empty: any
  std::string listener;  // empty: any
  int times = -1;        // requests it answers; -1: all of them
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::string> file;  // below the root
  std::string content_type;
  std::string redirect;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string filename;  // Content-Disposition
  bool chunked = false;  // no Content-Length
  bool ranges = true;    // honour Range
  std::int64_t rate = 0;  // bytes per second, 0: full speed
  std::optional<std::int64_t> cut_after;
  std::optional<std::int64_t> stall_after;  // stop sending after this many body bytes, keep the connection
  int delay_ms = 0;
};

// Throws std::invalid_argument with a message for the test.
Script ParseScript(const json& entry);
// A script from query parameters (status, rate, cut, chunked, filename, redirect, delay_ms); nothing when none is given.
std::optional<Script> ScriptFromQuery(const std::map<std::string, std::string>& query);

struct ProxyConfig {
  std::string mode = "pass";  // pass, refuse, drop, basic, ntlm
  int status = 403;           // for refuse
  std::string user, password, domain;
};
ProxyConfig ParseProxyConfig(const json& entry);

struct Ports {
  int http = 0, https = 0, https_untrusted = 0, proxy = 0, proxy2 = 0, control = 0;
  json ToJson() const;
};

class State {
 public:
  State(std::string root, std::string analytics_token);

  const std::string& Root() const { return root_; }
  void SetPorts(const Ports& ports);
  Ports GetPorts() const;
  // Replaces {http}, {https}, {https_untrusted}, {proxy}, {proxy2} with the ports.
  std::string Substitute(std::string text) const;

  void AddScript(Script script);
  // The first script for the request that has uses left; consumes one use.
  std::optional<Script> TakeScript(const std::string& path, const std::string& method, const std::string& listener);

  ProxyConfig Proxy(const std::string& name) const;
  void SetProxy(const std::string& name, ProxyConfig config);

  std::string AnalyticsToken() const;
  void SetAnalyticsToken(std::string token);

  // A wait before every answer of the service listeners, beside what a script adds: a remote
  // service's round trip. Throws std::invalid_argument outside 0..60000.
  int AnswerDelay() const;
  void SetAnswerDelay(int ms);

  // Stores the record with its id and time; returns the id.
  std::uint64_t Record(json record);
  json Records(std::uint64_t since) const;

  // Back to the state at start: no scripts, no records, proxies passing, the start token.
  void Reset();

 private:
  mutable std::mutex mutex_;
  const std::string root_;
  const std::string start_token_;
  std::string analytics_token_;
  int answer_delay_ms_ = 0;
  Ports ports_;
  std::vector<Script> scripts_;
  std::map<std::string, ProxyConfig> proxies_;
  std::vector<json> records_;
  std::uint64_t next_id_ = 1;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A request body as JSON; discarded when it is not JSON or nests deeper than any test sends
// (the parse and the copies of a value recurse, so a deep one would end the program).
json ParseBodyJson(const std::string& text);

// Parses "a=b&c=d" (percent-decoded).
std::map<std::string, std::string> ParseQuery(const std::string& query);

// The headers of a request for a record, with credentials masked.
json RecordHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace fakesvc
