// The error report after a crash: the bug with the crash dump to the bug-tracking service, then
// the current log file as its attachment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VeldInstaller {

void _SendReport(const std::wstring& description);
// True when the upload request was carried out.
bool _SendReportAttachments(int32_t bugId, const std::vector<std::wstring>& files);

// https://<bug-tracking host>
std::wstring BugTrackerBaseUrl();

struct BugReportTesting {
  // Another base address for the service; empty restores the build's.
  static void SetBaseUrl(const std::wstring& url);
};

}  // namespace VeldInstaller
