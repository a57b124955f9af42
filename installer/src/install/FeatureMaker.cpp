#include "FeatureMaker.h"

#include "ComErrorText.h"
#include "ComInitializer.h"
#include "ErrorCodeToString.h"
#include "FSUtilBase.h"
#include "InstallableModules.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "OSVersion.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "Service.h"
#include "SpawnAsUser.h"
#include "StatImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/shellapi.h>
#include <winsim/shlink.h>
#include <winsim/shlobj.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <locale>
#include <stdexcept>

namespace {

const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";
const wchar_t kProductWord[] = L"Tarn";
const wchar_t kDesktopValue[] = L"Desktop Shortcut";
const wchar_t kQuickLaunchValue[] = L"Quick Launch Shortcut";
const wchar_t kQuickLaunchTail[] = L"\\Microsoft\\Internet Explorer\\Quick Launch";
const uint32_t kDesktopShortcutFlag = 0x4;
const uint32_t kQuickLaunchFlag = 0x8;
const uint32_t kRunApplicationFlag = 0x20;
const uint32_t kThankPageShowFlag = 0x2;

std::atomic<bool> g_defaultsApplied{false};

std::wstring LinkFileName() { return std::wstring(kDisplayName) + L".lnk"; }

std::wstring AppTarget() { return VeldInstaller::Options::OptionsImpl::Instance().GetInstallFolder() + L"\\" + GetAppExeName(); }

std::wstring QuickLaunchFolder() {
  std::wstring appData = FSUtilBase::GetSpecialFolderPath(CSIDL_APPDATA);
  return appData.empty() ? appData : appData + kQuickLaunchTail;
}

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return winsim::filesystem::exists(winsim::filesystem::path(path), ec);
}

void MakeShortcutIn(const std::wstring& folder, const wchar_t* recordValue) {
  try {
    const std::wstring target = AppTarget();
    if (folder.empty()) return;
    const std::wstring link = folder + L"\\" + LinkFileName();
    CreateShortcut(target, link, nullptr);
    // The record keeps the user's choice even before the application exists, so that a
    // later repair or update makes the shortcut.
    RegistryWrapper::SaveString(HKEY_CURRENT_USER, GetInstallationRegistryKey(), recordValue, link);
  } catch (const std::runtime_error&) {
  }
}

void RemoveLinkFile(const std::wstring& link, const char* function) {
  if (!FileExists(link)) return;
  LOG_RECORD_F(Log::Level::Debug, L"inst", function) << function << " " << link;
  SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(link.c_str());
}

std::string Utf8(const std::wstring& text) { return boost::locale::conv::utf_to_utf<char>(text); }

// Only a web page is handed to the shell: the address comes from stored parameters, and the
// shell would start whatever else it named with this process's rights.
bool IsWebAddress(const std::wstring& address) {
  return boost::istarts_with(address, L"https://") || boost::istarts_with(address, L"http://");
}

}  // namespace

std::wstring GetAppExeName() {
  std::wstring word = kProductWord;
  const std::locale locale;
  for (auto& c : word) c = std::tolower(c, locale);
  return word + L".exe";
}

std::wstring GetUninstallRegistryKey() {
  return (boost::wformat(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s") % kDisplayName).str();
}

HRESULT CreateShortcut(const std::wstring& target, const std::wstring& link, const wchar_t* arguments) {
  if (!PathFileExistsW(target.c_str())) return 2;
  WinCommon::ComInitializer apartment(COINIT_APARTMENTTHREADED);
  wchar_t full[MAX_PATH] = {0};
  DWORD length = GetFullPathNameW(target.c_str(), MAX_PATH, full, nullptr);
  if (length == 0 || length >= MAX_PATH) return E_FAIL;

  IShellLinkW* shellLink = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shellLink));
  if (FAILED(hr)) return hr;
  IPersistFile* file = nullptr;
  hr = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) hr = shellLink->SetArguments(arguments ? arguments : L"");
  if (SUCCEEDED(hr)) hr = shellLink->SetPath(full);
  if (SUCCEEDED(hr)) hr = shellLink->SetDescription(L"");
  if (SUCCEEDED(hr)) {
    wchar_t path[MAX_PATH] = {0};
    wcsncpy(path, link.c_str(), MAX_PATH - 1);
    hr = file->Save(path, TRUE);
  }
  if (file) file->Release();
  shellLink->Release();
  return hr;
}

void CreateDesktopShortcut() { MakeShortcutIn(FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY), kDesktopValue); }

void CreateQuickLaunchShortcut() { MakeShortcutIn(QuickLaunchFolder(), kQuickLaunchValue); }

void RemoveDesktopShortcut() {
  try {
    RemoveLinkFile(FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY) + L"\\" + LinkFileName(),
                   "RemoveDesktopShortcut");
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  }
}

void RemoveQuickLaunchShortCut() {
  try {
    RemoveLinkFile(FSUtilBase::GetSpecialFolderPath(CSIDL_APPDATA) + kQuickLaunchTail + L"\\" + LinkFileName(),
                   "RemoveQuickLaunchShortCut");
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  }
}

