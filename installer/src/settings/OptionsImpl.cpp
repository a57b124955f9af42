/*
 * Holds the choices of one installer run: the modules and features to install, the folder, the
 * proxy and the MSI properties made from them. FinalConstruct fills them from defaults, command
 * line, registry and installed products, then starts threads that capture this object; Cleanup
 * joins them before it goes away. Detected features, the remote package information and the
 * out-of-date answer are kept once computed, so later calls are quick but do not notice changes on
 * the machine. The package scan decides whether the main module is up to date; GetOutOfDateModules
 * may wait for it, and BuildMsiProperties does so for the main module.
 */
#include "OptionsImpl.h"

#include "AppOptions.h"
#include "FSUtilBase.h"
#include "InstallableModules.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MsiDatabase.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OfficeDetection.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "StatImpl.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/shlobj.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <boost/algorithm/string/replace.hpp>

#include <cctype>
#include <cwctype>
#include <sstream>

namespace fs = winsim::filesystem;

namespace VeldInstaller {
namespace Options {

// One flag for the process, not one per object: set at the end of FinalConstruct and cleared by
// Cleanup. It stays false when FinalConstruct returns early for one of the registration switches.
std::atomic<bool> optionsInitialized{false};

namespace {

// A file in the user's profile, written by a process that may be elevated: a link on its way is
// refused; the text goes to a new file beside it, which then replaces the name itself.
void WriteUserFile(const std::wstring& path, const std::string& text) {
  const std::wstring link = LinkOnTheWay(path);
  if (!link.empty()) throw std::runtime_error("not written: " + winsim::ToUtf8(link) + " is a link");
  // The process id keeps two running installers from sharing a temporary name. CREATE_NEW then
  // fails if the name exists already, so nothing that is already there gets opened and written
  // through.
  const std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot create " + winsim::ToUtf8(temporary) + ", error " + std::to_string(GetLastError()));
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // The error is saved at once because CloseHandle may change the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok || written != text.size() || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // If the write was complete, the move is what failed, and its error is still the last one. It
    // has to be read before DeleteFileW, which could replace it.
    const DWORD failure = ok && written == text.size() ? GetLastError() : error;
    DeleteFileW(temporary.c_str());
    throw std::runtime_error("cannot write " + winsim::ToUtf8(path) + ", error " + std::to_string(failure));
  }
}

const wchar_t kTag[] = L"inst";
const wchar_t kProductName[] = L"Tarn PDF Desktop 14";

std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<IOptions>& Slot() {
  // The process's options hold on to the process's settings to their end: the settings are made
  // first, so that at exit they are destroyed after the options.
  static InstallerSettingsImpl& settings = InstallerSettingsImpl::Instance();
  (void)settings;
  static std::shared_ptr<IOptions> slot;
  return slot;
}

// The name of the module under key 1. It is also the key of the main module's entries in
// moduleFeatures and moduleMsiProperties, so it must not change while those maps are in use.
const std::wstring& MainName() { return InstallableModules.at(1).name; }

bool Installed(const std::wstring& upgradeCode) { return !MsiProduct(upgradeCode, false).GetProductCode().empty(); }

RegistryWrapper::View NativeView() {
  return ProcUtil::Is64BitWindows() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
}

// The major number of a version text: the part before the first dot, as strtol reads it.
bool MajorAtLeast(const std::wstring& text, long least) {
  // "3.6.1" gives the head "3", and a text without a dot is taken whole. stol also throws for a
  // number too large for long, so callers keep this inside a try block and treat a throw as not
  // detected.
  const std::wstring head = text.substr(0, text.find(L'.'));
  size_t used = 0;
  const long major = std::stol(head, &used);  // throws for text without digits
  return major >= least;
}

}  // namespace

// Expects a single bit. A combination such as 0x6 matches no case and gives an empty name.
std::string AppFlagDisplayName(uint32_t flag) {
  switch (flag) {
    case 0x2: return "Set Application As Default";
    case 0x4: return "Create Desktop Shortcut";
    case 0x8: return "Create Quick Launch ShortCut";
    case 0x10: return "Enable update notification";
    case 0x20: return "Run Application";
    case 0x40: return "Mini Messenger";
    case 0x80: return "Hibernate On Close";
    case 0x100: return "Disable Notification System";
    case 0x200: return "In App Tracking";
    case 0x400: return "Check for updates";
    default: return std::string();
  }
}

// Names come out in the order of the rows and bits without a row are ignored: 5 gives "Main" and
// "OCR Advanced".
std::vector<std::wstring> ModuleDisplayNames(uint32_t modules) {
  std::vector<std::wstring> names;
  const std::pair<uint32_t, const wchar_t*> rows[] = {{1, L"Main"}, {2, L"Edit"}, {4, L"OCR Advanced"}, {8, L"OCR Standard"}};
  for (const auto& [bit, name] : rows)
    if (modules & bit) names.push_back(name);
  return names;
}

bool IsMainModuleInstalled() {
  const ModuleInfo& main = InstallableModules.at(1);
  return Installed(main.upgradeCodeX64) || Installed(main.upgradeCodeX86);
}

bool ReadVerifyPeerSetting() {
  int value = 1;
  const std::wstring key = GetProductRegistryKey() + L"\\settings";
  // Peer verification is on unless the registry says otherwise: a value that cannot be read counts
  // as 1, and only a stored number of zero or below turns it off.
  if (!RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, key.c_str(), L"Verify Peer", value, NativeView())) value = 1;
  return value > 0;
}

// ---- The process-wide object ----

IOptions& OptionsImpl::Instance() {
  // The object is built while the lock is held, so two first callers cannot make two of them. The
  // mutex is not recursive: nothing that the constructor runs on this thread may call Instance()
  // or SetInstance().
  std::lock_guard<std::mutex> guard(SlotLock());
  if (!Slot()) Slot() = std::make_shared<OptionsImpl>();
  return *Slot();
}

void OptionsImpl::SetInstance(std::shared_ptr<IOptions> options) {
  // Passing null empties the slot, and the next Instance() then builds a new object. Callers must
  // not keep the reference from Instance() across this call, since the old object may be destroyed
  // here.
  std::shared_ptr<IOptions> previous;
  {
    std::lock_guard<std::mutex> guard(SlotLock());
    previous = std::move(Slot());
    Slot() = std::move(options);
  }
  // Released outside the lock: its clean-up may wait for threads that ask for the instance.
  previous.reset();
}

