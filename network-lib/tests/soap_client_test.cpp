#include "support.h"

#include "WinINetSoapClient.h"

#include <winsim/strings.h>

using namespace nettest;
using WinCommon::SoapEnvelope;
using WinCommon::WinINetSoapClient;

namespace {

const std::string kNs = "urn:test-geo/";

// One call as a generated proxy makes it: envelope, send, parse.
struct CallResult {
  HRESULT hr = S_OK;
  WinCommon::SoapClientError state = WinCommon::SOAPCLIENT_SUCCESS;
  std::string result;
  WinCommon::SoapFault fault;
};

CallResult Call(WinINetSoapClient& client) {
  CallResult r;
  client.ResetClient();
  client.RequestBody() = SoapEnvelope("GetLocationInfo", kNs).Nil("ip").Finish();
  r.hr = client.SendRequest(winsim::FromUtf8(SoapEnvelope::ActionLine(kNs, "GetLocationInfo")));
  if (SUCCEEDED(r.hr)) {
    auto answer = WinCommon::ParseSoapAnswer(client.AnswerText(), "GetLocationInfo", kNs);
    if (answer)
      r.result = answer->text;
    else {
      client.SetClientError(WinCommon::SOAPCLIENT_PARSE_ERROR);
      r.hr = E_FAIL;
    }
  }
  r.state = client.GetClientError();
  r.fault = client.GetFault();
  return r;
}

CallResult Call(const std::string& url) {
  WinINetSoapClient client(winsim::FromUtf8(url));
  return Call(client);
}

const char kFault[] =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
    "<faultcode>soap:Server</faultcode><faultstring>No &amp; way</faultstring><faultactor>geo</faultactor>"
    "<detail><reason>down</reason></detail></soap:Fault></soap:Body></soap:Envelope>";

class SoapClientTest : public NetworkTest {
 protected:
  std::string GeoUrl(const std::string& listener = "https") { return Services().Url("/ipservice.asmx", listener); }
};

}  // namespace

TEST_F(SoapClientTest, TheEnvelopeIsWrittenAsTheServicesReadIt) {
  EXPECT_EQ(SoapEnvelope("GetLocationInfo", kNs).Nil("ip").Finish(),
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body>"
            "<GetLocationInfo xmlns=\"urn:test-geo/\"><ip xsi:nil=\"1\"/></GetLocationInfo></soap:Body></soap:Envelope>");
  const std::string op = SoapEnvelope("Op", kNs)
                .BeginStruct("param")
                .Text("T", std::wstring(L"a<b & \"c\" \u00e9"))
                .Text("E", std::wstring())
                .Text("N", std::nullopt)
                .Int("I", -5)
                .Bool("B", true)
                .Binary("D", std::vector<unsigned char>{'M', 'D', 'M', 'P', 0xFF})
                .Binary("X", std::nullopt)
                .EndStruct("param")
                .Finish();
  EXPECT_EQ(op.substr(op.find("<Op ")),
            "<Op xmlns=\"urn:test-geo/\"><param><T>a&lt;b &amp; &quot;c&quot; \xC3\xA9</T><E></E><N xsi:nil=\"1\"/>"
            "<I>-5</I><B>true</B><D>TURNUP8=</D><X xsi:nil=\"1\"/></param></Op></soap:Body></soap:Envelope>");
  EXPECT_EQ(SoapEnvelope::ActionLine(kNs, "AddBug"), "SOAPAction: \"urn:test-geo/AddBug\"\r\n");
}

TEST_F(SoapClientTest, AnAnswerIsPostedAndReadAsTheWindowsClientDoes) {
  const CallResult r = Call(GeoUrl());
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.state, WinCommon::SOAPCLIENT_SUCCESS);
  EXPECT_EQ(r.result.rfind("<geoIP country=\"Germany\"", 0), 0u) << r.result;
  const auto records = Services().RequestsTo("/ipservice.asmx");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["soap"]["valid"], true) << records[0]["soap"].dump();
  EXPECT_EQ(records[0]["soap"]["http_version"], "1.0");
  EXPECT_EQ(records[0]["soap"]["namespace"], kNs);
  EXPECT_EQ(records[0]["soap"]["ip_nil"], true);
  EXPECT_EQ(records[0]["headers"]["soapaction"], "\"urn:test-geo/GetLocationInfo\"");
  EXPECT_EQ(records[0]["headers"]["content-type"], "text/xml; charset=utf-8");
  EXPECT_EQ(records[0]["headers"]["accept"], "text/*");
  EXPECT_EQ(records[0]["headers"]["user-agent"], "VCSoapClient");
}

