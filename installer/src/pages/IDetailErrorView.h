#pragma once

namespace VeldInstaller {

class IDetailErrorView {
 public:
  virtual ~IDetailErrorView() = default;
};

}  // namespace VeldInstaller
