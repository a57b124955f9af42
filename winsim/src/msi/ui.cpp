// The UI settings of the process (internal level, external handler, log) and the messenger that
// carries an installation's messages to them.
#include "ui.h"

#include "msi_internal.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/timefn.h"

#include <cstdio>
#include <mutex>

namespace winsim::msi {

namespace {

struct UiSettings {
  INSTALLUILEVEL level = INSTALLUILEVEL_DEFAULT;
  INSTALLUI_HANDLERW handlerW = nullptr;
  DWORD filterW = 0;
  LPVOID contextW = nullptr;
  INSTALLUI_HANDLERA handlerA = nullptr;
  DWORD filterA = 0;
  LPVOID contextA = nullptr;
  DWORD logMode = 0;
  std::string logHost;
  DWORD logAttributes = 0;
};

std::mutex& SettingsLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
UiSettings& Settings() {
  static UiSettings* s = new UiSettings;
  return *s;
}

std::wstring Two(int v) {
  wchar_t b[8];
  std::swprintf(b, 8, L"%02d", v);
  return b;
}

std::wstring Stamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t b[64];
  std::swprintf(b, 64, L"%02u/%02u/%04u  %02u:%02u:%02u", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
  return b;
}

std::wstring ThisImage() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

}  // namespace

std::wstring TimeOfDay() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Two(t.wHour) + L":" + Two(t.wMinute) + L":" + Two(t.wSecond);
}

namespace {

UiSettings Snapshot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return Settings();
}

thread_local UiSettings t_session;  // the settings of the installation running on this thread

}  // namespace

Messenger::Messenger() {
  t_session = Snapshot();
  logMode_ = t_session.logMode;
  flush_ = t_session.logAttributes & INSTALLLOGATTRIBUTES_FLUSHEACHLINE;
  if (logMode_ && !t_session.logHost.empty()) {
    log_.open(t_session.logHost, std::ios::binary | std::ios::app);
    if (log_) {
      Line(L"=== Logging started: " + Stamp() + L"  Calling process: " + ThisImage() + L" ===");
      log_.flush();
    }
  }
}

Messenger::~Messenger() {
  if (log_.is_open()) {
    Line(L"=== Logging stopped: " + Stamp() + L" ===");
    log_.close();
  }
}

bool Messenger::HasHandler() const { return t_session.handlerW || t_session.handlerA; }

void Messenger::Line(const std::wstring& text) {
  if (!log_.is_open()) return;
  log_ << ToUtf8(text) << "\r\n";
  if (flush_) log_.flush();
}

void Messenger::Verbose(const std::wstring& text) {
  if (!(logMode_ & INSTALLLOGMODE_VERBOSE)) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t head[64];
  std::swprintf(head, 64, L"MSI (%u:%u) [%02u:%02u:%02u:%03u]: ", GetCurrentProcessId(), GetCurrentThreadId(), t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  Line(head + text);
}

void Messenger::PropertyDump(const std::map<std::wstring, std::wstring>& properties) {
  if (!(logMode_ & INSTALLLOGMODE_PROPERTYDUMP)) return;
  for (auto& [name, value] : properties) Line(L"Property(S): " + name + L" = " + value);
}

void Messenger::End(UINT result) { Verbose(L"Installation returns " + std::to_wstring(result) + L"."); }

namespace {

// Progress, initialize and terminate share their bits with log-only modes: never logged as such.
bool Loggable(UINT kind) {
  return kind != (INSTALLMESSAGE_PROGRESS >> 24) && kind != (INSTALLMESSAGE_INITIALIZE >> 24) &&
         kind != (INSTALLMESSAGE_TERMINATE >> 24);
}

}  // namespace

bool Messenger::Wants(UINT type) const {
  const UINT kind = type >> 24;
  const DWORD bit = 1u << kind;
  return (Loggable(kind) && (logMode_ & bit) && log_.is_open()) || (t_session.handlerW && (t_session.filterW & bit)) ||
         (t_session.handlerA && (t_session.filterA & bit));
}

int Messenger::Send(UINT type, const std::wstring& text) {
  const UINT kind = type >> 24;
  const DWORD bit = 1u << kind;
  const bool loggable = Loggable(kind);
  if (loggable && (logMode_ & bit) && !text.empty()) Line(text);
  if (t_session.handlerW && (t_session.filterW & bit))
    return t_session.handlerW(t_session.contextW, type, text.c_str());
  if (t_session.handlerA && (t_session.filterA & bit))
    return t_session.handlerA(t_session.contextA, type, ToAnsi(text).c_str());
  return 0;
}

}  // namespace winsim::msi

using namespace winsim::msi;

INSTALLUILEVEL WINAPI MsiSetInternalUI(INSTALLUILEVEL level, HWND* window) {
  (void)window;  // no windows: the internal UI is never drawn here
  const unsigned base = level & 0x0F;
  const unsigned flags = level & ~0x0Fu;
  if (base > INSTALLUILEVEL_FULL || (flags & ~0x3E0u)) return INSTALLUILEVEL_NOCHANGE;
  std::lock_guard<std::mutex> lock(SettingsLock());
  INSTALLUILEVEL previous = Settings().level;
  if (base != INSTALLUILEVEL_NOCHANGE || flags) Settings().level = level;
  return previous;
}

INSTALLUI_HANDLERW WINAPI MsiSetExternalUIW(INSTALLUI_HANDLERW handler, DWORD messageFilter, LPVOID context) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  INSTALLUI_HANDLERW previous = Settings().handlerW;
  Settings().handlerW = handler;
  Settings().filterW = handler ? messageFilter : 0;
  Settings().contextW = context;
  return previous;
}

INSTALLUI_HANDLERA WINAPI MsiSetExternalUIA(INSTALLUI_HANDLERA handler, DWORD messageFilter, LPVOID context) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  INSTALLUI_HANDLERA previous = Settings().handlerA;
  Settings().handlerA = handler;
  Settings().filterA = handler ? messageFilter : 0;
  Settings().contextA = context;
  return previous;
}

UINT WINAPI MsiEnableLogW(DWORD logMode, LPCWSTR logFile, DWORD logAttributes) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  UiSettings& s = Settings();
  if (!logFile || !*logFile || logMode == 0) {
    s.logMode = 0;
    s.logHost.clear();
    return ERROR_SUCCESS;
  }
  auto host = winsim::HostPath(logFile);
  if (!host) return ERROR_INVALID_PARAMETER;
  // The file is made now, so that a bad folder is reported to the caller rather than lost later.
  std::ofstream probe(*host, std::ios::binary | ((logAttributes & INSTALLLOGATTRIBUTES_APPEND) ? std::ios::app
                                                                                              : std::ios::trunc));
  if (!probe) return ERROR_INVALID_PARAMETER;
  s.logMode = logMode;
  s.logHost = *host;
  s.logAttributes = logAttributes;
  return ERROR_SUCCESS;
}

UINT WINAPI MsiEnableLogA(DWORD logMode, LPCSTR logFile, DWORD logAttributes) {
  if (!logFile) return MsiEnableLogW(logMode, nullptr, logAttributes);
  // The narrow path is taken as UTF-8 when it is valid UTF-8, else as the ANSI code page.
  std::wstring path = winsim::FromUtf8(logFile);
  if (winsim::ToUtf8(path) != logFile) path = FromAnsi(logFile);
  return MsiEnableLogW(logMode, path.c_str(), logAttributes);
}
