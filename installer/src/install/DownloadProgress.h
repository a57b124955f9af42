// Turns the transfer progress of each module's downloader into records for the install page.
#pragma once

#include "IInstallView.h"

#include <atomic>
#include <cstdint>

namespace VeldInstaller {

class DownloadProgress {
 public:
  explicit DownloadProgress(IInstallView* view) : m_View(view) {}

  void Main(unsigned percent, double done, double total) { Report(Action::DownloadingMain, percent, done, total); }
  void Edit(unsigned percent, double done, double total) { Report(Action::DownloadingEdit, percent, done, total); }
  void Ocr(unsigned percent, double done, double total) { Report(Action::DownloadingOcr, percent, done, total); }
  void OcrTess(unsigned percent, double done, double total) {
    Report(Action::DownloadingOcrTess, percent, done, total);
  }
  // After a stop nothing reaches the page any more.
  IInstallView* SetView(IInstallView* view) { return m_View.exchange(view); }

 private:
  void Report(Action::ActionID_t id, unsigned percent, double done, double total);

  std::atomic<IInstallView*> m_View;
};

}  // namespace VeldInstaller