// args is built from commandLine, so the class must declare commandLine before args; members are
// initialised in the order of declaration, not in the order of this list.
OptionsImpl::OptionsImpl()
    : settings(InstallerSettingsImpl::Instance()),
      commandLine(GetCommandLineW() ? GetCommandLineW() : L""),
      args(commandLine),
      proxyInfo(std::make_shared<ProxyInfo>()) {
  initializedHere = true;
  FinalConstruct();
}

OptionsImpl::OptionsImpl(InstallerSettingsImpl& given, const std::wstring& line, OptionsSources hooks)
    : settings(given), commandLine(line), args(commandLine), sources(std::move(hooks)), proxyInfo(std::make_shared<ProxyInfo>()) {
  // The settings learn of this object before FinalConstruct, which already calls many of their
  // methods.
  given.BindOptions(this);
  FinalConstruct();
}

OptionsImpl::~OptionsImpl() {
  // The threads use both this object and the settings, so they are joined before the tie to the
  // settings is cut.
  Cleanup();
  if (auto* bound = dynamic_cast<InstallerSettingsImpl*>(&settings)) bound->UnbindOptions(this);
}

// Fills the object in a fixed order: defaults first, then what the command line changes, then what
// is found installed. The threads start last, when the values they read are in place.
void OptionsImpl::FinalConstruct() {
  // With one of these switches nothing is loaded and no thread is started, so the object keeps its
  // initial values.
  for (const wchar_t* name : {L"/regserver", L"/unregserver", L"/call-rescan-plugins"})
    if (args.HasSwitch(name)) return;
  moduleFeatures = settings.GetDefaultFeatures();
  moduleMsiProperties[MainName()] = settings.GetMainModuleMsiProperties();
  settings.GetCommandLineIntegrationProperties(moduleFeatures);
  settings.GetCommandLineDriveProperties(moduleMsiProperties);
  // The mask is put together in a local and stored once, so another thread cannot see the defaults
  // without the command line's changes.
  uint32_t flags = 0;
  settings.GetApplicationFlags(flags);
  settings.GetCommandLineAppFlags(flags);
  appFlags.store(flags);
  settings.GetModulesToInstall(modulesToInstall);
  ChooseDefaultInstallFolder();
  // The switch wins over the registry even when its value is empty; the registry is read only when
  // the switch is absent.
  if (args.HasSwitch(L"/installlogmode")) {
    installLogMode = args.GetValue(L"/installlogmode");
  } else {
    const std::wstring key = GetProductRegistryKey();
    if (RegistryWrapper::ValueExist(HKEY_CURRENT_USER, key, L"installlogmode"))
      RegistryWrapper::LoadStringW(HKEY_CURRENT_USER, key, L"installlogmode", installLogMode);
  }
  if (args.HasSwitch(L"/localmsipath")) {
    localMsiPath = args.GetValue(L"/localmsipath");
    if (!localMsiPath.empty()) {
      useLocalMsi = true;
      LOG_RECORD_F(Log::Level::Debug, kTag, "FinalConstruct") << "Locall MSI's will be used";
    }
  }
  LoadProxy();
  installedModules = GetInstalledModules();
  // Installed modules are added to the selection, so a module that is already on the machine stays
  // selected even if the command line did not name it.
  modulesToInstall |= installedModules;
  // What is really installed replaces the features chosen above. This needs installedModules, and
  // it is done before the threads start.
  if (installedModules > 0 && !(installedModules & 0x80000000u)) ApplyInstalledMainFeatures();
  // Detection is slow enough to be done ahead: the two calls fill their caches, and a later caller
  // joins this thread through JoinAvailableFeaturesThread. An exception must not leave the thread
  // function, as that would end the process.
  availableFeaturesThread = std::make_unique<boost::thread>([this] {
    try {
      GetAvailableFeaturesOfMainModule();
      GetAvailableFeaturesOfCreateModule();
    } catch (const std::exception& e) {
      LOG_RECORD_F(Log::Level::Error, kTag, "operator ()") << e.what();
    } catch (...) {
    }
  });
  LOG_RECORD_F(Log::Level::Debug, kTag, "FinalConstruct") << "Saving app-config.json async ...";
  SaveAppConfigAsync();
  optionsInitialized.exchange(true);
  LOG_RECORD_F(Log::Level::Debug, kTag, "FinalConstruct") << "OptionsImpl initialized";
}

// Keeps the folder of an existing installation when there is one, else takes the default below the
// program files folder, and starts commonMsiProperties afresh.
void OptionsImpl::ChooseDefaultInstallFolder() {
  commonMsiProperties.clear();
  std::wstring programFiles = FSUtilBase::GetSpecialFolderPath(CSIDL_PROGRAM_FILES);
  // A 32-bit process is given the (x86) folder on 64-bit Windows. "C:\Program Files (x86)" becomes
  // "C:\Program Files", and the product name is then appended.
  boost::algorithm::replace_first(programFiles, L"Program Files (x86)", L"Program Files");
  const std::wstring defaultFolder = programFiles + L"\\" + kProductName;
  const ModuleInfo& main = InstallableModules.at(1);
  bool useDefault = true;
  // The stored folder counts only while the main module is installed, the value is not empty and
  // the path still exists. A value left behind by a removed product is thereby ignored.
  if (Installed(main.upgradeCodeX64) || Installed(main.upgradeCodeX86)) {
    const std::wstring key = GetInstallationRegistryKey();
    std::wstring stored;
    if (RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, key, L"INSTALL_FOLDER") &&
        RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, key, L"INSTALL_FOLDER", stored) && !stored.empty() &&
        PathFileExistsW(stored.c_str())) {
      installFolder = stored;
      useDefault = false;
    }
  }
  if (useDefault) SetInstallFolder(defaultFolder);
  // emplace does not overwrite. After SetInstallFolder the entry exists already and this changes
  // nothing; for a stored folder this line is what adds it.
  commonMsiProperties.emplace(L"INSTALL_FOLDER", installFolder);
  // Windows Installer hides a product with this property from the list of installed programs.
  commonMsiProperties.emplace(L"ARPSYSTEMCOMPONENT", L"1");
}

// The member, the MSI property and the registry value are changed together, so that the packages
// and a later run see the same folder.
void OptionsImpl::SetInstallFolder(const std::wstring& folder) {
  installFolder = folder;
  commonMsiProperties[L"INSTALL_FOLDER"] = folder;
  RegistryWrapper::SaveString(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey(), L"INSTALL_FOLDER", folder);
}

