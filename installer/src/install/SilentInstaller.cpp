#include "SilentInstaller.h"

#include "CheckSignature.h"
#include "ComInitializer.h"
#include "CommandLineArgs.h"
#include "FSUtilBase.h"
#include "InstallerExitCode.h"
#include "Log.h"
#include "OSVersion.h"
#include "StatImpl.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/replace.hpp>

#include <exception>

namespace VeldInstaller {

namespace {

void WriteRunLog(const std::wstring& text) {
  std::wstring path = CommandLineArgs::Instance().GetValue(L"/log");
  if (path.empty()) return;
  winsim::filesystem::ofstream out(winsim::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << winsim::ToUtf8(text);
}

void InitStatistics() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics ...";
  StatImpl::Instance().InitStatistics(3, CommandLineArgs::Instance().GetArguments());
  StatImpl::Instance().WaitForInit();
  LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics - ok";
}

void Refuse(const std::wstring& message, int code) {
  StatImpl::Instance().SetInstallerError(message, code);
  WriteRunLog(message);
}

}  // namespace

int SilentInstaller::CanRunInstall() {
  if (WinCommon::OSVersion::Instance().GetId() < WinCommon::OSVersion::OSWinServer2008R2) {
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    InitStatistics();
    std::wstring message = L"The application can not be run on %1%";
    boost::replace_all(message, L"%1%", WinCommon::OSVersion::Instance().GetDisplayName());
    Refuse(message, HigherOSReq);
    LOG_RECORD(Log::Level::Warning, L"inst") << message;
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    StatImpl::Instance().Send(true);
    return HigherOSReq;
  }
  try {
    const std::wstring self = FSUtilBase::GetModuleFilePath();
    LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << self;
    if (CheckSignature(self, L"")) return Success;
    WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
    InitStatistics();
    Refuse(L"Installer signature is invalid.", InstallerBadSign);
    LOG_RECORD(Log::Level::Debug, L"inst") << "Sending statistic ...";
    StatImpl::Instance().Send(true);
    return InstallerBadSign;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    StatImpl::Instance().SetInstallerError(L"Unknown error", Unknown);
    return Unknown;
  }
}

int SilentInstaller::InstallAll() {
  // The module-by-module installation of a quiet run is not part of this build yet: the run
  // says so and ends as an unknown failure instead of reporting an installation it did not do.
  const std::wstring message = L"Silent installation is not available in this build.";
  LOG_RECORD(Log::Level::Error, L"inst") << message;
  Refuse(message, Unknown);
  StatImpl::Instance().Send(true);
  return Unknown;
}

}  // namespace VeldInstaller
