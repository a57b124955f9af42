// The two requests to the maker's services: the update check and the analytics upload.
#pragma once

#include "HttpClient.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

// Stage selection: true stage, false production, absent: the registry decides at the call.
using StageChoice = std::optional<bool>;

bool IsInstallerDevMode();

std::string GetUpdateServiceUrl(StageChoice stage);
std::string GetSetupLogUrl(StageChoice stage);
std::string GetSetupLogAuthorization(StageChoice stage);

// The default download base of the build: https, the module download host and a trailing "/".
std::string DefaultDownloadBaseUrl();

nlohmann::json Request_CheckForUpdates(const std::string& configId, const std::string& downloadUrl,
                                       const std::string& dwldParams, const std::shared_ptr<http::Settings>& settings,
                                       StageChoice stage);
// True when the service accepted the document (a 2xx answer).
bool Request_SendSetupLog(const std::shared_ptr<http::Settings>& settings, StageChoice stage,
                          const std::string& document);

// The same requests sent to a given address; the ones above choose it.
nlohmann::json Request_CheckForUpdatesAt(const std::string& url, const std::string& configId,
                                         const std::string& downloadUrl, const std::string& dwldParams,
                                         const std::shared_ptr<http::Settings>& settings);
bool Request_SendSetupLogAt(const std::string& url, const std::string& authorization,
                            const std::shared_ptr<http::Settings>& settings, const std::string& document);
