// One set of download parameters: key -> value, keys compared without regard to case.
#pragma once

#include <map>
#include <string>

namespace VeldInstaller {

// Orders wide strings by their lower-cased code units (the runtime's towlower).
struct CaseInsensitiveLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// A key keeps the letter case it was first inserted with.
using DownloadArguments = std::map<std::wstring, std::wstring, CaseInsensitiveLess>;

}  // namespace VeldInstaller
