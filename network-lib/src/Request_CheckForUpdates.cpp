#include "Request_CheckForUpdates.h"

#include "NetworkBuildSettings.h"

#include <BoundedJson.h>
#include <Log.h>
#include <RegistryWrapper.h>

#include <winsim/process.h>
#include <winsim/registry.h>

namespace {

const char kUpdatePath[] = "/api/v1/products/info";
const char kSetupLogPath[] = "/api/v1/setup/log";
const char kInstallerVersion[] = "14.0.355.3101";
const long kUpdateRequestSeconds = 30;

bool Stage(StageChoice stage) { return stage ? *stage : IsInstallerDevMode(); }

// Sends one request on a client of its own; an error status is thrown with the answer as message.
http::ResponseInfo Send(const http::RequestInfo& request, const std::shared_ptr<http::Settings>& settings) {
  auto client = http::CreateClient(settings);
  http::ResponseInfo response = client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr);
  if (response.status >= 400) throw http::server_error(response.status, response.body, std::string());
  return response;
}

}  // namespace

bool IsInstallerDevMode() {
  // The native view: the 64-bit one when this 32-bit process runs under WOW64.
  BOOL wow64 = FALSE;
  const RegistryWrapper::View view =
      (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
  int value = 0;
  if (!RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\settings", L"installer dev mode",
                                  value, view))
    return false;
  return value > 0;
}

std::string GetUpdateServiceUrl(StageChoice stage) {
  static const std::string production = std::string("https://") + NETWORK_UPDATE_HOST_PRODUCTION + kUpdatePath;
  static const std::string staging = std::string("https://") + NETWORK_UPDATE_HOST_STAGE + kUpdatePath;
  return Stage(stage) ? staging : production;
}

std::string GetSetupLogUrl(StageChoice stage) {
  return std::string("https://") + (Stage(stage) ? NETWORK_ANALYTICS_HOST_STAGE : NETWORK_ANALYTICS_HOST_PRODUCTION) +
         kSetupLogPath;
}

std::string GetSetupLogAuthorization(StageChoice stage) {
  return std::string("Bearer ") + (Stage(stage) ? NETWORK_ANALYTICS_TOKEN_STAGE : NETWORK_ANALYTICS_TOKEN_PRODUCTION);
}

std::string DefaultDownloadBaseUrl() { return NETWORK_DEFAULT_DOWNLOAD_BASE; }

nlohmann::json Request_CheckForUpdatesAt(const std::string& url, const std::string& configId,
                                         const std::string& downloadUrl, const std::string& dwldParams,
                                         const std::shared_ptr<http::Settings>& settings) {
  nlohmann::json body = nlohmann::json::object();
  if (!configId.empty()) body["configId"] = configId;
  body["downloadUrl"] = downloadUrl.empty() ? DefaultDownloadBaseUrl() : downloadUrl;
  if (!dwldParams.empty()) body["dwldParams"] = dwldParams;
  body["productId"] = NETWORK_UPDATE_PRODUCT_ID;
  body["version"] = kInstallerVersion;

  http::RequestInfo request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  // The check runs before the first window and in the scheduled run: an answer that trickles in
  // must not hold either for longer than this.
  request.timeoutSeconds = kUpdateRequestSeconds;

  try {
    LOG_RECORD(Log::Level::Debug, L"netw") << "GetUpdates request " << request.url << "\n" << request.body;
  } catch (...) {
  }
  http::ResponseInfo response = Send(request, settings);
  nlohmann::json answer = BoundedJson::Parse<nlohmann::json>(response.body);
  try {
    LOG_RECORD(Log::Level::Debug, L"netw") << "GetUpdates response" << answer.dump();
  } catch (...) {
  }
  return answer;
}

nlohmann::json Request_CheckForUpdates(const std::string& configId, const std::string& downloadUrl,
                                       const std::string& dwldParams, const std::shared_ptr<http::Settings>& settings,
                                       StageChoice stage) {
  return Request_CheckForUpdatesAt(GetUpdateServiceUrl(stage), configId, downloadUrl, dwldParams, settings);
}

bool Request_SendSetupLogAt(const std::string& url, const std::string& authorization,
                            const std::shared_ptr<http::Settings>& settings, const std::string& document) {
  http::RequestInfo request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}, {"accept", "*/*"}};
  request.body = document;
  // The service confirms a stored document with 200 only; any other answer below 400 is "not sent".
  return Send(request, settings).status == 200;
}

bool Request_SendSetupLog(const std::shared_ptr<http::Settings>& settings, StageChoice stage,
                          const std::string& document) {
  return Request_SendSetupLogAt(GetSetupLogUrl(stage), GetSetupLogAuthorization(stage), settings, document);
}
