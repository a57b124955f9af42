#include "state.h"

#include "wire.h"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

namespace fakesvc {

namespace {

std::string ToText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

json ParseBodyJson(const std::string& text) {
  constexpr int kMaxDepth = 256;
  int depth = 0;
  bool quoted = false, escaped = false;
  for (char c : text) {
    if (quoted) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return json(json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return json::parse(text, nullptr, false);
}

Script ParseScript(const json& e) {
  if (!e.is_object()) throw std::invalid_argument("a script entry is a JSON object");
  static const char* const known[] = {"path", "method", "listener", "times", "status", "body", "file",
                                      "content_type", "redirect", "headers", "filename", "chunked", "ranges",
                                      "rate", "cut_after", "stall_after", "delay_ms"};
  for (const auto& [key, value] : e.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) throw std::invalid_argument("unknown script member \"" + key + "\"");
    (void)value;
  }
  Script s;
  try {
    s.path = e.at("path").get<std::string>();
    if (s.path.empty() || s.path[0] != '/') throw std::invalid_argument("\"path\" must start with /");
    s.method = e.value("method", "");
    s.listener = e.value("listener", "");
    s.times = e.value("times", -1);
    if (e.contains("status")) s.status = e["status"].get<int>();
    if (e.contains("body")) s.body = ToText(e["body"]);
    if (e.contains("file")) s.file = e["file"].get<std::string>();
    s.content_type = e.value("content_type", e.contains("body") && !e["body"].is_string() ? "application/json" : "");
    s.redirect = e.value("redirect", "");
    if (e.contains("headers"))
      for (const auto& [name, value] : e["headers"].items()) s.headers.emplace_back(name, ToText(value));
    s.filename = e.value("filename", "");
    s.chunked = e.value("chunked", false);
    s.ranges = e.value("ranges", true);
    s.rate = e.value("rate", std::int64_t{0});
    if (e.contains("cut_after")) s.cut_after = e["cut_after"].get<std::int64_t>();
    if (e.contains("stall_after")) s.stall_after = e["stall_after"].get<std::int64_t>();
    s.delay_ms = e.value("delay_ms", 0);
  } catch (const json::exception& ex) {
    throw std::invalid_argument(std::string("bad script: ") + ex.what());
  }
  if (s.status && (*s.status < 100 || *s.status > 999)) throw std::invalid_argument("\"status\" out of range");
  if (s.times == 0 || s.times < -1) throw std::invalid_argument("\"times\" must be positive");
  if (s.rate < 0 || (s.cut_after && *s.cut_after < 0) || (s.stall_after && *s.stall_after < 0))
    throw std::invalid_argument("negative rate, cut_after or stall_after");
  if (s.delay_ms < 0 || s.delay_ms > 60000) throw std::invalid_argument("\"delay_ms\" must be 0..60000");
  if (!s.redirect.empty() && !s.status) s.status = 302;
  return s;
}

std::optional<Script> ScriptFromQuery(const std::map<std::string, std::string>& q) {
  json e = json::object();
  auto number = [&](const char* key, const char* member) {
    auto it = q.find(key);
    if (it != q.end()) e[member] = std::stoll(it->second);
  };
  try {
    number("status", "status");
    number("rate", "rate");
    number("cut", "cut_after");
    number("delay_ms", "delay_ms");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (q.count("chunked")) e["chunked"] = q.at("chunked") != "0";
  if (q.count("filename")) e["filename"] = q.at("filename");
  if (q.count("redirect")) e["redirect"] = q.at("redirect");
  if (e.empty()) return std::nullopt;
  e["path"] = "/";
  try {
    return ParseScript(e);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

ProxyConfig ParseProxyConfig(const json& e) {
  ProxyConfig c;
  try {
    c.mode = e.value("mode", "pass");
    c.status = e.value("status", 403);
    c.user = e.value("user", "");
    c.password = e.value("password", "");
    c.domain = e.value("domain", "");
  } catch (const json::exception& ex) {
    throw std::invalid_argument(std::string("bad proxy settings: ") + ex.what());
  }
  if (c.mode != "pass" && c.mode != "refuse" && c.mode != "drop" && c.mode != "basic" && c.mode != "ntlm")
    throw std::invalid_argument("\"mode\" is one of pass, refuse, drop, basic, ntlm");
  if ((c.mode == "basic" || c.mode == "ntlm") && c.user.empty())
    throw std::invalid_argument("\"user\" is needed for " + c.mode);
  return c;
}

json Ports::ToJson() const {
  return {{"http", http}, {"https", https}, {"https_untrusted", https_untrusted},
          {"proxy", proxy}, {"proxy2", proxy2}, {"control", control}};
}

State::State(std::string root, std::string analytics_token)
    : root_(std::move(root)), start_token_(analytics_token), analytics_token_(std::move(analytics_token)) {}

void State::SetPorts(const Ports& ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  ports_ = ports;
}

Ports State::GetPorts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ports_;
}

std::string State::Substitute(std::string text) const {
  const json ports = GetPorts().ToJson();
  for (const auto& [name, port] : ports.items()) {
    const std::string key = "{" + name + "}";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), std::to_string(port.get<int>()));
  }
  return text;
}

void State::AddScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::optional<Script> State::TakeScript(const std::string& path, const std::string& method,
                                        const std::string& listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->path != path) continue;
    if (!it->method.empty() && !boost::iequals(it->method, method)) continue;
    if (!it->listener.empty() && it->listener != listener) continue;
    Script taken = *it;
    if (it->times > 0 && --it->times == 0) scripts_.erase(it);
    return taken;
  }
  return std::nullopt;
}

ProxyConfig State::Proxy(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = proxies_.find(name);
  return it == proxies_.end() ? ProxyConfig{} : it->second;
}

void State::SetProxy(const std::string& name, ProxyConfig config) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxies_[name] = std::move(config);
}

std::string State::AnalyticsToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return analytics_token_;
}

void State::SetAnalyticsToken(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  analytics_token_ = std::move(token);
}

int State::AnswerDelay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_delay_ms_;
}

void State::SetAnswerDelay(int ms) {
  if (ms < 0 || ms > 60000) throw std::invalid_argument("\"delay_ms\" must be 0..60000");
  std::lock_guard<std::mutex> lock(mutex_);
  answer_delay_ms_ = ms;
}

std::uint64_t State::Record(json record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_id_++;
  record["id"] = id;
  record["time_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  if (!record.contains("unexpected")) record["unexpected"] = false;
  records_.push_back(std::move(record));
  return id;
}

json State::Records(std::uint64_t since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& r : records_)
    if (r["id"].get<std::uint64_t>() > since) out.push_back(r);
  return out;
}

void State::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
  proxies_.clear();
  records_.clear();
  analytics_token_ = start_token_;
  answer_delay_ms_ = 0;
}

std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string key, value;
      PercentDecode(part.substr(0, eq), key);
      if (eq != std::string::npos) PercentDecode(part.substr(eq + 1), value);
      out[key] = value;
    }
    start = end + 1;
  }
  return out;
}

json RecordHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    std::string shown = value;
    if (boost::iequals(name, "Authorization") || boost::iequals(name, "Proxy-Authorization")) {
      // The scheme stays visible; the secret does not end up in records or logs.
      std::size_t blank = value.find(' ');
      shown = value.substr(0, blank) + (blank == std::string::npos ? "" : " [redacted]");
    }
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.contains(key))
      out[key] = out[key].get<std::string>() + ", " + shown;
    else
      out[key] = shown;
  }
  return out;
}

}  // namespace fakesvc
