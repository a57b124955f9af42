// The forward proxy: passing, refusing, and Basic and NTLM credentials, for plain requests
// and CONNECT tunnels.
#include "fetch.h"

using namespace fakesvc_test;
using nlohmann::json;

namespace {

class Proxy : public ::testing::Test {
 protected:
  // Through `proxy` with curl's choice among what the proxy offers, as the installer asks.
  Fetched Via(const std::string& url, const std::string& proxy = "proxy", const std::string& userpwd = "",
              long auth = CURLAUTH_ANY) {
    const std::string address = services.ProxyAddress(proxy);
    return Fetch(url, [&](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_PROXY, address.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, auth);
      if (!userpwd.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, userpwd.c_str());
    });
  }
  json ProxyRecords(const std::string& proxy = "proxy") {
    json out = json::array();
    for (const auto& r : services.Requests())
      if (r["listener"] == proxy) out.push_back(r);
    return out;
  }

  ServedFolder folder;
  e2e::FakeServices services{Served(folder)};
};

TEST_F(Proxy, PassesPlainRequestsAndTunnels) {
  Fetched plain = Via(services.Url("/small.txt"));
  EXPECT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "0123456789abcdefghij");
  Fetched tunnel = Via(services.Url(kPackagePath, "https"));
  EXPECT_EQ(tunnel.code, CURLE_OK) << curl_easy_strerror(tunnel.code);
  EXPECT_TRUE(tunnel.body == folder.Package());

  json records = ProxyRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["target"], services.Url("/small.txt"));
  EXPECT_EQ(records[0]["forwarded"], true);
  EXPECT_EQ(records[1]["method"], "CONNECT");
  EXPECT_EQ(records[1]["target"], "127.0.0.1:" + std::to_string(services.Ports().https));
  EXPECT_EQ(services.RequestsTo(kPackagePath).at(0)["listener"], "https");
  EXPECT_EQ(services.RequestsTo("/small.txt").at(0)["listener"], "http");
  EXPECT_TRUE(services.Unexpected().empty());
}

TEST_F(Proxy, RefusesOrDrops) {
  services.SetProxy({{"mode", "refuse"}, {"status", 403}});
  Fetched plain = Via(services.Url("/small.txt"));
  EXPECT_EQ(plain.status, 403);
  EXPECT_NE(Via(services.Url("/small.txt", "https")).code, CURLE_OK);
  services.SetProxy({{"proxy", "proxy2"}, {"mode", "drop"}});
  EXPECT_EQ(Via(services.Url("/small.txt"), "proxy2").code, CURLE_GOT_NOTHING);
  // Nothing reached the server, and the first proxy's setting did not leak into the second.
  EXPECT_TRUE(services.RequestsTo("/small.txt").empty());
  EXPECT_EQ(ProxyRecords("proxy").size(), 2u);
  EXPECT_EQ(ProxyRecords("proxy2").size(), 1u);
}

TEST_F(Proxy, BasicCredentials) {
  services.SetProxy({{"mode", "basic"}, {"user", "anna"}, {"password", "s3cret"}});
  struct Case {
    const char* userpwd;
    long status;
    json credentials;  // of the last request the proxy saw
  } cases[] = {
      {"anna:s3cret", 200, {{"scheme", "Basic"}, {"user", "anna"}, {"valid", true}}},
      {"anna:wrong", 407, {{"scheme", "Basic"}, {"user", "anna"}, {"valid", false}}},
      {"bob:s3cret", 407, {{"scheme", "Basic"}, {"user", "bob"}, {"valid", false}}},
      {"", 407, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userpwd);
    services.Reset();
    services.SetProxy({{"mode", "basic"}, {"user", "anna"}, {"password", "s3cret"}});
    Fetched f = Via(services.Url("/small.txt"), "proxy", c.userpwd);
    EXPECT_EQ(f.status, c.status);
    if (c.status == 407) {
      EXPECT_EQ(f.headers["proxy-authenticate"], "Basic realm=\"fake-proxy\"");
    }
    json records = ProxyRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("credentials", json()), c.credentials);
    EXPECT_EQ(services.RequestsTo("/small.txt").size(), c.status == 200 ? 1u : 0u);
  }
  // The password reaches neither the records nor the server behind the proxy.
  Fetched tunnel = Via(services.Url("/small.txt", "https"), "proxy", "anna:s3cret");
  EXPECT_EQ(tunnel.code, CURLE_OK) << curl_easy_strerror(tunnel.code);
  Via(services.Url("/small.txt"), "proxy", "anna:s3cret");
  const std::string dump = services.Requests().dump();
  EXPECT_EQ(dump.find("YW5uYTpzM2NyZXQ"), std::string::npos);  // base64 of anna:s3cret
  for (const auto& r : services.RequestsTo("/small.txt")) EXPECT_FALSE(r["headers"].contains("proxy-authorization"));
}

TEST_F(Proxy, NtlmHandshakeChecksThePassword) {
  struct Case {
    const char* userpwd;
    long status;
    bool valid;
  } cases[] = {
      {"CORP\\anna:s3cret", 200, true},
      {"CORP\\anna:wrong", 407, false},
      {"OTHER\\anna:s3cret", 407, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userpwd);
    services.Reset();
    services.SetProxy({{"mode", "ntlm"}, {"user", "anna"}, {"password", "s3cret"}, {"domain", "CORP"}});
    Fetched f = Via(services.Url("/small.txt"), "proxy", c.userpwd);
    EXPECT_EQ(f.status, c.status);
    json last = ProxyRecords().back()["credentials"];
    EXPECT_EQ(last["scheme"], "NTLM");
    EXPECT_EQ(last["message"], "authenticate");
    EXPECT_EQ(last["user"], "anna");
    EXPECT_EQ(last["response"], "NTLMv2");
    EXPECT_EQ(last["valid"], c.valid);
  }
  services.Reset();
  services.SetProxy({{"mode", "ntlm"}, {"user", "anna"}, {"password", "s3cret"}});
  Fetched tunnel = Via(services.Url("/small.txt", "https"), "proxy", "CORP\\anna:s3cret");
  EXPECT_EQ(tunnel.code, CURLE_OK) << curl_easy_strerror(tunnel.code);
  EXPECT_EQ(tunnel.body, "0123456789abcdefghij");
}

TEST_F(Proxy, EachProxyHasItsOwnCredentials) {
  services.SetProxy({{"proxy", "proxy"}, {"mode", "basic"}, {"user", "one"}, {"password", "1"}});
  services.SetProxy({{"proxy", "proxy2"}, {"mode", "basic"}, {"user", "two"}, {"password", "2"}});
  EXPECT_EQ(Via(services.Url("/small.txt"), "proxy2", "one:1").status, 407);
  EXPECT_EQ(Via(services.Url("/small.txt"), "proxy2", "two:2").status, 200);
  EXPECT_TRUE(ProxyRecords("proxy").empty());
}

TEST_F(Proxy, OnlyLoopbackTargets) {
  Fetched f = Via("http://fake-services.invalid/x");
  EXPECT_EQ(f.status, 502);
  json unexpected = services.Unexpected();
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["listener"], "proxy");
}

}  // namespace
