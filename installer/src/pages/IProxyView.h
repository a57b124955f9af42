#pragma once

#include <string>

namespace VeldInstaller {

class IProxyView {
 public:
  virtual ~IProxyView() = default;
  virtual void SetProxyInfo(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                            const std::wstring& password) = 0;
};

}  // namespace VeldInstaller
