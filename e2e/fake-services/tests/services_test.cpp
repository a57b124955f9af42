// The update and analytics routes, and the control interface itself.
#include "fetch.h"

#include <curl/curl.h>

using namespace fakesvc_test;
using nlohmann::json;

namespace {

const std::string kToken(88, 'T');

Fetched PostJson(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  Fetched f = Fetch(url, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  });
  curl_slist_free_all(list);
  return f;
}

class Services : public ::testing::Test {
 protected:
  Fetched Update(const std::string& body = R"({"downloadUrl":"d","productId":"P","version":"14.0.355.3101"})") {
    return PostJson(services.Url("/api/v1/products/info", "https"), body,
                    {"Accept: application/json", "Content-Type: application/json"});
  }
  Fetched Log(const std::string& authorization, const std::string& body = R"({"event":"start"})") {
    std::vector<std::string> headers = {"Content-Type: application/json", "accept: */*"};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return PostJson(services.Url("/api/v1/setup/log", "https"), body, headers);
  }

  e2e::FakeServices services{WithToken(kToken)};
};

TEST_F(Services, UpdateAnswersWhatIsScriptedAndRecordsTheQuestion) {
  Fetched unscripted = Update();
  EXPECT_EQ(unscripted.status, 200);
  EXPECT_EQ(json::parse(unscripted.body), json::object());

  services.Script({{"path", "/api/v1/products/info"},
                   {"body", {{"downloadLink", "https://127.0.0.1:{https}/new/setup.exe"}, {"fake", false}}}});
  Fetched f = Update(R"({"configId":"c1","downloadUrl":"d","productId":"P","version":"14.0.355.3101"})");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.headers["content-type"], "application/json");
  json answer = json::parse(f.body);
  EXPECT_EQ(answer["downloadLink"], services.Url("/new/setup.exe", "https"));

  json records = services.RequestsTo("/api/v1/products/info");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["json"]["configId"], "c1");
  EXPECT_EQ(records[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(records[1]["listener"], "https");
}

TEST_F(Services, UpdateFailuresAndDelay) {
  services.Script({{{"path", "/api/v1/products/info"}, {"status", 500}, {"body", "database down"}, {"times", 1}},
                   {{"path", "/api/v1/products/info"}, {"status", 500}, {"times", 1}},
                   {{"path", "/api/v1/products/info"}, {"body", "not json"}, {"delay_ms", 300}, {"times", 1}}});
  Fetched with_body = Update();
  EXPECT_EQ(with_body.status, 500);
  EXPECT_EQ(with_body.body, "database down");
  Fetched empty = Update();
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.empty());
  Fetched late = Update();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "not json");
  EXPECT_GE(late.seconds, 0.3);
}

TEST_F(Services, AnalyticsChecksTheBearerToken) {
  services.Script({{"path", "/api/v1/setup/log"}, {"status", 204}, {"times", 1}});
  struct Case {
    std::string authorization;
    long status;
    bool valid;
  } cases[] = {
      {"Bearer " + std::string(87, 'T') + "X", 401, false},
      {"", 401, false},
      {"Basic " + kToken, 401, false},
      {"Bearer " + kToken, 204, true},  // the script is still there after the refusals
      {"Bearer " + kToken, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(Log(c.authorization).status, c.status);
    json last = services.Requests().back();
    EXPECT_EQ(last["credentials"]["valid"], c.valid);
    EXPECT_EQ(last["json"]["event"], "start");
  }
  EXPECT_EQ(services.Requests().dump().find(kToken), std::string::npos);
  EXPECT_TRUE(services.Unexpected().empty());

  services.SetAnalyticsToken("another");
  EXPECT_EQ(Log("Bearer " + kToken).status, 401);
  EXPECT_EQ(Log("Bearer another").status, 200);
  services.Reset();  // back to the token given at start
  EXPECT_EQ(Log("Bearer " + kToken).status, 200);
}

// The delay of every answer: scripted or not, on every server listener, a script's own delay on
// top; the control listener and a reset are not held up by it, and a bad one is refused.
TEST_F(Services, AnswerDelayHoldsEveryServerAnswer) {
  const int delay = 1500;
  services.SetAnswerDelay(delay);
  services.Script({{"path", "/scripted"}, {"body", "x"}, {"delay_ms", 500}});
  struct Case {
    const char* what;
    std::string url;
    double atLeast;
  } cases[] = {
      {"unscripted, https", services.Url("/api/v1/products/info", "https"), 1.5},
      {"a file's absence, http", services.Url("/none"), 1.5},
      {"scripted with its own delay", services.Url("/scripted"), 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fetched f = c.url.find("products") != std::string::npos ? Update() : Fetch(c.url);
    EXPECT_NE(f.status, 0);
    EXPECT_GE(f.seconds, c.atLeast);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(services.Requests().size(), 3u);
  services.Reset();
  EXPECT_EQ(Update().status, 200);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), delay / 1000.0);
  EXPECT_THROW(services.SetAnswerDelay(60001), std::runtime_error);
}

TEST_F(Services, ServiceRoutesTakeOnlyPost) {
  Fetched f = Fetch(services.Url("/api/v1/products/info", "https"));
  EXPECT_EQ(f.status, 405);
  ASSERT_EQ(services.Unexpected().size(), 1u);
}

TEST_F(Services, ControlRejectsBadScripts) {
  for (const json& bad : {json{{"status", 500}}, json{{"path", "/x"}, {"colour", "red"}},
                          json{{"path", "/x"}, {"times", 0}}, json::array({{{"path", "/ok"}}, {{"path", "x"}}})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(services.Script(bad), std::runtime_error);
  }
  // Nothing of the half-good batch was kept.
  EXPECT_EQ(Fetch(services.Url("/ok")).status, 404);
  EXPECT_THROW(services.SetProxy({{"mode", "basic"}}), std::runtime_error);
}

// 200 000 levels in 400 KB: refused where a parse or a copy would recurse, on the control route
// and on a recorded service request alike, and the services keep answering.
TEST_F(Services, DeeplyNestedBodiesAreRefusedNotFatal) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string control = "http://127.0.0.1:" + std::to_string(services.Ports().control) + "/control/script";
  Fetched f = PostJson(control, deep, {"Content-Type: application/json"});
  EXPECT_EQ(f.status, 400);
  EXPECT_NE(f.body.find("nests too deep"), std::string::npos) << f.body;
  EXPECT_EQ(Update(std::string(30000, '[') + std::string(30000, ']')).status, 200);
  EXPECT_FALSE(services.Requests().back().contains("json"));
  EXPECT_EQ(Update().status, 200);
}

}  // namespace
