#include "CrashDumpFile.h"

#include "FSUtilBase.h"
#include "InstallerResources.h"

#include <Log.h>

#include <winsim/filesystem.h>
#include <winsim/process.h>
#include <winsim/strings.h>

#include <cwchar>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {
std::wstring g_folderOverride;
}  // namespace

void CrashDumpTesting::SetFolder(const std::wstring& folder) { g_folderOverride = folder; }

std::wstring GetCrashDumpFileName() {
  wchar_t name[MAX_PATH];
  std::swprintf(name, MAX_PATH, L"%ls.v.%ls.crash.dmp", L"TarnPDFDesktop14", GetInstallerVersion().c_str());
  return name;
}

std::wstring GetCrashDumpPath() {
  fs::path folder;
  const std::wstring module = g_folderOverride.empty() ? FSUtilBase::GetModuleFilePathOrEmpty() : std::wstring();
  if (!g_folderOverride.empty())
    folder = g_folderOverride;
  else if (!module.empty())
    folder = fs::path(module).parent_path();
  else
    folder = fs::current_path();
  return (folder / GetCrashDumpFileName()).wstring();
}

void CleanupCrashDumpIfNeed() {
  try {
    auto logger = Log::CurrentLogger();
    if (logger && logger->GetCurrentLevel() <= Log::Level::Debug) return;
    const fs::path dump = GetCrashDumpPath();
    if (fs::exists(dump)) fs::remove(dump);
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Warning, L"inst") << "CleanupCrashDumpIfNeed: " << e.what();
    } catch (...) {
    }
  }
}

}  // namespace VeldInstaller
