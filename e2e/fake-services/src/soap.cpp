#include "soap.h"

#include <boost/algorithm/string/predicate.hpp>

#include <pugixml.hpp>

#include <atomic>
#include <cstring>

namespace fakesvc {

namespace {

const char kEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
const char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";
const char kEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";

// The answer of the geo-IP service unless a test scripts another.
const char kDefaultGeoIp[] =
    "<geoIP country=\"Germany\" countryISO2=\"DE\" state=\"Nordrhein-Westfalen\" city=\"K\xC3\xB6ln\" "
    "latitude=\"50.94\" longitude=\"6.96\" IPAddress=\"127.0.0.1\" status=\"OK\" isp=\"Loopback\"/>";

const char* const kAddBugMembers[] = {"Title", "Description", "ProductName", "ProductVersion", "TesterName",
                                      "TesterEmail", "WindowsVersion", "MSOffice", "IEVersion", "FirefoxVersion",
                                      "DefaultBrowser", "CPU", "RAM", "InstalledPath", "AvailableSpace", "LicenseKey",
                                      "AttachName", "Data", "RegistrySize", "CurrLan"};

std::atomic<int> g_nextBugId{1000};

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string Envelope(const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"") + kEnvelopeNs +
         "\" xmlns:xsi=\"" + kXsiNs + "\" xmlns:xsd=\"" + kXsdNs + "\"><soap:Body>" + inner +
         "</soap:Body></soap:Envelope>";
}

std::string Fault(const std::string& text) {
  return Envelope("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>" + Escape(text) +
                  "</faultstring></soap:Fault>");
}

std::string Text(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

// Checks what the client's envelope must be: exactly the four declarations, no header, one
// operation element in the service namespace. Problems are collected for the record.
pugi::xml_node CheckEnvelope(const pugi::xml_document& doc, const std::string& body, const std::string& operation,
                             json& soap) {
  json problems = json::array();
  if (boost::starts_with(body, "<?xml")) problems.push_back("XML declaration");
  if (body.find('\n') != std::string::npos || body.find('\r') != std::string::npos) problems.push_back("line breaks");
  auto envelope = doc.document_element();
  if (std::strcmp(envelope.name(), "soap:Envelope") != 0) problems.push_back("no soap:Envelope");
  const std::pair<const char*, const char*> declared[] = {
      {"xmlns:soap", kEnvelopeNs}, {"xmlns:xsi", kXsiNs}, {"xmlns:xsd", kXsdNs}, {"xmlns:soapenc", kEncodingNs}};
  for (const auto& [name, value] : declared)
    if (std::strcmp(envelope.attribute(name).value(), value) != 0) problems.push_back(std::string("no ") + name);
  if (envelope.child("soap:Header")) problems.push_back("soap:Header");
  auto bodyNode = envelope.child("soap:Body");
  auto op = bodyNode.first_child();
  if (!op || op.name() != operation || op.next_sibling()) problems.push_back("no single " + operation);
  soap["operation"] = op ? op.name() : "";
  soap["namespace"] = op.attribute("xmlns").value();
  soap["problems"] = problems;
  soap["valid"] = problems.empty();
  return op;
}

struct FormPart {
  std::string name, filename, content;
};

// multipart/form-data; nothing when the body is not one.
std::optional<std::vector<FormPart>> ParseMultipart(const std::string& contentType, const std::string& body) {
  const auto at = contentType.find("boundary=");
  if (!boost::istarts_with(contentType, "multipart/form-data") || at == std::string::npos) return std::nullopt;
  std::string boundary = contentType.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  std::vector<FormPart> parts;
  size_t pos = body.find(delimiter);
  if (pos == std::string::npos) return std::nullopt;
  for (;;) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) return std::nullopt;
    const std::string headers = body.substr(pos, headersEnd - pos);
    const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) return std::nullopt;
    FormPart part;
    part.content = body.substr(headersEnd + 4, next - headersEnd - 4);
    auto value = [&](const std::string& key) {
      const auto k = headers.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      const auto start = k + key.size() + 2;
      return headers.substr(start, headers.find('"', start) - start);
    };
    part.name = value("name");
    part.filename = value(" filename");
    if (part.filename.empty()) part.filename = value(";filename");
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

}  // namespace

