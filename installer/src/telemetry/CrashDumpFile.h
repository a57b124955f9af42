// The crash dump of this installer: its fixed name next to the executable, and its removal
// after the report offer unless the run logs at Debug or Trace.
#pragma once

#include <string>

namespace VeldInstaller {

// "TarnPDFDesktop14.v.<version>.crash.dmp"
std::wstring GetCrashDumpFileName();
// The executable's folder (else the current one) and the file name.
std::wstring GetCrashDumpPath();
void CleanupCrashDumpIfNeed();

struct CrashDumpTesting {
  // Another folder for the dump; empty restores the executable's.
  static void SetFolder(const std::wstring& folder);
};

}  // namespace VeldInstaller
