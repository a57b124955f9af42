// What a click on a page or popup leaves in the log and in analytics.
#pragma once

#include <winsim/sciter.h>

#include <string>

namespace VeldInstaller {

struct ClickRecord {
  // False: the click is neither logged nor counted.
  bool report = false;
  // The log text, "CLICK cmd:..." with " #control" or " url:address".
  std::string logText;
  std::string ctrl;
  int kind = 0;
  std::string linkName;
  std::string url;

  // Only button clicks and presses and hyperlink clicks without phase flags count. The control
  // is the element's id, else its class; a link control is named by its kind and the build's
  // address of it, another control by its href unless that is "#".
  static ClickRecord Of(HELEMENT target, UINT code, const std::string& view, const std::string& src);
  void Send(const std::string& view, const std::string& src) const;
};

}  // namespace VeldInstaller
