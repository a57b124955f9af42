/*
 * Runs a package installation inside this process and turns the engine's messages into progress,
 * cancellation or C++ errors. The shared state is reset and the handler registered before Install
 * calls MsiInstallProductW, which calls the handler back while it runs. The handler ignores its
 * context argument and meets Install through the one State from GetState. An error raised in the
 * handler is stored there, and Install throws it once the engine has returned.
 */
#include "MsiObject.h"

#include "ErrorCodeToString.h"
#include "Log.h"
#include "MsiCustomError.h"
#include "MsiCustomError_NoSpace.h"
#include "MsiCustomError_Warning.h"

#include <winsim/strings.h>
#include <winsim/windows.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>

namespace VeldInstaller {

using MSIInstaller::MsiCustomError;
using MSIInstaller::MsiError;

// Must run before the installation's first message: totals left from an earlier package would
// distort the percentages, and an old reported value would hold back the new ones.
void MsiObject::State::Reset(ProgressCallback callback) {
  cancel.store(0);
  firstMessage = 1;
  progress = std::move(callback);
  position = 0;
  phaseTotal = 0;
  maximum = 0;
  forward = 1;
  reported.store(0);
  handlerError = nullptr;
}

MsiObject::State& MsiObject::GetState() {
  static State state;
  return state;
}

int MsiObject::Install(const std::wstring& packagePath, const std::wstring& commandLine) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.packageInstallationLock);
  state.cancel.store(0);
  state.handlerError = nullptr;
  if (state.progress) state.progress(0);
  const UINT result = MsiInstallProductW(packagePath.c_str(), commandLine.empty() ? nullptr : commandLine.c_str());
  LOG_RECORD(Log::Level::Debug, L"inst") << L"MsiInstallProduct returned " << result;
  // The handler ended the installation because of this error: it is what the caller gets.
  if (state.handlerError) {
    std::exception_ptr error = state.handlerError;
    state.handlerError = nullptr;
    std::rethrow_exception(error);
  }
  if (result == ERROR_SUCCESS) return 0;
  std::string message = ErrorCodeToString(result);
  // A text that is only the number, such as "1603", is replaced by a sentence around it.
  if (message == std::to_string(result)) message = "MsiInstallProduct return error code " + std::to_string(result);
  throw MsiError(static_cast<int32_t>(result), message);
}

INT WINAPI MsiObject::ExternalUIHandler(LPVOID, UINT messageType, LPCWSTR message) {
  State& state = GetState();
  // A paused installation waits here until the pausing thread lets the gate go. The handler
  // passes the gate on at once: kept, it would hold the next installation of another thread.
  if (HANDLE gate = state.pauseGate.load()) {
    const DWORD waited = WaitForSingleObject(gate, INFINITE);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(gate);
  }
  // Read after the gate, so a cancel asked during a pause is seen as soon as the wait ends.
  if (state.cancel.load() == 1) return IDCANCEL;
  // Once an error is kept, the installation only has to end.
  if (state.handlerError) return IDABORT;
  if (state.firstMessage == 1) {
    MsiSetInternalUI(INSTALLUILEVEL_BASIC, nullptr);
    state.firstMessage = 0;
  }
  if (!message) return 0;
  try {
    // The top byte is the kind of message and the low bits are message box flags: 0x0A000000 gives
    // 0x0A, progress.
    switch ((messageType >> 24) & 0xFF) {
      case 0x00: throw MsiCustomError(16207, winsim::ToUtf8(message));
      case 0x01:
        if (messageType & 0x2) return MessageBoxW(nullptr, message, L"Installation error", messageType);
        throw MsiCustomError(16208, winsim::ToUtf8(message));
      case 0x02: throw MSIInstaller::MsiCustomError_Warning(winsim::ToUtf8(message));
      case 0x03:
      case 0x04: return IDOK;
      case 0x05: return IDIGNORE;
      case 0x06: return 0;
      case 0x07: throw MSIInstaller::MsiCustomError_NoSpace(winsim::ToUtf8(message));
      case 0x0A: OnProgress(message); return 1;
      case 0x08:
      case 0x09:
      case 0x0B:
      case 0x0C:
      case 0x0D:
      case 0x0E: return 1;
      default: return 0;
    }
  } catch (...) {
    // Nothing may cross the engine's call: keep the error and end the installation.
    state.handlerError = std::current_exception();
    return IDABORT;
  }
}

namespace {

// wcstol with base 0, on the 32-bit range that Windows' long has.
int32_t ReadNumber(const std::wstring& text, size_t& i) {
  // The number ends at the next blank and i moves behind it: in "2: 25 3: 0" it goes from 3 to 6.
  size_t end = text.find(L' ', i);
  if (end == std::wstring::npos) end = text.size();
  const std::wstring digits = text.substr(i, end - i);
  i = end < text.size() ? end + 1 : end;
  errno = 0;
  const long value = std::wcstol(digits.c_str(), nullptr, 0);
  // Where long has 64 bits, ERANGE alone would let larger values through. The throw is caught in
  // the handler, which ends the installation.
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) throw MsiCustomError(16210, "wcstol failed.");
  return static_cast<int32_t>(value);
}

}  // namespace

// A message looks like "1: 2 2: 25 3: 0 4: 0". Field 1 picks the meaning: 0 starts a phase, 2
// moves the position by field 2, and other values change no progress.
void MsiObject::OnProgress(const std::wstring& text) {
  State& s = GetState();
  if (text.empty()) return;
  size_t i = 0;
  bool done = false;
  while (!done && i < text.size()) {
    const wchar_t field = text[i];
    i += 3;
    switch (field) {
      case L'1':
        if (i >= text.size() || !std::iswdigit(text[i])) return;
        s.fields[0] = text[i] - L'0';
        i += 2;
        break;
      case L'2':
        s.fields[1] = ReadNumber(text, i);
        done = s.fields[0] == 2 || s.fields[0] == 3;
        break;
      case L'3':
        s.fields[2] = ReadNumber(text, i);
        done = s.fields[0] == 1;
        break;
      case L'4':
        s.fields[3] = ReadNumber(text, i);
        done = true;
        break;
      default: return;
    }
  }
  if (s.fields[0] == 0) {
    // A new phase adds to the total, so earlier work stays counted. A backward phase starts at the
    // new total and counts down.
    s.position = s.maximum;
    s.phaseTotal = s.fields[1];
    s.forward = s.fields[2] == 0;
    s.maximum += s.fields[1];
    if (!s.forward) s.position = s.maximum;
  } else if (s.fields[0] == 2) {
    // Without a total the division below would be by zero.
    if (s.maximum == 0) return;
    s.position += s.forward ? s.fields[1] : -s.fields[1];
    if (s.position > s.maximum) s.maximum = s.position;
    // A phase under 5000 ticks is scaled to 5 percent: 250 of 1000 gives 0.25 * 5, cut to 1, while
    // 2500 of 10000 gives 25.
    const float scale = s.phaseTotal < 5000 ? 5.0f : 100.0f;
    const int32_t percent = static_cast<int32_t>(static_cast<float>(s.position) / static_cast<float>(s.maximum) * scale);
    // Only a higher value is reported, so the display does not run back when a new phase enlarges
    // the total.
    if (percent > s.reported.load()) {
      s.reported.store(percent);
      if (s.progress) s.progress(percent);
    }
  }
}

}  // namespace VeldInstaller
