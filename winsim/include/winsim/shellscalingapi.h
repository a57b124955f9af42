// The process's DPI awareness: Shcore.dll's calls (Windows 8.1 and later) and User32.dll's older
// one. Programs reach them through GetProcAddress, as they must where the system lacks them.
#pragma once

#include "winsim/base.h"

typedef enum PROCESS_DPI_AWARENESS {
  PROCESS_DPI_UNAWARE = 0,
  PROCESS_SYSTEM_DPI_AWARE = 1,
  PROCESS_PER_MONITOR_DPI_AWARE = 2
} PROCESS_DPI_AWARENESS;

// S_OK once; E_ACCESSDENIED when the awareness is already set (by either call); E_INVALIDARG for a
// value outside the enumeration.
HRESULT WINAPI SetProcessDpiAwareness(PROCESS_DPI_AWARENESS value);
// The calling process's (process NULL or its own handle); E_INVALIDARG without a place for it.
HRESULT WINAPI GetProcessDpiAwareness(HANDLE process, PROCESS_DPI_AWARENESS* value);
// System awareness; TRUE, also when an awareness was set before.
BOOL WINAPI SetProcessDPIAware();
BOOL WINAPI IsProcessDPIAware();
