#include "InstallerCopyServices.h"

#include "COM_Installer.h"
#include "CheckSignature.h"
#include "FSUtilBase.h"
#include "GuidUtil.h"
#include "IUpdater.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "OptionsHelpers.h"
#include "OptionsImpl.h"
#include "ExtraMode.h"
#include "GetTextLocalizer.h"
#include "InstallableModules.h"
#include "InstallerExitCode.h"
#include "InstallerResources.h"
#include "ProcUtil.h"
#include "ProgramsAndFeaturesManager.h"
#include "RegistryWrapper.h"
#include "RunningAppChecker.h"
#include "StatImpl.h"
#include "ComInitializer.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>
#include <winsim/zipwin.h>

#include <boost/format.hpp>
#include <boost/thread.hpp>

#include <cwctype>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace VeldInstaller {

namespace {

const wchar_t kInstalledCopyFolder[] = L"Tarn PDF Desktop 14\\Installation";
const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";


std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

std::wstring JoinPath(std::wstring folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder + name;
}

std::wstring InstalledCopyPath() { return JoinPath(GetCommonFilesDir(), GetInstallerFileName()); }

// Equal length and equal characters once both are upper-cased.
bool SameFile(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return winsim::filesystem::exists(winsim::filesystem::path(path), ec);
}

void EndInstalledCopies() { ProcUtil::FindOrTerminateProcess(GetInstallerFileName(), false, kInstalledCopyFolder); }

void CallAndWait(const std::wstring& commandLine) {
  LOG_RECORD(Log::Level::Debug, L"inst") << L"call " << commandLine;
  CreateProcessWait(commandLine, 0, INFINITE, false, nullptr);
}

// The installed copy's registration left running by CopyRegApplication(false).
std::mutex g_registrationLock;
HANDLE g_registration = nullptr;
// Held for a whole wait: a second waiter returns only once the first one's wait has ended.
std::mutex g_registrationWaitLock;

void CallLater(const std::wstring& commandLine) {
  LOG_RECORD_F(Log::Level::Debug, L"inst", "CallAndWait") << L"call " << commandLine;
  HANDLE process = CreateProcessToWaitFor(commandLine, 0, false);
  std::lock_guard<std::mutex> guard(g_registrationLock);
  g_registration = process;
}

}  // namespace

void WaitForInstallerRegistration() {
  std::lock_guard<std::mutex> waiting(g_registrationWaitLock);
  HANDLE process = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_registrationLock);
    std::swap(process, g_registration);
  }
  if (!process) return;
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

bool IsComElevationEnabled() {
  const std::wstring key = (boost::wformat(L"CLSID\\%s\\Elevation") % GuidUtil::GuidToString(CLSID_Installer)).str();
  int enabled = 0;
  RegistryWrapper::LoadInt(HKEY_CLASSES_ROOT, key.c_str(), L"Enabled", enabled);
  return enabled != 0;
}

std::wstring InstalledCopyFailureText() {
  return L"The installer could not put its copy in place: " + InstalledCopyPath();
}

void ReportInstalledCopyFailure() {
  StatImpl::Instance().SetInstallerError(InstalledCopyFailureText(), FatalError);
  Options::OptionsImpl::Instance().SetModuleError(
      InstallableModules.at(1).name,
      __getttext_translate(L"A problem occurred during the installation process.") + L" " + InstalledCopyFailureText());
}

InstalledCopyNotPlaced::InstalledCopyNotPlaced() : std::runtime_error(winsim::ToUtf8(InstalledCopyFailureText())) {}

std::wstring InstalledCopyVersion() {
  const std::wstring copy = InstalledCopyPath();
  if (SameFile(FSUtilBase::GetModuleFilePathOrEmpty(), copy)) return GetInstallerVersion();
  const std::wstring version = FileVersionOf(copy);
  return version.empty() ? GetInstallerVersion() : version;
}

