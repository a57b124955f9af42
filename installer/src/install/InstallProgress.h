// Turns the Windows Installer progress of each module into records for the install page.
#pragma once

#include "IInstallView.h"

#include <atomic>
#include <cstdint>

namespace VeldInstaller {

class InstallProgress {
 public:
  explicit InstallProgress(IInstallView* view) : m_View(view) {}

  void Main(int32_t percent) { Report(Action::InstallingMain, percent); }
  void Edit(int32_t percent) { Report(Action::InstallingEdit, percent); }
  void Ocr(int32_t percent) { Report(Action::InstallingOcr, percent); }
  void OcrTess(int32_t percent) { Report(Action::InstallingOcrTess, percent); }
  IInstallView* SetView(IInstallView* view) { return m_View.exchange(view); }

 private:
  void Report(Action::ActionID_t id, int32_t percent);

  std::atomic<IInstallView*> m_View;
};

}  // namespace VeldInstaller