uint32_t OptionsImpl::GetInstalledModules() {
  uint32_t modules = 0;
  for (const auto& [bit, module] : InstallableModules) {
    // The x86 product is asked first, and its version is the one used when both are installed.
    const bool b = Installed(module.upgradeCodeX86);
    if (!b && !Installed(module.upgradeCodeX64)) continue;
    modules |= static_cast<uint32_t>(bit);
    // appVersion is taken from the first installed module that yields a version and is then kept.
    // Later calls return a fresh module mask but do not read the version again.
    if (appVersion == Config::FileVersion())
      appVersion = MsiProduct(b ? module.upgradeCodeX86 : module.upgradeCodeX64, false).GetFileVersion();
  }
  return modules;
}

bool OptionsImpl::IsPackageNewer(const std::wstring& packagePath) {
  if (appVersion == Config::FileVersion()) return true;
  const std::wstring version = GetMsiPackageVersion(packagePath);
  if (version.empty()) return true;
  return !(Config::FileVersion(version) < appVersion);
}

void OptionsImpl::Cleanup() {
  // Each thread has its own try block, so a failing join does not keep the others from being
  // joined. They all captured this object and must have ended before its members are destroyed.
  for (auto* holder : {&saveAppConfigThread, &availableFeaturesThread, &reportOptionsThread, &packageScanThread}) {
    try {
      if (*holder && (*holder)->joinable()) (*holder)->join();
      holder->reset();
    } catch (const std::exception& e) {
      LOG_RECORD_F(Log::Level::Error, kTag, "Cleanup") << e.what();
    } catch (...) {
      LOG_RECORD_F(Log::Level::Error, kTag, "Cleanup") << "OptionsImpl Cleanup failed: unknown error!";
    }
  }
  if (optionsInitialized.exchange(false)) LOG_RECORD_F(Log::Level::Debug, kTag, "Cleanup") << "OptionsImpl cleaned up";
}

// ---- Proxy ----

void OptionsImpl::SetProxySettings(std::shared_ptr<ProxyInfo> proxy) { std::atomic_store(&proxyInfo, std::move(proxy)); }

// Hands out the shared record, not a copy. SetProxySettings swaps the whole record atomically, and
// a reader that holds the old one keeps it alive. To change a setting, pass a new record; editing
// this one would be seen by other holders without any lock.
std::shared_ptr<ProxyInfo> OptionsImpl::GetProxySettings() { return std::atomic_load(&proxyInfo); }

// Missing members become false or empty. A member of the wrong type throws and ends the reading,
// but the record is still published with what was read so far: with "port" stored as the number
// 8080, the two flags and "ip" are kept while port, user and password keep their defaults.
void OptionsImpl::LoadProxy() {
  appOptions = AppSettings(AppOptionsFilePath(commandLine));
  auto record = std::make_shared<ProxyInfo>();
  try {
    const nlohmann::json proxy =
        appOptions.is_object() && appOptions.contains("Proxy") ? appOptions["Proxy"] : nlohmann::json();
    if (proxy.is_object() && proxy.contains("Use Proxy Server")) record->useProxy = proxy["Use Proxy Server"].get<bool>();
    if (proxy.is_object() && proxy.contains("Proxy Server Requires Authentification"))
      record->requiresAuthentication = proxy["Proxy Server Requires Authentification"].get<bool>();
    auto text = [&](const char* name) {
      return proxy.is_object() && proxy.contains(name) ? proxy[name].get<std::string>() : std::string();
    };
    record->ip = text("ip");
    record->port = text("port");
    record->user = text("user");
    // The file holds the password in protected form; SaveProxy applies the matching
    // ProtectPassword.
    record->pass = UnprotectPassword(text("pass"));
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, "LoadProxy") << e.what();
  }
  std::atomic_store(&proxyInfo, record);
}

void OptionsImpl::SaveProxy() {
  try {
    const std::shared_ptr<ProxyInfo> record = GetProxySettings();
    if (!record) return;
    // Starts from the stored "Proxy" object, so members that are not written here survive. A null
    // value turns into an object at the first assignment; another non-object value throws and is
    // logged, and nothing is saved.
    nlohmann::json proxy =
        appOptions.is_object() && appOptions.contains("Proxy") ? appOptions["Proxy"] : nlohmann::json();
    proxy["Use Proxy Server"] = record->useProxy;
    proxy["Proxy Server Requires Authentification"] = record->requiresAuthentication;
    proxy["ip"] = record->ip;
    proxy["port"] = record->port;
    proxy["user"] = record->user;
    proxy["pass"] = ProtectPassword(record->pass);
    // Assigning by name to an array or a plain value would throw, so anything that is not an
    // object is replaced first.
    if (!appOptions.is_object()) appOptions = nlohmann::json::object();
    appOptions["Proxy"] = proxy;
    SaveAppSettingsToFile();
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, "SaveProxy") << e.what();
  }
}

void OptionsImpl::SaveAppSettingsToFile() {
  const std::wstring path =
      AppOptionsFilePath(commandLine);
  const fs::path folder = fs::path(path).parent_path();
  try {
    if (!fs::exists(folder)) fs::create_directories(folder);
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, "SaveAppSettingsToFile") << e.what();
  }
  // If the folder could not be made, the reason is already in the log and the settings stay in
  // memory only.
  if (!fs::exists(folder)) return;
  try {
    // The text is made complete before the file is touched. Strict handling throws on invalid
    // UTF-8, which leaves the existing file as it was.
    const std::string text = appOptions.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    WriteUserFile(path, text);
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, "SaveAppSettingsToFile") << e.what();
  }
}

void OptionsImpl::RemovePreviousAppVersion() {
  // The file is read again, which replaces the options in memory; changes that were not saved are
  // lost.
  appOptions = AppSettings(AppOptionsFilePath(commandLine));
  if (!appOptions.is_object() || !appOptions.contains("General")) return;
  nlohmann::json general = appOptions["General"];
  // Without the member the method returns before saving, so the file is rewritten only when there
  // is something to remove.
  if (!general.is_object() || !general.contains("Application previous version")) return;
  general.erase("Application previous version");
  appOptions["General"] = general;
  SaveAppSettingsToFile();
}

// ---- Package scan ----

