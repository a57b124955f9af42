// The SOAP services (geo-IP, bug tracking) and the bug tracker's attachment upload.
#pragma once

#include "state.h"
#include "wire.h"

#include <string>

namespace fakesvc {

inline constexpr const char* kGeoIpPath = "/ipservice.asmx";
inline constexpr const char* kBugServicePath = "/service.asmx";
inline constexpr const char* kAttachPath = "/AttachManager.ashx";

bool IsSoapRoute(const std::string& path);

// Checks the request as the service would, adds what it found to the record ("soap" or "form")
// and gives the unscripted answer.
struct SoapAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
};
SoapAnswer ServeSoapRoute(const std::string& path, const Request& req, State& state, json& record);

}  // namespace fakesvc
