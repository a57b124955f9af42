#include "DownloadArguments.h"

#include <cwctype>

namespace VeldInstaller {
namespace {

std::wstring Lowered(const std::wstring& text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return Lowered(a) < Lowered(b);
}

}  // namespace VeldInstaller