void OptionsImpl::StartProcessingMSIs() {
  std::lock_guard<std::mutex> lock(scanLock);
  // Once the main module is known to be out of date, a new scan has nothing to add: PackageScan
  // only ever turns this flag from true to false.
  if (!mainModuleUpToDate.load()) return;
  // A finished thread stays joinable until it is joined. A second call therefore starts nothing
  // until somebody has waited for the first scan.
  if (packageScanThread && packageScanThread->joinable()) return;
  if (packageScanThread) packageScanThread->join();
  packageScanThread = std::make_unique<boost::thread>([this] { PackageScan(); });
}

// Returns whether the main module is up to date, not whether the wait succeeded. Without a started
// scan it returns at once with the present value.
bool OptionsImpl::WaitForProcessingMSIs() {
  {
    // The lock is held during the join so that two waiters cannot join the same thread.
    std::lock_guard<std::mutex> lock(scanLock);
    if (packageScanThread && packageScanThread->joinable() &&
        packageScanThread->get_id() != boost::this_thread::get_id())
      packageScanThread->join();
  }
  return mainModuleUpToDate.load();
}

// A hook in sources takes the place of the network. Failures are thrown and handled by the
// callers, PackageScan and GetOutOfDateModules.
http::ContentInfo OptionsImpl::QueryMainPackageInfo() {
  if (sources.mainPackageInfo) return sources.mainPackageInfo();
  auto client = http::CreateClient(CreateHttpSettings());
  if (!client) throw std::runtime_error("Failed to create http client");
  return client->GetContentInfo(WebDownloader::Instance().GetModuleUrl(1));
}

std::shared_ptr<http::ContentInfo> OptionsImpl::MainPackageInfo() {
  std::shared_ptr<http::ContentInfo> info = std::atomic_load(&mainPackageInfo);
  if (!info) {
    auto fetched = std::make_shared<http::ContentInfo>(QueryMainPackageInfo());
    std::shared_ptr<http::ContentInfo> empty;
    // Two threads may both have asked the server, but only the first result is stored, and both
    // then read that one. If the query throws, the cache stays empty and the next call asks again.
    std::atomic_compare_exchange_strong(&mainPackageInfo, &empty, fetched);
    info = std::atomic_load(&mainPackageInfo);
  }
  return info;
}

// Finds the newest package on offer and compares it with the installed main module. If that is
// older, mainModuleUpToDate becomes false and the package version becomes that of the candidate.
// Errors are only logged, which leaves the flag as it was.
void OptionsImpl::PackageScan() {
  try {
    const ModuleInfo& main = InstallableModules.at(1);
    // Only when the x86 product yields no version is the x64 one asked; its version stands until a
    // newer candidate replaces it below.
    if (MsiProduct(main.upgradeCodeX86, false).GetFileVersion() == Config::FileVersion()) {
      const Config::FileVersion a = MsiProduct(main.upgradeCodeX64, false).GetFileVersion();
      if (!(a == Config::FileVersion())) SetPackageVersion(a.ToWString());
    }
    std::wstring candidate;
    Config::FileVersion localMax;
    const bool fileSystemFirst = settings.GetSourcePriorityForMSIs() == 1;
    if (fileSystemFirst) {
      LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "Processing MSIs ...";
      PackageFinderImpl::Instance().ProcessingMSIs();
      localMax = Config::FileVersion(PackageFinderImpl::Instance().GetMaxVersion());
    }
    const std::shared_ptr<http::ContentInfo> info = MainPackageInfo();
    const std::wstring remoteName = winsim::FromUtf8(info->fileName);
    if (fileSystemFirst) {
      Config::FileVersion remote;
      ParseVersionString(remoteName, remote);
      // With 14.1 on disk and 14.2 in the remote name the candidate is the remote name; with equal
      // versions the local one stays. The candidate may thus be a file name or a plain version,
      // which is why it is parsed again before it is stored.
      candidate = localMax < remote ? remoteName : localMax.ToWString();
    } else {
      candidate = remoteName;
    }
    if (!candidate.empty()) {
      // If the main module is not installed, older stays false and the module counts as up to
      // date.
      bool older = false;
      if (Installed(main.upgradeCodeX86))
        older = IsProductOlderThan(candidate, main.upgradeCodeX86);
      else if (Installed(main.upgradeCodeX64))
        older = IsProductOlderThan(candidate, main.upgradeCodeX64);
      if (older) mainModuleUpToDate.exchange(false);
      Config::FileVersion found;
      if (!mainModuleUpToDate.load() && ParseVersionString(candidate, found)) SetPackageVersion(found.ToWString());
    }
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "operator ()") << "Failed to detect is main module up to date: " << e.what();
  } catch (...) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "operator ()")
        << "Failed to detect is main module up to date: Unknown Error!";
  }
}

std::wstring OptionsImpl::GetPackageVersion() {
  // The scan thread writes this string, so it is copied out under the lock.
  std::lock_guard<std::mutex> lock(packageVersionLock);
  return packageVersion;
}

void OptionsImpl::SetPackageVersion(const std::wstring& version) {
  std::lock_guard<std::mutex> lock(packageVersionLock);
  packageVersion = version;
}

// ---- Modules and versions ----

uint32_t OptionsImpl::GetOutOfDateModules(uint32_t modules, bool showErrorPopup, bool localFirst,
                                          Config::FileVersion* prospective, bool force) {
  // The kept answer belongs to the modules of the call that computed it. A caller that asks about
  // other modules, or needs prospective filled, has to pass force.
  if (outOfDateCached.load() && !force) return outOfDateModules;
  try {
    LOG_RECORD(Log::Level::Debug, kTag) << "Installed app version: " << appVersion.ToString();
    const http::ContentInfo info = *MainPackageInfo();
    LOG_RECORD(Log::Level::Debug, kTag) << "Remote module: " << info.fileName;
    const std::wstring remoteName = winsim::FromUtf8(info.fileName);
    std::wstring candidate;
    // The remote package alone decides unless the caller or the settings put local packages first.
    if (!localFirst && settings.GetSourcePriorityForMSIs() != 1) {
      candidate = remoteName;
    } else {
      candidate = PackageFinderImpl::Instance().GetMaxVersion();
      const Config::FileVersion localMax(candidate);
      LOG_RECORD(Log::Level::Debug, kTag) << "Max installed msi version: " << localMax.ToString();
      // A local package older than what is installed is of no use. The remote name is also taken
      // when the scan, waited for here, finds the main module out of date.
      if (localMax < appVersion || !WaitForProcessingMSIs()) candidate = remoteName;
      const ExtraMode_t mode = GetExtraMode();
      if (mode == Update || mode == AutoUpdate) {
        Config::FileVersion remote;
        ParseVersionString(remoteName, remote);
        // In the update modes a newer remote package wins even over a usable local one.
        if (remote > localMax) candidate = remoteName;
      }
    }
    uint32_t answer = 0;
    for (const auto& [bit, module] : InstallableModules) {
      if (!(modules & static_cast<uint32_t>(bit)) || candidate.empty()) continue;
      // A module is out of date when its product of either bitness is older than the candidate.
      if (!IsProductOlderThan(candidate, module.upgradeCodeX86) && !IsProductOlderThan(candidate, module.upgradeCodeX64))
        continue;
      answer |= static_cast<uint32_t>(bit);
      // Filled once, by the first module that needs an update, and only if the caller passed an
      // empty version.
      if (prospective && *prospective == Config::FileVersion()) ParseVersionString(candidate, *prospective);
    }
    outOfDateCached.exchange(true);
    outOfDateModules = answer;
    return answer;
  } catch (const http::rest_error& e) {
    LOG_RECORD(Log::Level::Warning, kTag) << "Failed to get out of date modules: " << e.what();
    if (showErrorPopup) {
      if (sources.showErrorPopup)
        sources.showErrorPopup(e.Code(), e.what());
      else
        LOG_RECORD(Log::Level::Error, kTag) << "error " << e.Code() << ": " << e.what();
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Warning, kTag) << "Failed to get out of date modules: " << e.what();
  }
  // Marks failure rather than a module. Callers must test for it before they read the answer as
  // module bits.
  return 0x80000000u;
}

