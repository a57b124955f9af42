// The process logger's set-up: level from the registry, one file per run in the log folder.
#pragma once

#include <cstdint>
#include <string>

namespace VeldInstaller {

// "installer_log_level" under HKLM's product key, native view: Trace 0 ... Fatal 5; absent or
// unreadable Info; any other text Error.
int ReadLogLevel();
// The level read from a value's text, by the same table.
int LogLevelFromName(const std::wstring& name);
// 100 MiB at Debug, 20 MiB at every other level.
uint32_t LogRotationSize(int level);
// Creates the logger and stores it in the process slot; a failure leaves the run without one.
void InitLogging();

}  // namespace VeldInstaller