void CreateShortcutsFromRegistry() {
  const std::wstring key = GetInstallationRegistryKey();
  if (RegistryWrapper::ValueExist(HKEY_CURRENT_USER, key, kDesktopValue)) CreateDesktopShortcut();
  if (RegistryWrapper::ValueExist(HKEY_CURRENT_USER, key, kQuickLaunchValue)) CreateQuickLaunchShortcut();
}

void UnSetApplicationAsDefault() {
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"UnSetApplicationAsDefault " << kDisplayName;
    WinCommon::OSVersion os;
    UnregisterProgId(kDisplayName, os);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, L"inst") << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Failed to UnAssociate " << kDisplayName << L": Unknown Error!";
  }
}

void UnregisterProgId(const std::wstring& progId, const WinCommon::OSVersion& os) {
  if (os.GetId() >= WinCommon::OSVersion::OSWin7)
    RegistryWrapper::DeleteKey(HKEY_CLASSES_ROOT, progId.c_str(), L"AppUserModelID");
  RegistryWrapper::DeleteSection(HKEY_CLASSES_ROOT, progId + L"\\shell\\open");
  RegistryWrapper::DeleteSection(HKEY_CLASSES_ROOT, progId + L"\\shell\\print");
  RegistryWrapper::DeleteSection(HKEY_CLASSES_ROOT, progId);
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
}

void RunApplication() {
  const std::wstring path = AppTarget();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"run application " << path;
  bool status = false;
  std::string error;
  if (!FileExists(path)) {
    error = "Application not found!";
  } else {
    try {
      LOG_RECORD(Log::Level::Debug, L"inst") << "SpawnAsUser ... ";
      // A shell that is not there or refused is a failed start too, not a success.
      if (Execute(path, L"")) {
        LOG_RECORD(Log::Level::Debug, L"inst") << "SpawnAsUser success";
        status = true;
      } else {
        error = "The desktop shell did not start the application";
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (const _com_error& e) {
      error = ComErrorTextUtf8(e);
    }
    if (!status) {
      LOG_RECORD(Log::Level::Warning, L"inst") << "SpawnAsUser failed: " << error;
      LOG_RECORD(Log::Level::Debug, L"inst") << "ShellExecute open ...";
      HINSTANCE result = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      if (reinterpret_cast<INT_PTR>(result) <= 32) {
        const DWORD lastError = GetLastError();
        const std::string text = VeldInstaller::ErrorCodeToString(lastError);
        error = text;
        LOG_RECORD(Log::Level::Warning, L"inst")
            << L"ShellExecute failed with code " << static_cast<uint32_t>(reinterpret_cast<INT_PTR>(result))
            << L", lastError:" << lastError << L" " << text;
      }
    }
  }
  if (StatImpl::IsRunning()) StatImpl::Instance().OnAppOpen(Utf8(GetAppExeName()), status, error);
}

void ExecDefaultSettings() {
  if (g_defaultsApplied.exchange(true)) return;
  auto& options = VeldInstaller::Options::OptionsImpl::Instance();
  const uint32_t flags = options.GetAppFlags();
  const std::wstring key = GetInstallationRegistryKey();
  if (flags & kDesktopShortcutFlag)
    CreateDesktopShortcut();
  else
    RegistryWrapper::DeleteKey(HKEY_CURRENT_USER, key.c_str(), kDesktopValue);
  if (flags & kQuickLaunchFlag)
    CreateQuickLaunchShortcut();
  else
    RegistryWrapper::DeleteKey(HKEY_CURRENT_USER, key.c_str(), kQuickLaunchValue);
  if (flags & kRunApplicationFlag) RunApplication();

  if (!(VeldInstaller::InstallerSettingsImpl::Instance().GetShowFlags() & kThankPageShowFlag)) return;
  std::wstring address = VeldInstaller::WebDownloader::Instance().GetLink(VeldInstaller::Thank);
  if (address.empty()) return;
  const std::wstring id = VeldInstaller::InstallerSettingsImpl::Instance().GetOrGenerateInstallationID();
  if (!id.empty()) address += L"&guid=" + id;
  const std::wstring eventTime = StatImpl::Instance().GetThankPageInfo();
  if (!eventTime.empty()) address += L"&eventTime=" + eventTime;
  if (!IsWebAddress(address)) {
    LOG_RECORD(Log::Level::Warning, L"inst") << L"Not a web address, not opened: " << address;
    return;
  }
  StatImpl::Instance().OnThankPage(address);
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Navigate to " << address;
  ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNA);
}

void SetEstimatedSizeOfApp() {
  try {
    const int32_t megabytes = VeldInstaller::Options::OptionsImpl::Instance().GetEstimatedSize();
    // Programs and Features reads the size as a DWORD of kilobytes; an unknown (negative) size
    // is left out rather than shown as a huge number.
    if (megabytes < 0) return;
    const int64_t kilobytes = int64_t(megabytes) * 1024;
    RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, GetUninstallRegistryKey().c_str(), L"EstimatedSize",
                               static_cast<int>(std::min<int64_t>(kilobytes, INT32_MAX)), RegistryWrapper::View());
  } catch (const std::runtime_error& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << "runtime_error: " << e.what();
  }
}

void StopCreatorService() {
  try {
    WindowsSystemWrapers::Service service(std::wstring(kDisplayName) + L" Creator");
    if (service.IsRunning()) service.Stop();
  } catch (...) {
  }
}