std::string OptionsImpl::FindParentModule(const std::string& name) {
  try {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(featureMapLock);
      // The resource text is loaded once under the lock, while parsing is done on a private copy
      // outside it. An unknown name, a value that is no string and a broken map all give an empty
      // result.
      if (featureMapText.empty()) featureMapText = LoadFeatureMapResource(GetModuleHandleW(nullptr));
      text = featureMapText;
    }
    const nlohmann::json map = nlohmann::json::parse(text);
    if (map.is_object() && map.contains(name)) return map[name].get<std::string>();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
  }
  return std::string();
}

uint8_t OptionsImpl::FindModuleBit(const std::wstring& name) {
  std::wstring key = winsim::FromUtf8(FindParentModule(winsim::ToUtf8(name)));
  // A name without a parent in the map may be a module itself, so it is compared in lower case. 0
  // means that no module matched.
  if (key.empty()) {
    key = name;
    for (auto& c : key) c = static_cast<wchar_t>(std::towlower(c));
  }
  for (const auto& [bit, module] : InstallableModules)
    if (module.name == key) return static_cast<uint8_t>(bit);
  return 0;
}

uint32_t OptionsImpl::ParseModulesList(const std::string& text) {
  uint32_t answer = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = 0;
    // For "Main, OCR" the tokens are "Main", an empty one between comma and space, and "OCR". If
    // the map knows neither name, the result is 1 | 4 = 5. The <= lets a trailing separator end in
    // one more empty token, which is skipped.
    while (start <= line.size()) {
      const size_t end = line.find_first_of(" ,", start);
      const std::string token = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!token.empty()) {
        std::string key = FindParentModule(token);
        if (key.empty()) key = token;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // These names must match exactly: "ocr-tess" is 8 and "ocr" is 4. Unknown words are
        // ignored without an error.
        if (key == "main") answer |= 1;
        else if (key == "edit") answer |= 2;
        else if (key == "ocr-tess") answer |= 8;
        else if (key == "ocr") answer |= 4;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return answer;
}

void OptionsImpl::SetModuleSize(const std::wstring& moduleName, int32_t size) { moduleSizes[moduleName] = size; }

int32_t OptionsImpl::GetModuleSize(const std::wstring& moduleName) {
  auto it = moduleSizes.find(moduleName);
  // -1 tells an unknown size from a size of 0.
  return it == moduleSizes.end() ? -1 : it->second;
}

int32_t OptionsImpl::GetModulesSize(uint32_t modules) {
  int32_t total = 0;
  for (const auto& [bit, module] : InstallableModules) {
    if (!(modules & static_cast<uint32_t>(bit))) continue;
    auto it = moduleSizes.find(module.name);
    // Unlike GetModuleSize, an unknown size adds nothing, so a sum of 0 can also mean that no size
    // is known. The sum must fit into 32 bits.
    if (it != moduleSizes.end()) total += it->second;
  }
  return total;
}

void OptionsImpl::SetModuleError(const std::wstring& moduleName, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(errorsLock);
  // One text is kept for each module, and a later one replaces it. An empty text still counts in
  // GetModuleErrorCount, although GetModuleError then looks the same as without an error.
  moduleErrors[moduleName] = text;
}

std::wstring OptionsImpl::GetModuleError(const std::wstring& moduleName) {
  std::lock_guard<std::mutex> lock(errorsLock);
  auto it = moduleErrors.find(moduleName);
  return it == moduleErrors.end() ? std::wstring() : it->second;
}

void OptionsImpl::RemoveModuleError(const std::wstring& moduleName) {
  std::lock_guard<std::mutex> lock(errorsLock);
  moduleErrors.erase(moduleName);
}

void OptionsImpl::ClearModuleErrors() {
  std::lock_guard<std::mutex> lock(errorsLock);
  moduleErrors.clear();
}

uint32_t OptionsImpl::GetModuleErrorCount() {
  std::lock_guard<std::mutex> lock(errorsLock);
  return static_cast<uint32_t>(moduleErrors.size());
}

// ---- Features and MSI properties ----

bool OptionsImpl::HasFeatureInPackage(const std::wstring& feature, const std::wstring& packagePath) {
  // Opens the package anew for each question; BuildMsiProperties keeps one open database for its
  // many features instead.
  MsiDatabase database;
  if (!database.Open(packagePath)) return false;
  return database.HasFeature(feature);
}

// Reading by [] adds an entry of 0 when the main module has none, so even this getter can change
// the map.
uint32_t OptionsImpl::GetMainModuleFeatures() { return moduleFeatures[MainName()]; }
void OptionsImpl::SetMainModuleFeatures(uint32_t features) { moduleFeatures[MainName()] = features; }
ModuleFeatureMap OptionsImpl::GetModuleFeatures() { return moduleFeatures; }
void OptionsImpl::SetModuleFeatures(const ModuleFeatureMap& features) {
  if (&features != &moduleFeatures) moduleFeatures = features;
}
ModulePropertyMap OptionsImpl::GetModuleMsiProperties() { return moduleMsiProperties; }
void OptionsImpl::SetModuleMsiProperties(const ModulePropertyMap& properties) {
  if (&properties != &moduleMsiProperties) moduleMsiProperties = properties;
}

void OptionsImpl::JoinAvailableFeaturesThread(const char* function) {
  try {
    // The thread runs the same two methods that call this one; comparing the ids keeps it from
    // waiting for itself. After the first join the thread is no longer joinable and the call costs
    // nothing.
    if (availableFeaturesThread && availableFeaturesThread->joinable() &&
        availableFeaturesThread->get_id() != boost::this_thread::get_id())
      availableFeaturesThread->join();
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, function) << e.what();
  }
}

