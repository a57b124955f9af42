/*
 * Page interface of the completed modification: no calls, just a virtual destructor.
 */
#pragma once

namespace VeldInstaller {

class IModifyCompletedView {
 public:
  virtual ~IModifyCompletedView() = default;
};

}  // namespace VeldInstaller