TEST_F(SoapClientTest, StatusesMapToTheResultsAndStatesOfTheWindowsClient) {
  struct Case {
    const char* what;
    nlohmann::json script;
    HRESULT hr;
    WinCommon::SoapClientError state;
  };
  const Case cases[] = {
      {"302 not followed", {{"status", 302}, {"redirect", "https://127.0.0.1:{https}/other"}},
       static_cast<HRESULT>(0x8019012E), WinCommon::SOAPCLIENT_SUCCESS},
      {"307 not followed", {{"status", 307}, {"redirect", "/other"}}, static_cast<HRESULT>(0x80190133),
       WinCommon::SOAPCLIENT_SUCCESS},
      {"500 with a fault", {{"status", 500}, {"body", kFault}, {"content_type", "text/xml"}}, E_FAIL,
       WinCommon::SOAPCLIENT_SOAPFAULT},
      {"500 malformed", {{"status", 500}, {"body", "<soap:Envelope><oops"}}, E_FAIL,
       WinCommon::SOAPCLIENT_PARSEFAULT_ERROR},
      {"404 HTML", {{"status", 404}, {"body", "<html><body>Not Found</body></html>"}, {"content_type", "text/html"}},
       E_FAIL, WinCommon::SOAPCLIENT_PARSE_ERROR},
      {"503 empty", {{"status", 503}}, E_FAIL, WinCommon::SOAPCLIENT_PARSE_ERROR},
      // Longer than any answer: the transfer stops at the bound instead of filling the memory.
      {"200 of 17 MiB", {{"file", "answer-17m.xml"}, {"content_type", "text/xml"}}, E_FAIL,
       WinCommon::SOAPCLIENT_SUCCESS},
  };
  ServeFile("answer-17m.xml", 17u << 20);
  for (const auto& c : cases) {
    Services().Reset();
    auto script = c.script;
    script["path"] = "/ipservice.asmx";
    Services().Script(script);
    const CallResult r = Call(GeoUrl());
    EXPECT_EQ(r.hr, c.hr) << c.what;
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(Services().RequestsTo("/ipservice.asmx").size(), 1u) << c.what;
    EXPECT_TRUE(Services().RequestsTo("/other").empty()) << c.what;
  }
  Services().Reset();
  Services().Script({{"path", "/ipservice.asmx"}, {"status", 500}, {"body", kFault}});
  const CallResult fault = Call(GeoUrl());
  EXPECT_EQ(fault.fault.code, L"soap:Server");
  EXPECT_EQ(fault.fault.string, L"No & way");
  EXPECT_EQ(fault.fault.actor, L"geo");
  EXPECT_EQ(fault.fault.detail, L"<reason>down</reason>");
}

TEST_F(SoapClientTest, UnreachableAndUntrustedEndpointsFailInSending) {
  // A port nobody listens on: the fake's control port is closed after the program stops, so
  // take one that was never open instead.
  const CallResult refused = Call("http://127.0.0.1:1/ipservice.asmx");
  EXPECT_EQ(refused.hr, E_FAIL);
  EXPECT_EQ(refused.state, WinCommon::SOAPCLIENT_CONNECT_ERROR);

  const CallResult untrusted = Call(GeoUrl("https_untrusted"));
  EXPECT_EQ(untrusted.hr, E_FAIL);
  EXPECT_EQ(untrusted.state, WinCommon::SOAPCLIENT_SUCCESS);
  EXPECT_TRUE(Services().RequestsTo("/ipservice.asmx").empty());
}

TEST_F(SoapClientTest, AProxyAskingForCredentialsGetsTheRequestOnceMore) {
  Services().SetProxy({{"mode", "basic"}, {"user", "u"}, {"password", "p"}});
  const std::wstring proxy = winsim::FromUtf8(Services().ProxyAddress());
  auto proxyRecords = [] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : Services().Requests())
      if (r["listener"] == "proxy") out.push_back(r);
    return out;
  };
  {  // no credentials, no dialog: sent twice, and the second 407 is what the parser sees
    WinINetSoapClient client(winsim::FromUtf8(GeoUrl("http")));
    client.SetProxy(proxy, L"", L"");
    const CallResult r = Call(client);
    EXPECT_EQ(r.hr, E_FAIL);
    EXPECT_EQ(r.state, WinCommon::SOAPCLIENT_PARSE_ERROR);
    EXPECT_EQ(proxyRecords().size(), 2u);
    EXPECT_TRUE(Services().RequestsTo("/ipservice.asmx").empty());
  }
  Services().Reset();
  Services().SetProxy({{"mode", "basic"}, {"user", "u"}, {"password", "p"}});
  {  // with credentials: the second request carries them and the service answers
    WinINetSoapClient client(winsim::FromUtf8(GeoUrl("http")));
    client.SetProxy(proxy, L"u", L"p");
    const CallResult r = Call(client);
    EXPECT_EQ(r.hr, S_OK);
    const auto records = proxyRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].contains("credentials"));
    EXPECT_EQ(records[1]["credentials"]["valid"], true);
  }
  Services().Reset();
  Services().SetProxy({{"mode", "basic"}, {"user", "u"}, {"password", "p"}});
  {  // wrong credentials: the second 407 goes to the parser
    WinINetSoapClient client(winsim::FromUtf8(GeoUrl("http")));
    client.SetProxy(proxy, L"u", L"wrong");
    const CallResult r = Call(client);
    EXPECT_EQ(r.state, WinCommon::SOAPCLIENT_PARSE_ERROR);
    EXPECT_EQ(proxyRecords().size(), 2u);
  }
}