uint32_t OptionsImpl::GetAvailableFeaturesOfMainModule() {
  // The join must come before the look at the cache. While the background thread is detecting, the
  // cache reads as computed with a mask of 0.
  JoinAvailableFeaturesThread("GetAvailableFeaturesOfMainModule");
  if (mainAvailableFeatures.computed) return mainAvailableFeatures.mask;
  mainAvailableFeatures = {true, 0};
  // 0x80 and 0x8000 are available without any test. An Internet Explorer version whose first
  // character is 6 or higher adds 0x20, which makes 0x80A0.
  uint32_t mask = 0x8080;
  try {
    std::wstring version;
    RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", L"Version", version);
    if (!version.empty() && version[0] >= L'6') mask = 0x80A0;
  } catch (...) {
  }
  try {
    const std::wstring key = L"SOFTWARE\\Mozilla\\Mozilla Firefox";
    std::wstring version;
    // Firefox in the default registry view gives 0x40. The 64-bit view is asked only when the
    // default one has no value, and gives 0x2000 instead. A version without digits throws and
    // leaves the mask as it is.
    if (RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, key, L"CurrentVersion")) {
      RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", version);
      if (MajorAtLeast(version, 3)) mask |= 0x40;
    } else if (RegistryWrapper::ValueExistEx(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", WinCommon::Registry::Key64)) {
      RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", version, WinCommon::Registry::Key64);
      if (MajorAtLeast(version, 3)) mask |= 0x2000;
    }
  } catch (...) {
  }
  mainAvailableFeatures = {true, mask};
  return mask;
}

