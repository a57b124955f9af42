// The network library's readers of what servers answer, fed damaged copies of real answers from a
// fixed seed: SOAP envelopes (the geo-IP and bug-tracking results, faults) and the update
// service's JSON answer, in process and through the transfer. Each ends with a result or an error.
#include "support.h"

#include "Request_CheckForUpdates.h"
#include "WinINetSoapClient.h"

#include <mutations.h>

#include <winsim/strings.h>

#include <cstdio>

using namespace nettest;
using winsim::testing::Mutator;

namespace {

const std::string kNs = "urn:test-geo/";

std::string Envelope(const std::string& operation, const std::string& result) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body><" +
         operation + "Response xmlns=\"" + kNs + "\"><" + operation + "Result>" + result + "</" + operation +
         "Result></" + operation + "Response></soap:Body></soap:Envelope>";
}

const std::string kGeo = Envelope(
    "GetLocationInfo",
    "&lt;geoIP country=\"Germany\" countryISO2=\"DE\" city=\"K\xC3\xB6ln\" IPAddress=\"127.0.0.1\" status=\"OK\"/&gt;");
const std::string kBug = Envelope("AddBug", "<BugId>1001</BugId><Status>OK</Status>");
const std::string kFault =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
    "<faultcode>soap:Server</faultcode><faultstring>No &amp; way</faultstring><faultactor>geo</faultactor>"
    "<detail><reason>down</reason></detail></soap:Fault></soap:Body></soap:Envelope>";

// Markup that XML readers meet in hostile answers: entities that expand, elements without end,
// nesting and attributes beyond any answer.
std::string DamageXml(Mutator& m, const std::string& xml, std::string* what) {
  std::string out = xml;
  const size_t at = m.Below(out.size() + 1);
  switch (m.Below(6)) {
    case 0:
      *what = "expanding entities";
      out.insert(0, "<!DOCTYPE e [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>");
      out.insert(at, "&c;&c;&c;&c;");
      return out;
    case 1: {
      *what = "100 000 elements";
      std::string run;
      for (int i = 0; i < 100000; ++i) run += "<e/>";
      out.insert(at, run);
      return out;
    }
    case 2: {
      *what = "nested 100 000 deep";
      std::string open, close;
      for (int i = 0; i < 100000; ++i) open += "<n>", close += "</n>";
      out.insert(at, open + "x" + (m.Below(2) ? close : ""));
      return out;
    }
    case 3:
      *what = "an attribute of 5 MB";
      out.insert(at, " a=\"" + std::string(5u << 20, 'v') + "\"");
      return out;
    default:
      return m.DamageText(xml, what);
  }
}

class NetworkFuzzTest : public NetworkTest {};

}  // namespace

// Damaged SOAP answers, read as the proxies read them: a result or none.
TEST_F(NetworkFuzzTest, DamagedSoapAnswersGiveAResultOrNone) {
  Mutator mutator(1);
  int parsed = 0;
  for (int i = 0; i < 240; ++i) {
    std::string what;
    const bool geo = i % 2 == 0;
    const std::string damaged = DamageXml(mutator, geo ? kGeo : kBug, &what);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    parsed += WinCommon::ParseSoapAnswer(damaged, geo ? "GetLocationInfo" : "AddBug", kNs).has_value();
  }
  std::printf("parsed: %d of 240\n", parsed);
}

// Faults and update answers damaged on the wire: the client ends with its error states, the
// update request with an answer or an exception of its own.
TEST_F(NetworkFuzzTest, DamagedAnswersThroughTheTransferEndWithAResultOrAnError) {
  Mutator mutator(500);
  auto wireSafe = [](std::string text) {
    // The fake service's script carries text: bytes that are no UTF-8 go as '?'.
    for (char& c : text)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return text;
  };
  for (int i = 0; i < 60; ++i) {
    std::string what;
    const std::string body = wireSafe(DamageXml(mutator, kFault, &what));
    SCOPED_TRACE("fault case " + std::to_string(i) + ": " + what);
    Services().Reset();
    Services().Script({{"path", "/ipservice.asmx"}, {"status", 500}, {"body", body}, {"content_type", "text/xml"}});
    WinCommon::WinINetSoapClient client(winsim::FromUtf8(Services().Url("/ipservice.asmx", "https")));
    client.ResetClient();
    client.RequestBody() = WinCommon::SoapEnvelope("GetLocationInfo", kNs).Nil("ip").Finish();
    EXPECT_EQ(client.SendRequest(winsim::FromUtf8(WinCommon::SoapEnvelope::ActionLine(kNs, "GetLocationInfo"))), E_FAIL);
    const auto state = client.GetClientError();
    EXPECT_TRUE(state == WinCommon::SOAPCLIENT_SOAPFAULT || state == WinCommon::SOAPCLIENT_PARSEFAULT_ERROR) << state;
  }

  const nlohmann::json answer = {{"version", {{"major", 14}, {"minor", 1}, {"build", 0}, {"revision", 7}}},
                                 {"downloadLink", "https://dl.example/TarnPDFDesktop14.exe"},
                                 {"publishers", nlohmann::json::array()}};
  int answered = 0;
  for (int i = 0; i < 60; ++i) {
    std::string what;
    const std::string body = wireSafe(i % 2 ? mutator.DamageJson(answer, &what) : mutator.DamageText(answer.dump(), &what));
    SCOPED_TRACE("update case " + std::to_string(i) + ": " + what);
    Services().Reset();
    Services().Script({{"path", "/api/v1/products/info"}, {"body", body}, {"content_type", "application/json"}});
    try {
      Request_CheckForUpdatesAt(Services().Url("/api/v1/products/info", "https"), "cfg", "", "", settings);
      ++answered;
    } catch (const std::exception&) {
    }
  }
  std::printf("update answers read: %d of 60\n", answered);
}
