#pragma once

namespace VeldInstaller {

class IInterruptedView {
 public:
  virtual ~IInterruptedView() = default;
};

}  // namespace VeldInstaller
