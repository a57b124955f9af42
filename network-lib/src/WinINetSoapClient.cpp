/*
 * Posts SOAP 1.1 envelopes with libcurl and takes the answers apart with pugixml. SoapEnvelope
 * writes the request text, which the caller places in the client's body; SendRequest posts it and
 * leaves answer, status and fault in the client; ParseSoapAnswer reads the result out of the
 * answer text. The curl handle is kept from one request to the next until CloseHandles or a failed
 * transfer drops it, so SendRequest sets its options anew on each call. Elements are found by
 * local name, whatever prefix the service uses, and the envelope, body and response must also be
 * in the expected namespace.
 */
#include "WinINetSoapClient.h"

#include "HttpClient.h"

#include <InternetSettings.h>

#include <winsim/network.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <curl/curl.h>
#include <pugixml.hpp>

#include <cctype>
#include <cstring>

namespace WinCommon {

namespace {

const char kEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";

// libcurl hands over one header line per call and takes any return value other than the full
// length as a failure.
size_t AppendHeader(char* data, size_t size, size_t count, void* headers) {
  static_cast<std::string*>(headers)->append(data, size * count);
  return size * count;
}

// No answer of the services comes near this; a longer one is no answer and is not kept.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// The size is tested before the append, so the text never grows past 16,777,216 bytes; an answer
// of exactly that length is still kept.
size_t AppendAnswer(char* data, size_t size, size_t count, void* answer) {
  std::string& to = *static_cast<std::string*>(answer);
  if (to.size() + size * count > kMaxAnswerBytes) return 0;  // a short count stops libcurl with a write error
  to.append(data, size * count);
  return size * count;
}

// Characters a URL may not hold as they are.
std::string EscapeUrl(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The percent sign is not in the list, so escapes already present stay as they are. A blank
  // becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9. The loop variable is unsigned so that
  // bytes from 0x80 up index the digit table correctly.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "soap:Body" gives "Body"; a name without a colon comes back whole.
std::string LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

// The namespace that applies to an element: its prefix's declaration or the default one in scope.
std::string NamespaceOf(const pugi::xml_node& node) {
  const std::string name = node.name();
  const auto colon = name.find(':');
  const std::string attribute = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
  // The search starts at the element itself and goes outwards, so the nearest declaration wins. A
  // prefix declared nowhere gives an empty string, just like an element without a namespace.
  for (pugi::xml_node n = node; n; n = n.parent())
    if (auto a = n.attribute(attribute.c_str())) return a.value();
  return std::string();
}

// Looks at direct children only and returns the first match. A null parent has no children and
// gives a null node, so lookups can be chained and tested once at the end.
pugi::xml_node Child(const pugi::xml_node& parent, const std::string& localName) {
  for (auto child : parent.children())
    if (child.type() == pugi::node_element && LocalName(child.name()) == localName) return child;
  return pugi::xml_node();
}

// Returns a null node unless both the root and its Body are in the SOAP 1.1 namespace; an envelope
// of SOAP 1.2 is therefore not recognised.
pugi::xml_node Body(const pugi::xml_document& document) {
  auto envelope = document.document_element();
  if (!envelope || LocalName(envelope.name()) != "Envelope" || NamespaceOf(envelope) != kEnvelopeNs) return {};
  auto body = Child(envelope, "Body");
  return body && NamespaceOf(body) == kEnvelopeNs ? body : pugi::xml_node();
}

// Joins the element's own text and CDATA pieces and leaves out text inside child elements. A null
// node gives an empty string, which ParseFault uses for the optional actor.
std::string InnerText(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

// Turns each three bytes into four characters of six bits: 4D 61 6E make the indexes 19, 22, 5 and
// 46, written "TWFu".
std::string Base64(const std::vector<unsigned char>& data) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One byte left over gives two characters and "==", so 4D alone becomes "TQ=="; two bytes left
  // give three characters and a single "=".
  if (i < data.size()) {
    const unsigned v = (data[i] << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < data.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

WinINetSoapClient::WinINetSoapClient(const std::wstring& url) {
  const std::string escaped = EscapeUrl(winsim::ToUtf8(url));
  std::string rest = escaped;
  const auto schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    scheme_ = rest.substr(0, schemeEnd);
    for (auto& c : scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(schemeEnd + 3);
    port_ = scheme_ == "https" ? 443 : 80;
  }
  const auto pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  target_ = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  // A query straight after the host still needs a path in the request: "h?x=1" gets the target
  // "/?x=1".
  if (!target_.empty() && target_[0] == '?') target_ = "/" + target_;
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    try {
      port_ = std::stoi(authority.substr(colon + 1));
    } catch (...) {
    }
    authority = authority.substr(0, colon);
  }
  host_ = authority;
}

WinINetSoapClient::~WinINetSoapClient() {
  ResetClient();
  CloseHandles();
}

// pugixml needs no preparation, so this always succeeds. An override that fails makes SendRequest
// report a fault as SOAPCLIENT_PARSEFAULT_ERROR without parsing it.
HRESULT WinINetSoapClient::CreateXmlReader() { return S_OK; }

// Only stores the values; the next SendRequest applies them. It uses the first proxy of the list
// and gives the credentials only after the proxy has answered 407.
void WinINetSoapClient::SetProxy(const std::wstring& proxyList, const std::wstring& user,
                                 const std::wstring& password) {
  proxyList_ = proxyList;
  proxyUser_ = user;
  proxyPassword_ = password;
}

// An open handle is kept, so repeated calls cost nothing and SendRequest can call this each time.
HRESULT WinINetSoapClient::Connect() {
  if (connection_) return S_OK;
  try {
    http::GlobalInit();  // readied elsewhere, perhaps still on its way
  } catch (const std::exception&) {
    return E_FAIL;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return E_FAIL;
  connection_ = curl;
  return S_OK;
}

// This clears the request body too, so call it before writing an envelope, not between writing and
// sending. The handle, the proxy and the timeout stay.
void WinINetSoapClient::ResetClient() {
  body_.clear();
  answer_.clear();
  status_ = 0;
  fault_ = SoapFault();
  error_ = SOAPCLIENT_SUCCESS;
}

// The pointer is cleared after the cleanup, so a second call, such as the destructor's, does
// nothing, and the next SendRequest opens a new handle.
void WinINetSoapClient::CloseHandles() {
  if (connection_) curl_easy_cleanup(static_cast<CURL*>(connection_));
  connection_ = nullptr;
}

// S_OK means that an answer arrived, not that the service agreed: a 404 also returns S_OK, and the
// caller has to read QueryStatusCode. Statuses 300 to 308 and 500 are turned into failures. An
// earlier error and fault are not cleared here; ResetClient does that.
HRESULT WinINetSoapClient::SendRequest(const std::wstring& actionLine) {
  if (FAILED(Connect())) {
    error_ = SOAPCLIENT_CONNECT_ERROR;
    return E_FAIL;
  }
  CURL* curl = static_cast<CURL*>(connection_);
  // ActionLine ends in CR LF, but libcurl adds the line end itself, and a second one would end the
  // header block early.
  std::string action = winsim::ToUtf8(actionLine);
  while (!action.empty() && (action.back() == '\n' || action.back() == '\r')) action.pop_back();
  // The lists go with this call however it ends, an exception of a lookup below included.
  struct List {
    curl_slist* items = nullptr;
    ~List() { curl_slist_free_all(items); }
    bool Append(const char* item) {
      // On failure curl_slist_append returns null and leaves the old list alone. Keeping the old
      // pointer until success lets the destructor free it.
      curl_slist* longer = curl_slist_append(items, item);
      if (!longer) return false;
      items = longer;
      return true;
    }
  } headers, routes;
  // "Expect:" without a value tells libcurl to leave that header out; the given Content-Type
  // replaces the form type it would use for a POST.
  for (const char* header : {action.c_str(), "Content-Type: text/xml; charset=utf-8", "Accept: text/*",
                             "Connection: Keep-Alive", "Expect:"})
    if (!headers.Append(header)) return E_OUTOFMEMORY;

  const std::string url = scheme_ + "://" + host_ + ":" + std::to_string(port_) + target_;
  // Drops the options of the previous request, among them pointers to locals of that call, but
  // keeps the handle's live connections.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Names the machine sends elsewhere are connected there; the URL's name stays the TLS peer.
  for (const auto& route : winsim::HostRoutes())
    if (!routes.Append((route.name + "::" + route.address + ":" + std::to_string(route.port)).c_str()))
      return E_OUTOFMEMORY;
  // In "name::address:port" the empty second field makes the route apply to every port of that
  // name.
  if (routes.items) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes.items);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so body_ must stay unchanged until the last transfer below
  // has returned. The explicit size means its length is not measured up to a zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.items);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "VCSoapClient");
  // A redirect is not followed; its status comes back to the caller as an HRESULT below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer_);
  std::string answerHeaders;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answerHeaders);
  // Certificate errors fail the request: the machine's trusted roots are the store.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate name the host; the check above covers only the chain
  // of trust.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string roots = winsim::TrustedRootsPem();
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  if (!roots.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  // A set timeout bounds the connect and also the whole transfer: with 5000, an answer still
  // arriving after five seconds is cut off.
  if (timeout_ != 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_));
  } else {
    // The Windows client's own limits apply: a minute to connect, half a minute without data.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // Less than one byte a second over 30 seconds ends the transfer. A slow answer that keeps
    // moving has no overall limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  }
  // The proxy: the one given, else what the user's Internet settings name for the endpoint.
  std::string proxy;
  if (!proxyList_.empty()) {
    // Takes the first entry only: "a:8080;b:80" gives "a:8080", and the others are not tried when
    // it fails.
    proxy = winsim::ToUtf8(proxyList_.substr(0, proxyList_.find_first_of(L"; ")));
  } else {
    WinCommon::InternetSettings settings;
    WinCommon::ProxyList list;
    settings.GetProxyListForURL(winsim::FromUtf8(url), list);
    if (!list.empty())
      proxy = winsim::ToUtf8(list.front().host) + (list.front().port > 0 ? ":" + std::to_string(list.front().port) : "");
  }
  // Set even when empty, because an empty string also stops libcurl from taking a proxy out of the
  // environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  http::ShareConnections(curl, proxy.empty());

  bool firstPass = true;
  CURLcode code = CURLE_OK;
  // Runs at most twice, the second time only after a 407. Everything collected is cleared first,
  // so what remains belongs to the last answer.
  for (;;) {
    answer_.clear();
    answerHeaders.clear();
    status_ = 0;
    code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_);
    if (code != CURLE_OK) break;
    if (status_ == 407 && firstPass) {
      firstPass = false;
      if (!proxyUser_.empty() || !proxyPassword_.empty()) {
        // libcurl copies both strings, so they may end with this block before the next transfer
        // uses them.
        const std::string user = winsim::ToUtf8(proxyUser_), password = winsim::ToUtf8(proxyPassword_);
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
        // The scheme the proxy asked for; a Basic proxy gets the credentials on the next request.
        std::string lower = answerHeaders;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool basicOnly = lower.find("proxy-authenticate: basic") != std::string::npos &&
                               lower.find("proxy-authenticate: ntlm") == std::string::npos &&
                               lower.find("proxy-authenticate: negotiate") == std::string::npos;
        // With Basic alone the credentials go out at once; CURLAUTH_ANY makes libcurl see what the
        // proxy offers first and then pick the strongest scheme.
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                         static_cast<unsigned long>(basicOnly ? CURLAUTH_BASIC : CURLAUTH_ANY));
      }
      // Without credentials and without a dialog the request goes out once more as it was.
      continue;
    }
    break;
  }

  if (code != CURLE_OK) {
    // An endpoint that cannot be reached is a failed connection; other failures leave the state.
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
      error_ = SOAPCLIENT_CONNECT_ERROR;
    // A handle whose transfer failed is not reused; the next request starts with a fresh one.
    CloseHandles();
    if (status_ >= 300 && status_ <= 308) return static_cast<HRESULT>(0x80190000u + status_);
    return E_FAIL;
  }
  // The status goes into the low bits of an HTTP HRESULT: 302 is 0x12E and gives 0x8019012E.
  if (status_ >= 300 && status_ <= 308) return static_cast<HRESULT>(0x80190000u + status_);
  // SOAP 1.1 sends its faults with status 500. The error code tells whether GetFault holds one or
  // the answer could not be read as a fault; the call fails in both cases.
  if (status_ == 500) {
    error_ = SOAPCLIENT_SOAPFAULT;
    if (FAILED(CreateXmlReader()) || !ParseFault()) error_ = SOAPCLIENT_PARSEFAULT_ERROR;
    return E_FAIL;
  }
  return S_OK;
}

// Code and string are required, and fault_ stays untouched when either is missing. Actor and
// detail are optional.
bool WinINetSoapClient::ParseFault() {
  pugi::xml_document document;
  if (!document.load_buffer(answer_.data(), answer_.size())) return false;
  auto body = Body(document);
  auto fault = body ? Child(body, "Fault") : pugi::xml_node();
  if (!fault) return false;
  auto code = Child(fault, "faultcode"), text = Child(fault, "faultstring");
  if (!code || !text) return false;
  fault_.code = winsim::FromUtf8(InnerText(code));
  fault_.string = winsim::FromUtf8(InnerText(text));
  fault_.actor = winsim::FromUtf8(InnerText(Child(fault, "faultactor")));
  if (auto detail = Child(fault, "detail")) {
    std::string inner;
    for (auto child : detail.children()) {
      // pugixml may deliver the markup in several pieces, so each is appended. The raw format adds
      // no indentation, and the children of detail are joined as XML, not as plain text.
      struct Writer : pugi::xml_writer {
        std::string* out;
        void write(const void* data, size_t size) override { out->append(static_cast<const char*>(data), size); }
      } writer;
      writer.out = &inner;
      child.print(writer, "", pugi::format_raw);
    }
    fault_.detail = winsim::FromUtf8(inner);
  }
  return true;
}

// Leaves the operation element open for the members; Finish closes it. The service namespace is
// its default one, so members written without a prefix belong to it.
SoapEnvelope::SoapEnvelope(const std::string& operation, const std::string& serviceNamespace)
    : operation_(operation) {
  text_ =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body><" +
      operation + " xmlns=\"" + Escape(serviceNamespace) + "\">";
}

// Apostrophes can stay because attributes are written in double quotes. Bytes above 0x7F pass
// unchanged, so the input must already be UTF-8.
std::string SoapEnvelope::Escape(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Nothing is put between the two parts, so a namespace that needs a closing slash must bring it
// along.
std::string SoapEnvelope::ActionLine(const std::string& serviceNamespace, const std::string& operation) {
  return "SOAPAction: \"" + serviceNamespace + operation + "\"\r\n";
}

SoapEnvelope& SoapEnvelope::Nil(const std::string& name) {
  text_ += "<" + name + " xsi:nil=\"1\"/>";
  return *this;
}

// An absent value and an empty one differ: nullopt is written as nil, an empty string as an
// element without content.
SoapEnvelope& SoapEnvelope::Text(const std::string& name, const std::optional<std::wstring>& value) {
  if (!value) return Nil(name);
  text_ += "<" + name + ">" + Escape(winsim::ToUtf8(*value)) + "</" + name + ">";
  return *this;
}

SoapEnvelope& SoapEnvelope::Int(const std::string& name, int32_t value) {
  text_ += "<" + name + ">" + std::to_string(value) + "</" + name + ">";
  return *this;
}

SoapEnvelope& SoapEnvelope::Bool(const std::string& name, bool value) {
  text_ += "<" + name + ">" + (value ? "true" : "false") + "</" + name + ">";
  return *this;
}

SoapEnvelope& SoapEnvelope::Binary(const std::string& name, const std::optional<std::vector<unsigned char>>& value) {
  if (!value) return Nil(name);
  text_ += "<" + name + ">" + Base64(*value) + "</" + name + ">";
  return *this;
}

// The caller must close each struct with the same name, the innermost first; the nesting is not
// checked.
SoapEnvelope& SoapEnvelope::BeginStruct(const std::string& name) {
  text_ += "<" + name + ">";
  return *this;
}

SoapEnvelope& SoapEnvelope::EndStruct(const std::string& name) {
  text_ += "</" + name + ">";
  return *this;
}

std::string SoapEnvelope::Finish() { return text_ + "</" + operation_ + "></soap:Body></soap:Envelope>"; }

// For the operation "Get" it wants GetResponse in the service's namespace and GetResult inside it.
// A fault, broken XML or another service's answer gives nullopt, while an empty result element
// still counts as an answer.
std::optional<SoapResult> ParseSoapAnswer(const std::string& answer, const std::string& operation,
                                          const std::string& serviceNamespace) {
  pugi::xml_document document;
  if (!document.load_buffer(answer.data(), answer.size())) return std::nullopt;
  auto body = Body(document);
  auto response = body ? Child(body, operation + "Response") : pugi::xml_node();
  if (!response || NamespaceOf(response) != serviceNamespace) return std::nullopt;
  auto result = Child(response, operation + "Result");
  if (!result) return std::nullopt;
  SoapResult parsed;
  parsed.text = InnerText(result);
  // Members keep the document's order and repeated names. Only one level is read, so text nested
  // deeper is left out.
  for (auto child : result.children())
    if (child.type() == pugi::node_element) parsed.members.emplace_back(LocalName(child.name()), InnerText(child));
  return parsed;
}

}  // namespace WinCommon
