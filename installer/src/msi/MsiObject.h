// The in-process package installation: one MsiInstallProductW call at a time, with the
// installer's own message handler and the process-wide progress, pause and cancel state.
#pragma once

#include <winsim/msi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace VeldInstaller {

class MsiObject {
 public:
  using ProgressCallback = std::function<void(int32_t)>;

  // Throws MsiError for any result but 0 (3010 and 1602 included), or the handler's own error.
  static int Install(const std::wstring& packagePath, const std::wstring& commandLine);
  static INT WINAPI ExternalUIHandler(LPVOID context, UINT messageType, LPCWSTR message);

  struct State {
    std::mutex installLock;
    std::mutex packageInstallationLock;
    // Written by the pausing (GUI) thread, read by the installing one.
    std::atomic<HANDLE> pauseGate{nullptr};
    std::atomic<int32_t> cancel{0};
    int32_t firstMessage = 1;
    ProgressCallback progress;
    int32_t fields[4] = {0, 0, 0, 0};
    int32_t position = 0;
    int32_t phaseTotal = 0;
    int32_t maximum = 0;
    int32_t forward = 1;
    std::atomic<int32_t> reported{0};
    // An error raised inside the handler, carried out of MsiInstallProductW.
    std::exception_ptr handlerError;

    void Reset(ProgressCallback callback);
  };
  static State& GetState();

  // The last percentage handed to the progress callback (read by the analytics).
  static int32_t GetReportedPercentage() { return GetState().reported.load(); }

 private:
  static void OnProgress(const std::wstring& text);
};

}  // namespace VeldInstaller