bool CopyRegApplication(bool waitForRegistration) {
  // The copy is replaced or registered again only once the last registration has ended.
  WaitForInstallerRegistration();
  const std::wstring copy = InstalledCopyPath();
  // Set when this installer's copy could not take the place: an old copy kept there goes on
  // working, registered, but is not the copy this run puts in place.
  bool replacementFailed = false;
  // Whether a copy (a file, not what else may lie at its name) is there for the uninstall entry,
  // the update task and the COM class to start.
  auto isFile = [&copy] {
    const DWORD attributes = GetFileAttributesW(copy.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  auto inPlace = [&](bool registrable) {
    const bool placed = registrable && !replacementFailed && isFile();
    if (!placed) LOG_RECORD(Log::Level::Error, L"inst") << InstalledCopyFailureText();
    return placed;
  };
  std::wstring self;
  try {
    // Read whole, however deep the folder it was started from.
    self = FSUtilBase::GetModuleFilePath();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Cannot read the running installer's path: " << e.what();
    return inPlace(true);
  }

  bool copied = false;
  LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << self;
  if (!SameFile(self, copy) && CheckSignature(self, L"")) {
    // The new copy is made beside the old one and renamed over it: a copy that fails (a full
    // disk) leaves the old one, which the uninstall entry, the task and the COM class name.
    const std::wstring fresh = copy + L".new";
    DeleteFileW(fresh.c_str());
    LOG_RECORD(Log::Level::Debug, L"inst") << L"Copy current module to " << fresh;
    if (!CopyFileW(FSUtilBase::ForFileFunctions(self).c_str(), fresh.c_str(), FALSE)) {
      const DWORD error = GetLastError();
      LOG_RECORD(Log::Level::Error, L"inst") << L"Failed to copy current module to " << fresh << L", error " << error;
      DeleteFileW(fresh.c_str());
      replacementFailed = true;
    } else {
      try {
        if (FileExists(copy)) {
          EndInstalledCopies();
          LOG_RECORD(Log::Level::Debug, L"inst") << "Unreg installer COM ...";
          CallAndWait(Quoted(copy) + L" /UnregServer");
          EndInstalledCopies();
        }
      } catch (const std::exception& e) {
        LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
      } catch (...) {
      }
      LOG_RECORD(Log::Level::Debug, L"inst") << L"Replace " << copy;
      if (!MoveFileExW(fresh.c_str(), copy.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        LOG_RECORD(Log::Level::Error, L"inst") << L"Failed to put the current module in place of " << copy
                                               << L", error " << error;
        DeleteFileW(fresh.c_str());
        replacementFailed = true;
      } else {
        // The uninstall entry names the version of the copy it starts.
        ProgramsAndFeaturesManager::SetDisplayVersion(true);
      }
      // Registered again, the new copy or, when it could not take the place, the old one.
      copied = true;
    }
  }

  try {
    if (FileExists(copy) && (copied || !IsComElevationEnabled())) {
      // The elevated COM server runs this file: a copy that lies there unsigned is not registered.
      if (!copied && !CheckSignature(copy, L"")) {
        LOG_RECORD(Log::Level::Error, L"inst") << L"The installed copy is not validly signed, not registered: " << copy;
        return inPlace(false);
      }
      if (!isFile()) return inPlace(true);
      LOG_RECORD(Log::Level::Debug, L"inst") << "Reg installer COM ...";
      if (waitForRegistration)
        CallAndWait(Quoted(copy) + L" /RegServer");
      else
        CallLater(Quoted(copy) + L" /RegServer");
      return inPlace(true);
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  } catch (...) {
  }
  return inPlace(true);
}

void StartCleanupTempDir(bool withParentProcessId, unsigned long waitMs) {
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Cleanup temp folder ... ";
    std::wstring line = Quoted(InstalledCopyPath()) + L" /CleanupTempFolder";
    if (withParentProcessId) line += L" /ParentProcessId=" + std::to_wstring(GetCurrentProcessId());
    LOG_RECORD(Log::Level::Debug, L"inst") << L"call " << line;
    if (waitMs != 0 && !withParentProcessId)
      CreateProcessWait(line, 0, waitMs, true, nullptr);
    else
      CreateProcessNoWait(line, 0, true);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  } catch (...) {
  }
}

void DoCleanupTempDir() {
  namespace fs = winsim::filesystem;
  for (const std::wstring& folder : {GetInstallerTempDir(), JoinPath(FSUtilBase::GetTempDir(), kDisplayName)}) {
    try {
      const fs::path path(folder);
      // The user's own temporary folder: a link put there must not lead the removal elsewhere.
      // remove_all takes a link away without following it, the one at the top included.
      if (fs::exists(fs::symlink_status(path))) {
        LOG_RECORD(Log::Level::Debug, L"inst") << L"Remove temp folder \"" << folder << L"\"";
        fs::remove_all(path);
      } else {
        LOG_RECORD(Log::Level::Debug, L"inst") << L"Not found temp folder \"" << folder << L"\"";
      }
    } catch (const std::exception& e) {
      LOG_RECORD(Log::Level::Error, L"inst") << "Failed to remove temp folder: " << e.what();
    }
  }
}

void ZipLogFiles(const std::wstring& folder) {
  const std::shared_ptr<Log::Logger> logger = Log::CurrentLogger();
  if (!logger || logger->GetCurrentLevel() >= Log::Level::Info) return;
  const winsim::filesystem::path logFolder = winsim::filesystem::path(logger->GetCurrentFileName()).parent_path();
  std::vector<winsim::filesystem::path> files;
  for (winsim::filesystem::directory_iterator it(logFolder), end; it != end; ++it)
    if (!winsim::filesystem::is_directory(it->status())) files.push_back(it->path());
  if (files.empty()) return;

  const std::wstring archivePath = JoinPath(folder, GetInstallerFileName() + L".logs.zip");
  zip_t* archive = OpenZipForWriting(archivePath);
  if (!archive) return;
  for (const auto& file : files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_win32w_create(file.wstring().c_str(), 0, -1, &error);
    zip_error_fini(&error);
    if (!source) continue;
    if (zip_file_add(archive, winsim::ToUtf8(file.filename().wstring()).c_str(), source, 0) < 0) zip_source_free(source);
  }
  // The archive is for whoever looks before the next restart, not for keeping.
  MoveFileExW(archivePath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  zip_close(archive);
}

void CallRescanPlugins() {
  LOG_RECORD(Log::Level::Info, L"inst") << "Rescan plug-ins requested";
  const int mode = Options::OptionsImpl::Instance().GetExtraMode();
  if (mode == Options::ExtraMode_t::Update || mode == Options::ExtraMode_t::InstallModules ||
      mode == Options::ExtraMode_t::AutoUpdate) {
    // An update's run hands the rescan to the installed copy, which asks as a run of its own.
    CreateProcessWait(L"\"" + InstalledCopyPath() + L"\" /call-rescan-plugins", 0, INFINITE, false, nullptr);
    return;
  }
  // On a thread of its own (the rescan enters its own apartment), waited for.
  boost::thread rescan([] { RunningAppChecker::RescanPlugins(); });
  rescan.join();
}

}  // namespace VeldInstaller
