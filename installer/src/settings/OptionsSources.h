// What the options take from neighbouring layers that a test replaces: the content query of the
// main module's download link and the error popup of the shell.
#pragma once

#include "HttpClient.h"

#include <functional>
#include <string>

namespace VeldInstaller {
namespace Options {

struct OptionsSources {
  // The content information of the main module's download link; empty: asked of an HTTP client
  // made with the options' settings. Throws http::rest_error or a standard error on failure.
  std::function<http::ContentInfo()> mainPackageInfo;
  // Shows the common error popup; empty: the error is logged.
  std::function<void(int32_t code, const std::string& message)> showErrorPopup;
};

}  // namespace Options
}  // namespace VeldInstaller
