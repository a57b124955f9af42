// The crash report form's choices: send the report with the description, or drop the dump. When
// the form is gone the dump goes too, unless the log level keeps it, whatever was chosen.
#pragma once

#include "BugReport.h"
#include "CrashDumpFile.h"
#include "IBugReportView.h"

#include <memory>

namespace VeldInstaller {

class BugReportPresenter {
 public:
  explicit BugReportPresenter(std::shared_ptr<IBugReportView> view) { BindView(view); }
  ~BugReportPresenter() { CleanupCrashDumpIfNeed(); }
  void BindView(const std::shared_ptr<IBugReportView>& view) {
    view->ConnectSend([](const std::wstring& description) { _SendReport(description); });
    view->ConnectDontSend([] { CleanupCrashDumpIfNeed(); });
  }
};

}  // namespace VeldInstaller
