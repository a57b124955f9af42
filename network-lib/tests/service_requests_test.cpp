#include "support.h"

#include "NetworkBuildSettings.h"
#include "Request_CheckForUpdates.h"

#include <winsim/registry.h>

#include <chrono>

using namespace nettest;

namespace {

class ServiceRequestsTest : public NetworkTest {
 protected:
  void SetDevMode(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\settings", 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"installer dev mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
  std::string UpdateUrl() { return Services().Url("/api/v1/products/info", "https"); }
  std::string LogUrl() { return Services().Url("/api/v1/setup/log", "https"); }
};

}  // namespace

TEST_F(ServiceRequestsTest, RegistryPicksTheStageInstancesAndAnExplicitChoiceWins) {
  const std::string prodUpdate = std::string("https://") + NETWORK_UPDATE_HOST_PRODUCTION + "/api/v1/products/info";
  const std::string stageUpdate = std::string("https://") + NETWORK_UPDATE_HOST_STAGE + "/api/v1/products/info";
  const std::string prodLog = std::string("https://") + NETWORK_ANALYTICS_HOST_PRODUCTION + "/api/v1/setup/log";
  const std::string stageLog = std::string("https://") + NETWORK_ANALYTICS_HOST_STAGE + "/api/v1/setup/log";
  EXPECT_FALSE(IsInstallerDevMode());  // no key at all
  EXPECT_EQ(GetUpdateServiceUrl(std::nullopt), prodUpdate);
  struct Case {
    DWORD value;
    bool stage;
  };
  for (auto c : {Case{1, true}, Case{0, false}, Case{0xFFFFFFFF, false}, Case{7, true}}) {
    SetDevMode(c.value);
    EXPECT_EQ(IsInstallerDevMode(), c.stage) << c.value;
    EXPECT_EQ(GetUpdateServiceUrl(std::nullopt), c.stage ? stageUpdate : prodUpdate);
    EXPECT_EQ(GetSetupLogUrl(std::nullopt), c.stage ? stageLog : prodLog);
    EXPECT_EQ(GetSetupLogAuthorization(std::nullopt),
              std::string("Bearer ") + (c.stage ? NETWORK_ANALYTICS_TOKEN_STAGE : NETWORK_ANALYTICS_TOKEN_PRODUCTION));
    EXPECT_EQ(GetUpdateServiceUrl(false), prodUpdate);
    EXPECT_EQ(GetSetupLogUrl(true), stageLog);
  }
  EXPECT_EQ(GetSetupLogAuthorization(true).size(), 95u);
  EXPECT_NE(GetSetupLogAuthorization(true), GetSetupLogAuthorization(false));
}

TEST_F(ServiceRequestsTest, UpdateRequestBodyAsTheServiceReceivedIt) {
  Services().Script({{"path", "/api/v1/products/info"}, {"body", {{"downloadLink", "https://x/"}, {"fake", false}}}});
  auto answer = Request_CheckForUpdatesAt(UpdateUrl(), "", "", "", settings);
  EXPECT_EQ(answer["downloadLink"], "https://x/");

  auto records = Services().RequestsTo("/api/v1/products/info");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(records[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(records[0]["body"], std::string(R"({"downloadUrl":")") + NETWORK_DEFAULT_DOWNLOAD_BASE +
                                    R"(","productId":")" NETWORK_UPDATE_PRODUCT_ID R"(","version":"14.0.355.3101"})");

  Services().Reset();
  Request_CheckForUpdatesAt(UpdateUrl(), "cfg-1", "https://dl.example/", "partner=p&uid=7", settings);
  EXPECT_EQ(Services().RequestsTo("/api/v1/products/info")[0]["json"],
            (nlohmann::json{{"configId", "cfg-1"}, {"downloadUrl", "https://dl.example/"},
                            {"dwldParams", "partner=p&uid=7"}, {"productId", NETWORK_UPDATE_PRODUCT_ID},
                            {"version", "14.0.355.3101"}}));
}

TEST_F(ServiceRequestsTest, UpdateServiceFailuresReachTheCaller) {
  struct Case {
    nlohmann::json script;
    std::string message;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", "maintenance"}}, "maintenance"},
      {{{"status", 500}}, "HTTP Error 500 (Internal Server Error)"},
  };
  for (const auto& c : cases) {
    auto script = c.script;
    script["path"] = "/api/v1/products/info";
    script["times"] = 1;
    Services().Script(script);
    try {
      Request_CheckForUpdatesAt(UpdateUrl(), "", "", "", settings);
      FAIL();
    } catch (const http::server_error& e) {
      EXPECT_EQ(e.Code(), 500);
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.Url(), "");
    }
  }
  Services().Script({{"path", "/api/v1/products/info"}, {"status", 200}, {"body", "<html>not json"}});
  EXPECT_THROW(Request_CheckForUpdatesAt(UpdateUrl(), "", "", "", settings), nlohmann::json::parse_error);
}

TEST_F(ServiceRequestsTest, AnUpdateAnswerThatTricklesInEndsAtTheRequestsTimeLimit) {
  // Two bytes a second pass the stall limit; 400 of them would take over three minutes.
  Services().Script({{"path", "/api/v1/products/info"},
                     {"body", {{"downloadLink", "https://x/" + std::string(400, 'a')}}},
                     {"rate", 2}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Request_CheckForUpdatesAt(UpdateUrl(), "", "", "", settings), http::connection_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(ServiceRequestsTest, SetupLogCarriesTheTokenAndOnlyA200CountsAsSent) {
  const std::string token = NETWORK_ANALYTICS_TOKEN_STAGE;
  Services().SetAnalyticsToken(token);
  const std::string document = R"({"events":[{"name":"appOpen"}]})";
  EXPECT_TRUE(Request_SendSetupLogAt(LogUrl(), GetSetupLogAuthorization(true), settings, document));

  auto records = Services().RequestsTo("/api/v1/setup/log");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["credentials"]["valid"], true);
  EXPECT_EQ(records[0]["headers"]["accept"], "*/*");
  EXPECT_EQ(records[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(records[0]["body"], document);
  // The record keeps the scheme only: the token itself is never written down.
  EXPECT_EQ(records.dump().find(token), std::string::npos);

  for (int status : {201, 204}) {
    Services().Script({{"path", "/api/v1/setup/log"}, {"status", status}, {"times", 1}});
    EXPECT_FALSE(Request_SendSetupLogAt(LogUrl(), GetSetupLogAuthorization(true), settings, document)) << status;
  }
  Services().Script({{"path", "/api/v1/setup/log"}, {"status", 302}, {"times", 1}});
  EXPECT_FALSE(Request_SendSetupLogAt(LogUrl(), GetSetupLogAuthorization(true), settings, document));
  try {
    Request_SendSetupLogAt(LogUrl(), GetSetupLogAuthorization(false), settings, document);
    FAIL();
  } catch (const http::server_error& e) {
    EXPECT_EQ(e.Code(), 401);
  }
}
