#include "DiskView.h"

#include "FSUtilBase.h"
#include "GetTextLocalizer.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/windows.h>

namespace VeldInstaller {

DiskView::DiskView(const std::wstring& pagePath, GuiFramework::ViewContext context) : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

DiskView::~DiskView() { m_Presenter->SetPageView(nullptr); }

void DiskView::OnShow() {
  FrameView::OnShow();
  FillDriveTable();
}

std::vector<std::wstring> DiskView::ListFixedDrives() {
  std::vector<std::wstring> drives;
  const DWORD length = GetLogicalDriveStringsW(0, nullptr);
  if (length == 0) return drives;
  std::vector<wchar_t> buffer(length + 1, L'\0');
  if (GetLogicalDriveStringsW(length, buffer.data()) == 0) return drives;
  for (const wchar_t* p = buffer.data(); *p; p += wcslen(p) + 1)
    if (GetDriveTypeW(p) == DRIVE_FIXED) drives.emplace_back(p);
  return drives;
}

std::wstring DiskView::GetUnitName(uint32_t unit) {
  static const wchar_t* const names[] = {L"B", L"KB", L"MB", L"GB", L"TB"};
  return unit >= 1 && unit <= 5 ? names[unit - 1] : L"";
}

std::wstring DiskView::DriveTableHtml(const std::vector<std::wstring>& drives, int32_t requiredMb) {
  std::wstring html =
      L"<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\" fixedrows=\"1\" .required-space-table>"
      L"<tr><th></th><th>" +
      __getttext_translate("DISK SIZE") + L"</th><th>" + __getttext_translate("AVAILABLE") + L"</th><th>" +
      __getttext_translate("REQUIRED") + L"</th></tr>";
  for (const std::wstring& root : drives) {
    // The unit is known only once the figure is.
    uint32_t sizeUnit = 0, freeUnit = 0;
    const std::wstring sizeFigure = FSUtilBase::GetDiskTotalSpaceText(root, sizeUnit);
    const std::wstring freeFigure = FSUtilBase::GetDiskFreeSpaceText(root, freeUnit);
    const std::wstring size = sizeFigure + L" " + GetUnitName(sizeUnit);
    const std::wstring available = freeFigure + L" " + GetUnitName(freeUnit);
    html += L"<tr><td><div .disk-name #disk>" + cppQuery::EscapeHtml(root) + L"</div></td><td>" + size +
            L"</td><td>" + available + L"</td><td>" + std::to_wstring(requiredMb) + L" MB</td></tr>";
  }
  return html + L"</table>";
}

void DiskView::FillDriveTable() {
  cppQuery::ElementSet root = RootElements();
  if (root.Empty()) return;
  const std::wstring html =
      DriveTableHtml(ListFixedDrives(), Options::OptionsImpl::Instance().GetEstimatedSize());
  root.Find(".table-container > table").Detach();
  root.Find(".table-container").AppendHtml(html);
}

bool DiskView::OnEvent(HELEMENT, BEHAVIOR_EVENT_PARAMS* params) {
  if (params && params->cmd == BUTTON_CLICK && params->he && cppQuery::Matches(params->he, "#back"))
    ViewHolderImpl::Instance().ShowView(ViewHolderImpl::Instance().GetPreviousPage(), false);
  return false;
}

}  // namespace VeldInstaller