bool IsSoapRoute(const std::string& path) {
  return path == kGeoIpPath || path == kBugServicePath || path == kAttachPath;
}

SoapAnswer ServeSoapRoute(const std::string& path, const Request& req, State& state, json& record) {
  SoapAnswer answer;
  answer.content_type = "text/xml; charset=utf-8";
  if (req.method() != http::verb::post) {
    answer.status = 405;
    answer.content_type = "text/plain";
    return answer;
  }
  if (path == kAttachPath) {
    auto parts = ParseMultipart(HeaderValue(req, "Content-Type"), req.body());
    json form = json::array();
    if (parts)
      for (const auto& p : *parts) {
        json entry = {{"name", p.name}, {"size", p.content.size()}};
        if (!p.filename.empty()) entry["filename"] = p.filename;
        // Texts are small; a file's bytes are given by their start only.
        entry["text"] = json::parse(json(p.content.substr(0, 256)).dump(-1, ' ', false, json::error_handler_t::replace));
        form.push_back(entry);
      }
    record["form"] = parts ? form : json(nullptr);
    answer.status = parts ? 200 : 400;
    answer.content_type = "text/plain";
    answer.body = parts ? "OK" : "no form";
    return answer;
  }

  const std::string operation = path == kGeoIpPath ? "GetLocationInfo" : "AddBug";
  json soap = json::object();
  soap["action"] = HeaderValue(req, "SOAPAction");
  soap["http_version"] = req.version() == 10 ? "1.0" : "1.1";
  pugi::xml_document doc;
  if (!doc.load_buffer(req.body().data(), req.body().size())) {
    soap["valid"] = false;
    soap["problems"] = {"not XML"};
    record["soap"] = soap;
    answer.status = 500;
    answer.body = Fault("The request is not XML");
    return answer;
  }
  auto op = CheckEnvelope(doc, req.body(), operation, soap);
  const std::string ns = soap["namespace"];
  if (soap["action"] != "\"" + ns + operation + "\"") {
    soap["valid"] = false;
    soap["problems"].push_back("SOAPAction");
  }
  if (path == kGeoIpPath) {
    auto ip = op.child("ip");
    soap["ip_nil"] = std::string(ip.attribute("xsi:nil").value()) == "1" && !ip.first_child();
    record["soap"] = soap;
    answer.body = Envelope("<GetLocationInfoResponse xmlns=\"" + Escape(ns) + "\"><GetLocationInfoResult>" +
                           Escape(state.Substitute(kDefaultGeoIp)) + "</GetLocationInfoResult></GetLocationInfoResponse>");
    return answer;
  }
  // AddBug: the members of param in their order, as the service's parser reads them.
  auto param = op.child("param");
  json members = json::array();
  bool inOrder = true;
  size_t index = 0;
  for (auto m : param.children()) {
    json member = {{"name", m.name()}, {"nil", std::string(m.attribute("xsi:nil").value()) == "1"}};
    if (!member["nil"].get<bool>()) {
      const std::string text = Text(m);
      if (std::strcmp(m.name(), "Data") == 0) {
        const std::string data = Base64Decode(text);
        member["size"] = data.size();
        member["head"] = json::parse(json(data.substr(0, 4)).dump(-1, ' ', false, json::error_handler_t::replace));
        member["base64_valid"] = text.empty() || !data.empty();
      } else {
        member["text"] = text;
      }
    }
    if (index >= sizeof(kAddBugMembers) / sizeof(kAddBugMembers[0]) || m.name() != std::string(kAddBugMembers[index]))
      inOrder = false;
    ++index;
    members.push_back(member);
  }
  soap["members"] = members;
  soap["members_in_order"] = inOrder && index == sizeof(kAddBugMembers) / sizeof(kAddBugMembers[0]);
  const int id = g_nextBugId++;
  soap["bug_id"] = id;
  record["soap"] = soap;
  answer.body = Envelope("<AddBugResponse xmlns=\"" + Escape(ns) + "\"><AddBugResult><Id>" + std::to_string(id) +
                         "</Id><Result>true</Result><Message>Bug added</Message></AddBugResult></AddBugResponse>");
  return answer;
}

}  // namespace fakesvc
