// The disk usage page as its presenter sees it.
#pragma once

namespace VeldInstaller {

class IDiskView {
 public:
  virtual ~IDiskView() = default;
};

}  // namespace VeldInstaller
