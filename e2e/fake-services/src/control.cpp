#include "control.h"
#include "update_service.h"

#include <stdexcept>

namespace fakesvc {

namespace {

struct Reply {
  int status = 200;
  json body = json::object();
};

json ParseBody(const Request& req) {
  if (req.body().empty()) return json::object();
  json body = ParseBodyJson(req.body());
  if (body.is_discarded()) throw std::invalid_argument("the body is not JSON, or nests too deep");
  return body;
}

Reply Handle(State& state, const Request& req, bool& stop) {
  const std::string target(req.target());
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const auto query = ParseQuery(question == std::string::npos ? "" : target.substr(question + 1));
  const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;

  if (get && path == "/control/ports") return {200, state.GetPorts().ToJson()};
  if (get && path == "/control/requests") {
    std::uint64_t since = 0;
    if (auto it = query.find("since"); it != query.end()) since = std::stoull(it->second);
    return {200, {{"requests", state.Records(since)}}};
  }
  if (post && path == "/control/reset") {
    state.Reset();
    return {};
  }
  if (post && path == "/control/script") {
    json body = ParseBody(req);
    std::vector<Script> scripts;
    for (const auto& entry : body.is_array() ? body : json::array({body}))
      scripts.push_back(ParseScript(ExpandUpdateScript(entry)));
    // All or nothing: a bad entry leaves the earlier ones out too.
    for (auto& s : scripts) state.AddScript(std::move(s));
    return {200, {{"added", scripts.size()}}};
  }
  if (post && path == "/control/proxy") {
    json body = ParseBody(req);
    const std::string name = body.value("proxy", "proxy");
    if (name != "proxy" && name != "proxy2") throw std::invalid_argument("\"proxy\" is proxy or proxy2");
    body.erase("proxy");
    state.SetProxy(name, ParseProxyConfig(body));
    return {};
  }
  if (post && path == "/control/settings") {
    json body = ParseBody(req);
    if (body.contains("analytics_token")) state.SetAnalyticsToken(body["analytics_token"].get<std::string>());
    if (body.contains("delay_ms")) state.SetAnswerDelay(body["delay_ms"].get<int>());
    return {};
  }
  if (post && path == "/control/stop") {
    stop = true;
    return {};
  }
  return {404, {{"error", "no control route " + std::string(req.method_string()) + " " + path}}};
}

}  // namespace

void ServeControl(State& state, std::unique_ptr<Transport> transport, const std::function<void()>& stop) {
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    if (!ReadRequest(*transport, buffer, req)) return;
    bool stopping = false;
    Reply reply;
    try {
      reply = Handle(state, req, stopping);
    } catch (const std::exception& e) {
      reply = {400, {{"error", e.what()}}};
    }
    const std::string body = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
    HeaderList headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
    if (stopping || !req.keep_alive()) headers.emplace_back("Connection", "close");
    const bool written = WriteAll(*transport, ResponseHead(reply.status, headers) + body);
    if (stopping) {
      transport->Close();
      stop();
      return;
    }
    if (!written || !req.keep_alive()) return;
  }
}

}  // namespace fakesvc
