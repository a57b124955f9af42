#include "LoggingSetup.h"

#include "IInstallerSettings.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"

#include <winsim/windows.h>

#include <exception>
#include <map>

namespace VeldInstaller {

namespace {
const uint32_t kMaxLogFiles = 50;
}

int LogLevelFromName(const std::wstring& name) {
  static const std::map<std::wstring, int> kLevels = {{L"Trace", Log::Level::Trace}, {L"Debug", Log::Level::Debug},
                                                      {L"Info", Log::Level::Info},   {L"Warning", Log::Level::Warning},
                                                      {L"Error", Log::Level::Error}, {L"Fatal", Log::Level::Fatal}};
  auto it = kLevels.find(name);
  return it == kLevels.end() ? Log::Level::Error : it->second;
}

int ReadLogLevel() {
  std::wstring name = L"Info";
  try {
    std::wstring read;
    const RegistryWrapper::View view =
        ProcUtil::Is64BitWindows() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
    if (RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, GetProductRegistryKey(), L"installer_log_level", read, view))
      name = read;
  } catch (...) {
    name = L"Info";
  }
  return LogLevelFromName(name);
}

uint32_t LogRotationSize(int level) { return level == Log::Level::Debug ? 104857600u : 20971520u; }

void InitLogging() {
  try {
    const std::wstring folder = GetLogDir();
    const int level = ReadLogLevel();
    auto logger = std::make_shared<Log::Logger>(folder, static_cast<Log::Level::Enum>(level), LogRotationSize(level),
                                                kMaxLogFiles);
    Log::SetLogger(logger);
  } catch (const std::exception&) {
  }
}

}  // namespace VeldInstaller
