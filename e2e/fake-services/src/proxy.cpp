#include "proxy.h"

#include "ntlm.h"
#include "origin.h"

#include <boost/algorithm/string/predicate.hpp>
#include <openssl/rand.h>

#include <poll.h>
#include <sys/socket.h>

namespace fakesvc {

namespace {

constexpr int kTunnelIdleMs = 60000;

struct Target {
  int port = 0;
  std::string origin_form;  // empty for CONNECT
};

bool IsLoopback(const std::string& host) { return host == "127.0.0.1" || boost::iequals(host, "localhost"); }

std::optional<int> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int port = std::stoi(text);
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Only loopback targets are served: the tests never reach anything else.
std::optional<Target> ParseTarget(const Request& req) {
  std::string target(req.target());
  std::string hostport;
  Target t;
  if (req.method() == http::verb::connect) {
    hostport = target;
  } else {
    if (!boost::istarts_with(target, "http://")) return std::nullopt;
    std::string rest = target.substr(7);
    std::size_t slash = rest.find('/');
    hostport = rest.substr(0, slash);
    t.origin_form = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  std::size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  std::optional<int> port = colon == std::string::npos ? std::optional<int>(80) : ParsePort(hostport.substr(colon + 1));
  if (!port || !IsLoopback(host)) return std::nullopt;
  t.port = *port;
  return t;
}

bool Answer(Transport& t, int status, HeaderList headers, const std::string& body = {}) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return WriteAll(t, ResponseHead(status, headers) + body);
}

bool SendFd(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies bytes both ways until either side ends or both stay idle too long.
void Pump(int a, int b) {
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ::poll(fds, 2, kTunnelIdleMs);
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendFd(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

std::string ForwardedRequest(const Request& req, const std::string& origin_form) {
  std::string out = std::string(req.method_string()) + " " + origin_form + " HTTP/1.1\r\n";
  for (const auto& field : req) {
    const std::string name(field.name_string());
    if (boost::iequals(name, "Proxy-Authorization") || boost::iequals(name, "Proxy-Connection") ||
        boost::iequals(name, "Connection") || boost::iequals(name, "Keep-Alive") ||
        boost::iequals(name, "Transfer-Encoding") || boost::iequals(name, "Content-Length") ||
        boost::iequals(name, "Expect"))
      continue;
    out += name + ": " + std::string(field.value()) + "\r\n";
  }
  // The proxy has the whole body already, hence no Expect. One request per upstream
  // connection, so that its end marks the end of the answer.
  out += "Connection: close\r\n";
  if (!req.body().empty() || req.method() == http::verb::post || req.method() == http::verb::put)
    out += "Content-Length: " + std::to_string(req.body().size()) + "\r\n";
  out += "\r\n";
  return out + req.body();
}

struct Connection {
  std::optional<ntlm::Challenge> challenge;  // sent to this client, awaiting its answer
};

// Checks the credentials against the proxy's settings and fills the record. Returns the
// challenge header to send when the request may not pass, or nothing when it may.
std::optional<std::string> CheckCredentials(const ProxyConfig& config, const Request& req, Connection& conn,
                                            json& record) {
  const std::string header = HeaderValue(req, "Proxy-Authorization");
  const std::size_t blank = header.find(' ');
  const std::string scheme = header.substr(0, blank);
  const std::string token = blank == std::string::npos ? "" : header.substr(blank + 1);
  json cred;
  bool valid = false;
  std::optional<std::string> challenge;

  if (boost::iequals(scheme, "Basic")) {
    const std::string decoded = Base64Decode(token);
    const std::size_t colon = decoded.find(':');
    const std::string user = decoded.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : decoded.substr(colon + 1);
    valid = config.mode == "basic" && user == config.user && password == config.password;
    cred = {{"scheme", "Basic"}, {"user", user}};
  } else if (boost::iequals(scheme, "NTLM")) {
    const std::string message = Base64Decode(token);
    cred = {{"scheme", "NTLM"}};
    if (ntlm::ParseNegotiate(message)) {
      cred["message"] = "negotiate";
      if (config.mode == "ntlm") {
        ntlm::Challenge c{};
        RAND_bytes(c.data(), static_cast<int>(c.size()));
        conn.challenge = c;
        const std::string domain = config.domain.empty() ? "FAKEDOMAIN" : config.domain;
        challenge = "NTLM " + Base64Encode(ntlm::MakeChallenge(c, domain, "FAKEPROXY"));
      }
    } else if (auto auth = ntlm::ParseAuthenticate(message)) {
      cred["message"] = "authenticate";
      cred["user"] = auth->user;
      cred["domain"] = auth->domain;
      cred["workstation"] = auth->workstation;
      cred["response"] = auth->nt_response.size() > 24 ? "NTLMv2" : "NTLMv1";
      valid = config.mode == "ntlm" && conn.challenge && boost::iequals(auth->user, config.user) &&
              (config.domain.empty() || boost::iequals(auth->domain, config.domain)) &&
              ntlm::VerifyNtlmV2(*auth, *conn.challenge, config.password);
      conn.challenge.reset();
    } else {
      cred["message"] = "malformed";
    }
  } else if (!header.empty()) {
    cred = {{"scheme", scheme}};
  }
  if (!cred.is_null()) {
    if (config.mode == "basic" || config.mode == "ntlm") cred["valid"] = valid;
    record["credentials"] = cred;
  }
  if (config.mode != "basic" && config.mode != "ntlm") return std::nullopt;
  if (valid) return std::nullopt;
  if (challenge) return challenge;
  return config.mode == "basic" ? std::string("Basic realm=\"fake-proxy\"") : std::string("NTLM");
}

}  // namespace

void ServeProxy(State& state, std::unique_ptr<Transport> client, const std::string& name) {
  beast::flat_buffer buffer;
  Connection conn;
  for (;;) {
    Request req;
    if (!ReadRequest(*client, buffer, req)) return;
    const ProxyConfig config = state.Proxy(name);
    json record = BaseRecord(req, name);
    record["forwarded"] = false;

    if (config.mode == "drop") {
      record["status"] = nullptr;
      state.Record(std::move(record));
      client->Close();
      return;
    }
    if (config.mode == "refuse") {
      record["status"] = config.status;
      state.Record(std::move(record));
      if (!Answer(*client, config.status, {{"Content-Type", "text/plain"}}, "refused by the proxy\n")) return;
      continue;
    }
    if (auto challenge = CheckCredentials(config, req, conn, record)) {
      record["status"] = 407;
      state.Record(std::move(record));
      if (!Answer(*client, 407, {{"Proxy-Authenticate", *challenge}})) return;
      continue;
    }
    const std::optional<Target> target = ParseTarget(req);
    if (!target) {
      record["status"] = 502;
      record["unexpected"] = true;
      state.Record(std::move(record));
      if (!Answer(*client, 502, {{"Content-Type", "text/plain"}}, "only loopback targets are served\n")) return;
      continue;
    }

    net::io_context io;
    tcp::socket upstream(io);
    error_code ec;
    upstream.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(target->port)}, ec);
    if (ec) {
      record["status"] = 502;
      state.Record(std::move(record));
      if (!Answer(*client, 502, {{"Content-Type", "text/plain"}}, "upstream refused the connection\n")) return;
      continue;
    }
    record["forwarded"] = true;
    record["status"] = req.method() == http::verb::connect ? json(200) : json(nullptr);
    state.Record(std::move(record));

    const int up = upstream.native_handle(), down = client->Socket().native_handle();
    if (req.method() == http::verb::connect) {
      if (!WriteAll(*client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // Bytes the client sent after its request belong to the tunnel.
      const auto pending = buffer.data();
      if (pending.size() > 0 && !SendFd(up, static_cast<const char*>(pending.data()), pending.size())) return;
      buffer.consume(buffer.size());
    } else {
      const std::string forwarded = ForwardedRequest(req, target->origin_form);
      if (!SendFd(up, forwarded.data(), forwarded.size())) return;
    }
    Pump(down, up);
    client->Close();
    return;
  }
}

}  // namespace fakesvc
