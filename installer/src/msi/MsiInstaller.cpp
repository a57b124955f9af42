#include "MsiInstaller.h"

#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "MsiExecError.h"
#include "MsiexecOperations.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"

#include <winsim/msi.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/format.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <vector>

namespace VeldInstaller {

namespace {

const wchar_t kRestartManagerProperties[] = L"MSIRESTARTMANAGERCONTROL=0 MSIRMSHUTDOWN=2";

// A property value for the command line: quoted when it holds a blank or a quote, and its
// quotes doubled, so that no value can end itself and add properties of its own.
std::wstring QuoteValue(const std::wstring& value) {
  if (value.find_first_of(L" \"") == std::wstring::npos) return value;
  std::wstring quoted = L"\"";
  for (wchar_t c : value) {
    quoted += c;
    if (c == L'"') quoted += L'"';
  }
  return quoted + L"\"";
}

// msiexec from the system folder, never found through the search path: this process runs
// elevated and the folder it was started from may hold anything.
std::wstring SystemMsiexec() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  std::wstring path = (n > 0 && n < MAX_PATH) ? std::wstring(folder, n) : std::wstring(L"C:\\Windows\\System32");
  return L"\"" + path + L"\\msiexec.exe\"";
}

// "msiexec.exe <arguments>" as the operations write it, run from the system folder. 3010 is
// a removal or repair that is complete but needs a restart, as it is for installations.
void RunMsiexec(const std::wstring& arguments) {
  DWORD exitCode = 0;
  if (!CreateProcessWait(SystemMsiexec() + L" " + arguments, 0, INFINITE, false, &exitCode))
    throw MSIInstaller::MsiExecError(0);
  if (exitCode != ERROR_SUCCESS && exitCode != ERROR_SUCCESS_REBOOT_REQUIRED)
    throw MSIInstaller::MsiExecError(static_cast<int32_t>(exitCode));
}

// Windows Installer's service is started on a thread of its own: an installer is made before its
// package downloads, and the service's process comes up meanwhile. One start at a time for the
// process; the installer's operations, and its end, wait for it.
std::mutex g_serviceStartLock;
std::shared_future<void>* const g_serviceStart = new std::shared_future<void>;

bool ServiceStartUnderWay() {
  std::lock_guard<std::mutex> guard(g_serviceStartLock);
  return g_serviceStart->valid() && g_serviceStart->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void StartServiceInBackground() {
  std::lock_guard<std::mutex> guard(g_serviceStartLock);
  if (g_serviceStart->valid() && g_serviceStart->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  *g_serviceStart = std::async(std::launch::async, [] {
                      WindowsSystemWrapers::Service msiserver(L"msiserver");
                      try {
                        if (!msiserver.IsRunning()) msiserver.Start();
                      } catch (...) {
                        // The installation reports Windows Installer's own result when the service is missing.
                      }
                    }).share();
}

void WaitForServiceStart() {
  std::shared_future<void> start;
  {
    std::lock_guard<std::mutex> guard(g_serviceStartLock);
    start = *g_serviceStart;
  }
  if (start.valid()) start.wait();
}

// Windows Installer starts its work once its service runs, and once the installed copy no longer
// registers its COM server (the quiet road leaves that running while the main module downloads).
void BeforeWindowsInstaller() {
  WaitForInstallerRegistration();
  WaitForServiceStart();
}

}  // namespace

MsiInstaller::MsiInstaller(std::function<void(int32_t)> progress) : msiserver_(L"msiserver"), progress_(std::move(progress)) {
  try {
    if (!ServiceStartUnderWay() && !msiserver_.IsRunning()) StartServiceInBackground();
  } catch (...) {
    // The installation reports Windows Installer's own result when the service is missing.
  }
  if (!progress_) progress_ = [](int32_t) {};
}

MsiInstaller::~MsiInstaller() { WaitForServiceStart(); }

std::wstring MsiInstaller::BuildCommandLine(const std::map<std::wstring, std::wstring>& properties,
                                            bool restartManager) {
  std::wstring line;
  for (const auto& property : properties) line += property.first + L"=" + QuoteValue(property.second) + L" ";
  if (restartManager) line += L"MSIRESTARTMANAGERCONTROL=\"0\" ";
  line += L"REBOOT=ReallySuppres";
  return line;
}

bool MsiInstaller::Install(const std::string& packagePath, const std::map<std::wstring, std::wstring>& properties,
                           bool restartManager) {
  BeforeWindowsInstaller();
  MsiObject::State& state = MsiObject::GetState();
  std::lock_guard<std::mutex> guard(state.installLock);
  state.Reset(progress_);
  MsiSetInternalUI(static_cast<INSTALLUILEVEL>(INSTALLUILEVEL_NONE | INSTALLUILEVEL_SOURCERESONLY), nullptr);
  MsiSetExternalUIW(&MsiObject::ExternalUIHandler, 0x7FDF, const_cast<wchar_t*>(L"InstallingMSIPackage"));
  if (cancelRequested_) {
    cancelRequested_ = false;
    return false;
  }
  const std::wstring commandLine = BuildCommandLine(properties, restartManager);
  LOG_RECORD(Log::Level::Debug, L"inst") << "Install file: " << packagePath;
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Options: " << commandLine;
  if (!started_.load()) {
    startedPackage_ = packagePath;
    started_.store(true);
  }
  MsiObject::Install(winsim::FromUtf8(packagePath), commandLine);
  return true;
}

void MsiInstaller::Cancel() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Cancelling ...";
  cancelRequested_ = true;
  MsiObject::State& state = MsiObject::GetState();
  state.cancel.exchange(1);
  if (HANDLE gate = state.pauseGate.load()) ReleaseMutex(gate);
}

void MsiInstaller::Pause(bool on) {
  MsiObject::State& state = MsiObject::GetState();
  if (on) {
    HANDLE old = state.pauseGate.exchange(CreateMutexW(nullptr, TRUE, nullptr));
    if (old) CloseHandle(old);
  } else if (HANDLE gate = state.pauseGate.load()) {
    ReleaseMutex(gate);
  }
}

UninstallResult MsiInstaller::UnInstallByUpgradeCode(const std::wstring& upgradeCode,
                                                     const std::wstring& extraArguments) {
  BeforeWindowsInstaller();
  std::lock_guard<std::mutex> guard(MsiObject::GetState().installLock);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Uninstall module by upgrade code " << upgradeCode;
  UninstallResult result;
  wchar_t product[39] = {};
  if (MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, 0, product) != ERROR_SUCCESS) {
    result.ok = true;
    return result;
  }
  result.productCode = product;
  result.version = GetProductVersionString(result.productCode);
  std::wstring arguments = (boost::wformat(L"/quiet /norestart /uninstall %1% %2% %3%") % result.productCode %
                            kRestartManagerProperties %
                            BuildMsiexecLogSwitch(GetProductNameByUpgradeCode(upgradeCode), L"uninstall"))
                               .str();
  if (!extraArguments.empty()) arguments += L" " + extraArguments;
  RunMsiexec(arguments);
  result.ok = true;
  return result;
}

