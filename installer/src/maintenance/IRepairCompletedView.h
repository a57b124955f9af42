/*
 * Page interface of the completed repair, with no calls of its own.
 */
#pragma once

namespace VeldInstaller {

class IRepairCompletedView {
 public:
  virtual ~IRepairCompletedView() = default;
};

}  // namespace VeldInstaller
