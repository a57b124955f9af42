#include "origin.h"

#include "soap.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fakesvc {

namespace {

constexpr std::size_t kRecordedBodyLimit = 64 * 1024;
// How long a stalled body keeps its connection open without sending a byte.
constexpr auto kStallLimit = std::chrono::seconds(60);

struct Answer {
  int status = 200;
  HeaderList headers;
  std::string text;          // the body when not from a file
  std::filesystem::path file;  // the body when set
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool chunked = false;
  std::int64_t rate = 0;
  std::optional<std::int64_t> cut_after;
  std::optional<std::int64_t> stall_after;
  int delay_ms = 0;
  bool head_only = false;
  bool close = false;
};

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Resolves a request path below the root; empty when there is no such regular file.
std::filesystem::path FileFor(const std::string& root, const std::string& path) {
  if (root.empty()) return {};
  std::filesystem::path relative = std::filesystem::path(path).relative_path();
  for (const auto& part : relative)
    if (part == "..") return {};
  std::filesystem::path full = std::filesystem::path(root) / relative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return {};
  return full;
}

// A single "bytes=" range against a body of `size`; nothing when the header does not apply.
// `unsatisfiable` is set for a well-formed range outside the body.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& header, std::uint64_t size,
                                                                  bool& unsatisfiable) {
  unsatisfiable = false;
  if (!boost::istarts_with(header, "bytes=")) return std::nullopt;
  std::string wanted = header.substr(6);
  if (wanted.find(',') != std::string::npos) return std::nullopt;  // several ranges: the whole body
  std::size_t dash = wanted.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string first = wanted.substr(0, dash), last = wanted.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((!first.empty() && !digits(first)) || (!last.empty() && !digits(last)) || (first.empty() && last.empty()))
    return std::nullopt;
  std::uint64_t begin, end;
  if (first.empty()) {  // the last N bytes
    std::uint64_t n = std::stoull(last);
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    begin = n >= size ? 0 : size - n;
    end = size - 1;
  } else {
    begin = std::stoull(first);
    end = last.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(last), size - 1);
    if (!last.empty() && std::stoull(last) < begin) return std::nullopt;
    if (begin >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
  }
  return std::make_pair(begin, end);
}

bool SendBody(Transport& t, const Answer& a) {
  std::ifstream in;
  if (!a.file.empty()) {
    in.open(a.file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(a.offset));
    if (!in) return false;
  }
  const std::size_t piece = a.rate > 0 ? static_cast<std::size_t>(std::max<std::int64_t>(1, a.rate / 20)) : 256 * 1024;
  std::vector<char> buffer(piece);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < a.length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, a.length - sent));
    if (a.cut_after) {
      const std::uint64_t cut = static_cast<std::uint64_t>(*a.cut_after);
      if (sent >= cut) {
        t.Close();
        return false;
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cut - sent));
    }
    if (a.stall_after) {
      const std::uint64_t stall = static_cast<std::uint64_t>(*a.stall_after);
      if (sent >= stall) {
        std::this_thread::sleep_for(kStallLimit);
        t.Close();
        return false;
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, stall - sent));
    }
    if (!a.file.empty()) {
      in.read(buffer.data(), static_cast<std::streamsize>(n));
      if (in.gcount() != static_cast<std::streamsize>(n)) return false;
    } else {
      std::copy_n(a.text.data() + a.offset + sent, n, buffer.data());
    }
    std::string_view data(buffer.data(), n);
    if (a.chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!WriteAll(t, size_line) || !WriteAll(t, data) || !WriteAll(t, "\r\n")) return false;
    } else if (!WriteAll(t, data)) {
      return false;
    }
    sent += n;
    if (a.rate > 0) {
      const auto due = start + std::chrono::microseconds(sent * 1000000 / static_cast<std::uint64_t>(a.rate));
      std::this_thread::sleep_until(due);
    }
  }
  if (a.chunked && !WriteAll(t, "0\r\n\r\n")) return false;
  return true;
}

// Writes the answer; false when the connection must end.
bool Send(Transport& t, Answer& a) {
  if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
  HeaderList headers = a.headers;
  const bool body = StatusHasBody(a.status);
  // A scripted Content-Length stands in for the real one (a HEAD answer that announces any size).
  const bool scriptedLength = std::any_of(headers.begin(), headers.end(),
                                          [](const auto& h) { return boost::iequals(h.first, "Content-Length"); });
  if (body) {
    if (a.chunked)
      headers.emplace_back("Transfer-Encoding", "chunked");
    else if (!scriptedLength)
      headers.emplace_back("Content-Length", std::to_string(a.length));
  }
  if (a.close) headers.emplace_back("Connection", "close");
  if (!WriteAll(t, ResponseHead(a.status, headers))) return false;
  if (body && !a.head_only && !SendBody(t, a)) return false;
  return !a.close;
}

void ApplyScriptOptions(const Script& s, Answer& a, const State& state) {
  for (const auto& [name, value] : s.headers) a.headers.emplace_back(name, state.Substitute(value));
  if (!s.content_type.empty()) a.headers.emplace_back("Content-Type", s.content_type);
  if (!s.filename.empty()) a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + s.filename + "\"");
  if (!s.redirect.empty()) a.headers.emplace_back("Location", state.Substitute(s.redirect));
  a.chunked = s.chunked;
  a.rate = s.rate;
  a.cut_after = s.cut_after;
  a.stall_after = s.stall_after;
  a.delay_ms = s.delay_ms;
}

bool LooksLikeJson(const std::string& content_type) { return boost::icontains(content_type, "json"); }

}  // namespace