void MsiInstaller::Repair(const std::wstring& packagePath) {
  BeforeWindowsInstaller();
  std::wstring name = packagePath.substr(packagePath.find_last_of(L"\\/") + 1);
  const auto dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  RunMsiexec((boost::wformat(L"/quiet /norestart /fp \"%1%\" %2% %3%") % packagePath % kRestartManagerProperties %
              BuildMsiexecLogSwitch(name, L"repair"))
                 .str());
}

void MsiInstaller::EnableMSILog(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty()) return;
  const std::wstring mode = name.find("-0.") != std::string::npos
                                ? std::wstring(L"vmewuiarc")
                                : Options::OptionsImpl::Instance().GetInstallLogMode();
  if (mode.empty()) return;
  const std::string file =
      (boost::format("%1%\\%2%-%3%.log") % folder % winsim::ToUtf8(FormatLogTime(std::time(nullptr))) % name).str();
  DWORD bits = 0;
  DWORD attributes = 0;
  ParseLogMode(mode, bits, attributes);
  if (MsiEnableLogA(bits, file.c_str(), attributes) != ERROR_SUCCESS) {
    LOG_RECORD(Log::Level::Error, L"inst") << "MsiEnableLog for " << file << " is failed.";
  }
}

void RecordModulePackage(const std::wstring& module, const std::wstring& packagePath) {
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), module, packagePath);
}

std::wstring GetModulePackagePath(int32_t moduleBit) {
  const std::wstring version = Options::OptionsImpl::Instance().GetPackageVersion();
  auto row = InstallableModules.find(moduleBit);
  const std::wstring prefix = row == InstallableModules.end() ? std::wstring() : row->second.msiPrefix;
  const std::wstring path =
      GetCommonFilesDir() + L"\\" + prefix + version + (ProcUtil::Is64BitWindows() ? L"-x64" : L"-x86") + L".msi";
  return PathFileExistsW(path.c_str()) ? path : std::wstring();
}

}  // namespace VeldInstaller