uint32_t OptionsImpl::GetAvailableFeaturesOfCreateModule() {
  JoinAvailableFeaturesThread("GetAvailableFeaturesOfCreateModule");
  if (createAvailableFeatures.computed) return createAvailableFeatures.mask;
  createAvailableFeatures = {true, 0};
  // This is 0x800000, 0x1000000, 0x2000000 and 0x4000000 together, the group bits that need no
  // detection. The bits of single programs are added below.
  uint32_t mask = 0x7800000;
  const std::pair<WinCommon::OfficeApp, uint32_t> apps[] = {{WinCommon::Word, 0x1},      {WinCommon::Excel, 0x2},
                                                            {WinCommon::PowerPoint, 0x4}, {WinCommon::Publisher, 0x8},
                                                            {WinCommon::Outlook, 0x10}};
  const WinCommon::OfficeVersion versions[] = {WinCommon::Office2003, WinCommon::Office2007, WinCommon::Office2010,
                                               WinCommon::Office2016, WinCommon::Office2013};
  for (const auto& [app, bit] : apps) {
    for (int bitness : {0, 1}) {
      // A failing detection of one application leaves the others and the browsers to be asked.
      try {
        for (WinCommon::OfficeVersion version : versions) {
          if (!WinCommon::IsOfficeAppInstalled(app, version, bitness)) continue;
          // The first version found settles an application for this bitness. Bitness 1 is stored 8
          // bits higher: Word gives 0x1 or 0x100, Outlook 0x10 or 0x1000, and both bits can be set
          // at once.
          mask |= bitness ? (bit << 8) : bit;
          break;
        }
      } catch (const std::exception& e) {
        LOG_RECORD(Log::Level::Warning, kTag) << e.what();
      }
    }
  }
  const bool is64 = ProcUtil::Is64BitWindows();
  try {
    const std::wstring key = L"SOFTWARE\\Microsoft\\Internet Explorer";
    std::wstring version;
    bool read = false;
    if (RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, key, L"Version")) {
      read = RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, key, L"Version", version);
    } else if (is64 && RegistryWrapper::ValueExistEx(HKEY_LOCAL_MACHINE, key, L"Version", WinCommon::Registry::Key64)) {
      read = RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, key, L"Version", version, WinCommon::Registry::Key64);
    }
    if (read && !version.empty() && version[0] >= L'6') mask |= 0x20;
  } catch (...) {
  }
  try {
    const std::wstring key = L"SOFTWARE\\Mozilla\\Mozilla Firefox";
    std::wstring version;
    if (RegistryWrapper::ValueExist(HKEY_LOCAL_MACHINE, key, L"CurrentVersion")) {
      RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", version);
      if (MajorAtLeast(version, 3)) mask |= 0x40;
    } else if (is64 &&
               RegistryWrapper::ValueExistEx(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", WinCommon::Registry::Key64)) {
      RegistryWrapper::LoadStringEx(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", version, WinCommon::Registry::Key64);
      if (MajorAtLeast(version, 3)) mask |= 0x2000;
    }
  } catch (...) {
  }
  createAvailableFeatures = {true, mask};
  return mask;
}

PropertyMap OptionsImpl::BuildMsiProperties(const std::wstring& moduleName, const std::wstring& package) {
  // insert and emplace keep what is already there. A common property therefore wins over the
  // module's own, and the module's own wins over the values computed below, ADDLOCAL included.
  PropertyMap result = commonMsiProperties;
  auto own = moduleMsiProperties.find(moduleName);
  if (own != moduleMsiProperties.end()) result.insert(own->second.begin(), own->second.end());
  // The feature list is made for the main module only; other modules get just the two sets of
  // properties above.
  if (moduleName != MainName()) return result;

  const uint32_t f = moduleFeatures[MainName()];
  const bool is64 = ProcUtil::Is64BitWindows();
  std::wstring list;
  // The package is opened once for all of its features, at the first question, and closed
  // once the list is made.
  MsiDatabase database;
  // A package that could not be opened is not tried again. Each later question is then answered
  // no, and the list holds only the features that are added without asking.
  enum class Opened { NotYet, Yes, Failed } opened = Opened::NotYet;
  auto has = [&](const wchar_t* feature) {
    if (opened == Opened::NotYet) opened = database.Open(package) ? Opened::Yes : Opened::Failed;
    return opened == Opened::Yes && database.HasFeature(feature);
  };
  auto add = [&](const wchar_t* feature) {
    if (has(feature)) list += std::wstring(feature) + L",";
  };
  if (f & 0x20) add(is64 ? L"viewer_ie_feature_x86" : L"viewer_ie_feature");
  // The report thread asks for the same two feature masks, so it is allowed to finish first.
  if (reportOptionsThread && reportOptionsThread->joinable()) reportOptionsThread->join();
  const uint32_t m = GetAvailableFeaturesOfMainModule();
  const uint32_t c = GetAvailableFeaturesOfCreateModule();
  if (m & 0x40) {
    if (is64) {
      add(L"browsers_previewers_feature_x86");
      add(L"viewer_firefox_feature_x86");
    } else {
      add(L"viewer_firefox_feature");
    }
  }
  if (f & 0x80) {
    if (is64 && (c & 0x10)) add(L"viewer_preview_handler_feature_x86");
    add(L"viewer_preview_handler_feature");
  }
  if (f & 0x4000) add(L"context_menu_feature");
  if (f & 0x8000) add(L"viewer_thumbnail_handler_feature");
  if (f & 0x400000) add(L"convert_feature");
  if (f & 0x800000) add(L"create_feature");
  list += L"product_feature,";
  // An Office program must be both detected and selected. With f = 0x4000003 and c = 0x7800001, s
  // is 0x4000001: the group bit and Word remain, and Excel drops out.
  const uint32_t s = c & f;
  const std::pair<uint32_t, const wchar_t*> office[] = {
      {0x1, L"word_feature"}, {0x2, L"excel_feature"}, {0x4, L"powerpoint_feature"},
      {0x8, L"publisher_feature"}, {0x10, L"outlook_feature"}};
  if ((s & 0x4000000) && has(L"msoffice_feature")) {
    list += L"msoffice_feature,";
    for (const auto& [bit, feature] : office)
      if (s & bit) add(feature);
  }
  list += L"browsers_feature,";
  if (f & 0x20) add(L"ie_feature");
  if (is64) {
    if ((s & 0x4000000) && has(L"msoffice_feature")) {
      list += L"msoffice_feature,";
      for (const auto& [bit, feature] : office)
        if ((f & bit) && (c & (bit << 8))) add(feature);
    }
    list += L"feature_x86,";
    if ((s & 0x4000000) && has(L"msoffice_feature_x86")) {
      list += L"msoffice_feature_x86,";
      for (const auto& [bit, feature] : office)
        if (s & bit) add((std::wstring(feature) + L"_x86").c_str());
    }
    list += L"browsers_feature_x86,";
    if (f & 0x20) add(L"ie_feature_x86");
  }
  // 0x2040 joins the two Firefox bits. If only 0x2000 was detected, just the plain feature is
  // added; 0x40 adds both where the package has them.
  if (f & 0x2040) {
    if (c & 0x2040) add(L"firefox_feature");
    if (c & 0x40) add(L"firefox_feature_x86");
  }
  // The last name carries no comma. Features added later must go before this line, or they would
  // run into it.
  list += L"plugin_feature";
  if (opened == Opened::Yes) database.Close();
  result.emplace(L"ADDLOCAL", list);
  const ExtraMode_t mode = GetExtraMode();
  // WaitForProcessingMSIs may block until the scan ends. The default application is set only when
  // the main module is up to date, the run is not an update and flag 0x2 is chosen.
  if (WaitForProcessingMSIs() && mode != Update && mode != AutoUpdate && (GetAppFlags() & 0x2))
    result.emplace(L"SET_AS_DEFAULT_APPLICATION", L"1");
  if (settings.IsB2B()) result.emplace(L"ENABLE_BUSINESS", L"1");
  return result;
}

// Rebuilds the main module's feature mask from the installed products. If neither product is
// installed the present mask stays; otherwise it is replaced as a whole.
void OptionsImpl::ReadInstalledMainFeatures() {
  const ModuleInfo& main = InstallableModules.at(1);
  const MsiProduct b(main.upgradeCodeX86, true), a(main.upgradeCodeX64, true);
  if (b.GetProductCode().empty() && a.GetProductCode().empty()) return;
  auto installed = [&](const std::wstring& feature) { return b.HasFeature(feature) || a.HasFeature(feature); };
  // Most names ending in _x86 are asked of the x64 product alone, which carries 32-bit parts
  // beside its own.
  auto installedA = [&](const std::wstring& feature) { return a.HasFeature(feature); };
  uint32_t mask = 0;
  if (installed(L"create_feature")) {
    // 0x800000 and 0x2000000 together. With Office and Word also installed the mask grows to
    // 0x6800001. Office programs count only when the Office group itself is installed.
    mask = 0x2800000;
    if (installed(L"msoffice_feature") || installedA(L"msoffice_feature_x86")) {
      mask |= 0x4000000;
      const std::pair<uint32_t, const wchar_t*> office[] = {
          {0x1, L"word_feature"}, {0x2, L"excel_feature"}, {0x4, L"powerpoint_feature"},
          {0x8, L"publisher_feature"}, {0x10, L"outlook_feature"}};
      for (const auto& [bit, feature] : office)
        if (installed(feature) || installedA(std::wstring(feature) + L"_x86")) mask |= bit;
    }
    if (installed(L"browsers_feature") || installedA(L"browsers_feature_x86")) {
      mask |= 0x1000000;
      if (installed(L"firefox_feature")) mask |= 0x40;
      if (installed(L"ie_feature") || installedA(L"ie_feature_x86")) mask |= 0x20;
    }
  }
  if (installed(L"viewer_ie_feature") || installedA(L"viewer_ie_feature_x86")) mask |= 0x20;
  if (installed(L"viewer_firefox_feature") || installedA(L"viewer_firefox_feature_x86")) mask |= 0x40;
  if (installed(L"viewer_preview_handler_feature") || installed(L"viewer_preview_handler_feature_x86")) mask |= 0x80;
  if (installed(L"context_menu_feature")) mask |= 0x4000;
  if (installed(L"viewer_thumbnail_handler_feature")) mask |= 0x8000;
  if (installed(L"convert_feature")) mask |= 0x400000;
  moduleFeatures[MainName()] = mask;
}

void OptionsImpl::ApplyInstalledMainFeatures() {
  // Must come first: the property table is asked for the mask that this call has just stored.
  ReadInstalledMainFeatures();
  settings.GetFeaturePropertyTable(moduleMsiProperties[MainName()], moduleFeatures[MainName()]);
}

// Gives readable names for the selected modules and features. The set sorts them and drops
// duplicates, so the order of the tests below does not show in the result.
std::set<std::wstring> OptionsImpl::GetSelectedFeatureNames() {
  std::set<std::wstring> names;
  for (const std::wstring& name : ModuleDisplayNames(modulesToInstall)) names.insert(name);
  const uint32_t f = moduleFeatures[MainName()];
  uint32_t m = 0, c = 0;
  {
    // The lock is held while the masks are asked for, so a second caller waits and then uses the
    // kept values instead of detecting again.
    std::lock_guard<std::mutex> lock(featureNamesLock);
    if (!featureNamesAsked) {
      featureNamesMain = GetAvailableFeaturesOfMainModule();
      featureNamesCreate = GetAvailableFeaturesOfCreateModule();
      featureNamesAsked = true;
    }
    m = featureNamesMain;
    c = featureNamesCreate;
  }
  auto when = [&](bool condition, const wchar_t* name) {
    if (condition) names.insert(name);
  };
  when(f & 0x1, L"Previewer Word");
  when(f & 0x2, L"Previewer Excel");
  when(f & 0x4, L"Previewer PowerPoint");
  when(f & 0x8, L"Previewer Publisher");
  when(f & 0x20, L"Previewer Ie");
  when((f & 0x40) && (c & 0x2040), L"Previewer Firefox");
  when(f & 0x80, L"Previewer Shell");
  when(f & 0x4000, L"Shell Context Menu");
  when(f & 0x8000, L"Shell Thumbnail");
  when(f & 0x400000, L"Convert Module");
  if (f & 0x800000) {
    names.insert(L"Create Module");
    when(f & 0x1000000, L"Browsers Integration");
    when((f & 0x1000000) && (f & 0x20), L"Creator Ie");
    when((f & 0x1000000) && (f & 0x40) && (m & 0x2040), L"Creator Firefox");
    if (f & 0x4000000) {
      names.insert(L"Microsoft Word");
      // 0x101 covers Word in both bitnesses, so a program that was found only as 0x100 is also
      // named. The other masks follow the same pattern.
      when((f & 0x1) && (c & 0x101), L"Creator Word");
      when((f & 0x2) && (c & 0x202), L"Creator Excel");
      when((f & 0x4) && (c & 0x404), L"Creator PowerPoint");
      when((f & 0x8) && (c & 0x808), L"Creator Publisher");
      when((f & 0x10) && (c & 0x1010), L"Creator Outlook");
    }
  }
  return names;
}

// With the main module and the context menu selected the text begins "Main;Shell Context Menu;".
// Of the MSI properties only those with the value "1" are named, so paths and other values do not
// appear.
std::wstring OptionsImpl::GetSelectedOptionsText() {
  std::wstring text;
  for (const std::wstring& name : GetSelectedFeatureNames())
    if (!name.empty()) text += name + L";";
  for (const auto& [module, properties] : moduleMsiProperties)
    for (const auto& [name, value] : properties)
      if (value == L"1") text += name + L";";
  return text;
}

// ---- Background work ----

void OptionsImpl::ReportSelectedOptionsAsync() {
  // The flag is set before the mode is tested. A first call in a mode that is not reported
  // therefore uses up the single report of this object.
  if (reportStarted.exchange(true)) return;
  const ExtraMode_t mode = GetExtraMode();
  if (mode != None && mode != Install && mode != Modify) return;
  if (reportOptionsThread && reportOptionsThread->joinable()) return;
  // Copied on the caller's thread, so later changes to the properties do not meet the report
  // thread reading them.
  ModulePropertyMap copy = moduleMsiProperties;
  reportOptionsThread = std::make_unique<boost::thread>([this, copy] { ReportSelectedOptionsThread(copy); });
}

void OptionsImpl::ReportSelectedOptionsThread(ModulePropertyMap properties) {
  try {
    StatImpl& stat = StatImpl::Instance();
    if (StatImpl::IsRunning()) stat.ResetOptions();
    // The first argument differs by source: 1 for names of modules and features, 2 for MSI
    // properties and 0 for application flags.
    for (const std::wstring& name : GetSelectedFeatureNames()) stat.AddOptionItemInfo(1, winsim::ToUtf8(name), "");
    for (const auto& [module, map] : properties)
      for (const auto& [name, value] : map)
        if (name != L"INSTALLLEVEL" && name != L"ENABLE_FIREFOX_PREVIEW")
          stat.AddOptionItemInfo(2, winsim::ToUtf8(name), winsim::ToUtf8(value));
    stat.AddOptionItemInfo(2, "ENABLE_BUSINESS", settings.IsB2B() ? "1" : "0");
    const uint32_t flags = GetAppFlags();
    // Walks the ten bits from 0x2 to 0x400, the same ones that AppFlagDisplayName can name. A flag
    // that is off is reported as "0" rather than left out.
    for (uint32_t flag = 0x2; flag <= 0x400; flag <<= 1)
      stat.AddOptionItemInfo(0, AppFlagDisplayName(flag), (flags & flag) ? "1" : "0");
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, "operator ()") << e.what();
  } catch (...) {
  }
}

void OptionsImpl::SaveAppConfigAsync() {
  // Waits for an earlier save, so two saves started here do not run at the same time; the caller
  // blocks that long.
  if (saveAppConfigThread && saveAppConfigThread->joinable()) saveAppConfigThread->join();
  saveAppConfigThread.reset();
  saveAppConfigThread = std::make_unique<boost::thread>([this] {
    // A failed save must not end the process: it only loses this copy of the file.
    try {
      if (!IsMainModuleInstalled()) return;
      LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "Saving app-config.json async ...";
      settings.SaveAppConfig(false);
      // Asked after the save. The services are restarted only when the configuration id changed,
      // so an ordinary start leaves them running.
      if (settings.IsConfigIdChanged()) {
        LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "Restart services ...";
        settings.RestartServices();
      }
    } catch (const std::exception& e) {
      LOG_RECORD_F(Log::Level::Error, kTag, "operator ()") << "Saving app-config.json failed: " << e.what();
    } catch (...) {
      LOG_RECORD_F(Log::Level::Error, kTag, "operator ()") << "Saving app-config.json failed: unknown error!";
    }
  });
}

}  // namespace Options
}  // namespace VeldInstaller
