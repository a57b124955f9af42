// The disk usage page: size, free space and the space the chosen modules need, per fixed drive.
#pragma once

#include "DiskPresenter.h"
#include "FrameView.h"
#include "IDiskView.h"

#include <vector>

namespace VeldInstaller {

class DiskView : public FrameView<DiskPresenter>, public IDiskView {
 public:
  DiskView(const std::wstring& pagePath, GuiFramework::ViewContext context);
  ~DiskView() override;

  void OnShow() override;
  bool OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;

  void FillDriveTable();
  static std::vector<std::wstring> ListFixedDrives();
  static std::wstring GetUnitName(uint32_t unit);
  // The generated table for these drives and the estimate.
  static std::wstring DriveTableHtml(const std::vector<std::wstring>& drives, int32_t requiredMb);
};

}  // namespace VeldInstaller
