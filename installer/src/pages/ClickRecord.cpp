#include "ClickRecord.h"

#include "StatImpl.h"
#include "WebDownloader.h"
#include "cppQuery.h"

namespace VeldInstaller {

ClickRecord ClickRecord::Of(HELEMENT target, UINT code, const std::string& view, const std::string& src) {
  ClickRecord record;
  if (code != BUTTON_CLICK && code != BUTTON_PRESS && code != HYPERLINK_CLICK) return record;
  const cppQuery::ElementSet element(target);
  if (element.Empty()) return record;
  std::wstring control = element.GetAttribute("id");
  if (control.empty()) control = element.GetAttribute("class");
  const std::wstring href = element.GetAttribute("href");
  const std::string head = "CLICK cmd:" + std::to_string(code) + " " + view + " src:" + src;
  if (!control.empty()) {
    record.report = true;
    record.ctrl = cppQuery::WideToUtf8(control);
    record.logText = head + " #" + record.ctrl;
    const LinkKind kind = WebDownloader::LinkKindFromName(control);
    record.kind = kind;
    if (kind != LinkKind::Undefined) {
      record.linkName = WebDownloader::LinkKindName(kind);
      record.url = cppQuery::WideToUtf8(WebDownloader::Instance().GetLink(kind));
    } else if (!href.empty() && href != L"#") {
      record.url = cppQuery::WideToUtf8(href);
    }
  } else if (code == HYPERLINK_CLICK && !href.empty()) {
    record.report = true;
    record.url = cppQuery::WideToUtf8(href);
    record.logText = head + " url:" + record.url;
  }
  return record;
}

void ClickRecord::Send(const std::string& view, const std::string& src) const {
  StatImpl::Instance().OnClick(view, src, ctrl, kind, linkName, url);
}

}  // namespace VeldInstaller
