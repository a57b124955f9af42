// "app_options.json", the user's saved options, and the proxy that the user's Internet settings
// and Credential Manager suggest.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace VeldInstaller {
namespace Options {

struct IEProxySettings {
  std::wstring user;
  std::wstring password;
  std::wstring host;
  std::wstring port;
};

// <roaming application data>\Tarn PDF Desktop 14\settings\app_options.json; with "-Embedding"
// or "/update" the roaming folder of the process token's own user environment.
std::wstring AppOptionsFilePath(const std::wstring& commandLine);
// The file's document; null when it is missing, unreadable or not JSON, and when a link lies on
// its way (see LinkOnTheWay), which is recorded.
nlohmann::json AppSettings(const std::wstring& path);
// The file lies in the user's profile and a run that reads or writes it may be elevated: the user
// may have put a link at its name, at its folder's or at the product's folder above it, to lead
// the run to a file of the system. The first of them that is a link; empty when none is.
std::wstring LinkOnTheWay(const std::wstring& path);
// The proxy password as the file keeps it: protected for the current user, Base64.
std::string ProtectPassword(const std::string& password);
// The password of a stored "pass": the protected form, or an older file's plain text.
std::string UnprotectPassword(const std::string& stored);
IEProxySettings GetIEProxySettings();
// The generic credential stored for exactly "host" or "host:port"; nothing without a host.
bool GetProxyCredentials(const std::wstring& host, const std::wstring& port, IEProxySettings& settings);

}  // namespace Options
}  // namespace VeldInstaller
