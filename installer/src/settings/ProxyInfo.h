// The user's proxy settings, as the proxy page and "app_options.json" keep them.
#pragma once

#include <string>

namespace VeldInstaller {
namespace Options {

struct ProxyInfo {
  std::string ip;
  std::string port;
  std::string user;
  std::string pass;
  bool useProxy = false;
  bool requiresAuthentication = false;
};

}  // namespace Options
}  // namespace VeldInstaller