json BaseRecord(const Request& req, const std::string& listener) {
  HeaderList headers;
  for (const auto& field : req) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  json r = {{"listener", listener},
            {"method", std::string(req.method_string())},
            {"target", std::string(req.target())},
            {"headers", RecordHeaders(headers)},
            {"body_size", req.body().size()}};
  if (req.body().size() <= kRecordedBodyLimit) {
    // Bytes that are not UTF-8 become U+FFFD, so that the records always serialise.
    r["body"] = json::parse(json(req.body()).dump(-1, ' ', false, json::error_handler_t::replace));
    json parsed = ParseBodyJson(req.body());
    if (!parsed.is_discarded() && (LooksLikeJson(HeaderValue(req, "Content-Type")) || parsed.is_structured()))
      r["json"] = parsed;
  }
  return r;
}

void ServeOrigin(State& state, std::unique_ptr<Transport> transport, const std::string& listener) {
  // Each record names the connection it came over: the requests a client sends over one kept-alive
  // connection share the number.
  static std::atomic<uint64_t> connections{0};
  const uint64_t connection = ++connections;
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    if (!ReadRequest(*transport, buffer, req)) return;

    const std::string target(req.target());
    const std::size_t question = target.find('?');
    std::string path;
    if (!PercentDecode(target.substr(0, question), path)) path = target.substr(0, question);
    const auto query = ParseQuery(question == std::string::npos ? "" : target.substr(question + 1));
    const std::string method(req.method_string());
    const bool get_like = req.method() == http::verb::get || req.method() == http::verb::head;

    json record = BaseRecord(req, listener);
    record["path"] = path;
    record["connection"] = connection;
    Answer a;
    a.head_only = req.method() == http::verb::head;
    a.close = !req.keep_alive();

    const bool update = path == kUpdatePath, analytics = path == kAnalyticsPath;
    bool unexpected = false;
    bool have_body = false;
    if (analytics) {
      // The token is checked before any script: a wrong one never reaches the service.
      const std::string auth = HeaderValue(req, "Authorization");
      const std::string token = state.AnalyticsToken();
      const bool bearer = boost::istarts_with(auth, "Bearer ");
      const bool valid = bearer && !token.empty() && auth.substr(7) == token;
      record["credentials"] = {{"scheme", bearer ? "Bearer" : auth.empty() ? "" : auth.substr(0, auth.find(' '))},
                               {"valid", valid}};
      if (!valid) {
        a.status = 401;
        a.headers.emplace_back("WWW-Authenticate", "Bearer");
        have_body = true;
      }
    }
    // A refused request leaves the scripts untouched.
    std::optional<Script> script;
    if (!have_body) script = state.TakeScript(path, method, listener);
    if (!script && !have_body) script = ScriptFromQuery(query);
    record["scripted"] = script.has_value();
    if (script && !have_body) {
      ApplyScriptOptions(*script, a, state);
      if (script->status) a.status = *script->status;
      if (script->body) {
        a.text = state.Substitute(*script->body);
        have_body = true;
      } else if (script->file) {
        a.file = FileFor(state.Root(), "/" + *script->file);
        if (a.file.empty()) {
          a.status = 404;
          unexpected = true;
        }
        have_body = true;
      } else if (a.status != 200) {
        have_body = true;  // a chosen status answers with an empty body
      }
    }
    if (!have_body) {
      if ((update || analytics) && req.method() != http::verb::post) {
        a.status = 405;
        unexpected = true;
      } else if (IsSoapRoute(path)) {
        SoapAnswer soap = ServeSoapRoute(path, req, state, record);
        a.status = soap.status;
        a.text = soap.body;
        a.headers.emplace_back("Content-Type", soap.content_type);
        unexpected = soap.status == 405;
      } else if (update) {
        a.text = "{}";
        a.headers.emplace_back("Content-Type", "application/json");
      } else if (analytics) {
        // An accepted document gets an empty 200 unless a script says otherwise.
      } else if (auto file = FileFor(state.Root(), path); !file.empty() && get_like) {
        a.file = file;
      } else if (script) {
        // A scripted path with nothing else to answer gets an empty body.
      } else if (!file.empty()) {
        a.status = 405;
        unexpected = true;
      } else {
        a.status = 404;
        a.text = "no such file or route: " + path;
        unexpected = true;
      }
    }

    std::uint64_t size = a.text.size();
    if (!a.file.empty()) {
      std::error_code ec;
      size = std::filesystem::file_size(a.file, ec);
    }
    a.offset = 0;
    a.length = size;
    if (!a.file.empty()) a.headers.emplace_back("Accept-Ranges", "bytes");
    const std::string range = HeaderValue(req, "Range");
    if (a.status == 200 && !range.empty() && (!script || script->ranges)) {
      bool unsatisfiable = false;
      if (auto r = ParseRange(range, size, unsatisfiable)) {
        a.status = 206;
        a.offset = r->first;
        a.length = r->second - r->first + 1;
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                    std::to_string(r->second) + "/" + std::to_string(size));
      } else if (unsatisfiable) {
        a.status = 416;
        a.file.clear();
        a.text.clear();
        a.length = 0;
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      }
    }
    if (a.file.empty() && a.headers.end() == std::find_if(a.headers.begin(), a.headers.end(), [](const auto& h) {
          return boost::iequals(h.first, "Content-Type");
        }) && !a.text.empty())
      a.headers.emplace_back("Content-Type", "text/plain");

    record["status"] = a.status;
    record["unexpected"] = unexpected;
    if (a.cut_after) record["cut_after"] = *a.cut_after;
    if (a.stall_after) record["stall_after"] = *a.stall_after;
    state.Record(std::move(record));
    a.delay_ms += state.AnswerDelay();
    if (!Send(*transport, a)) {
      transport->Close();
      return;
    }
  }
}

}  // namespace fakesvc
