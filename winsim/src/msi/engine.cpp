// The installation engine: carries out a plan on the machine (files out of the package's cabinet
// through the Win32 file functions, Registry table values, major upgrades, the product's
// registration), with the UI's messages and progress on the calling thread, and a journal that
// undoes everything placed when the UI cancels or a step fails.
//
// Fault scripts for tests. A package (or the command line) may set these properties:
//   WINSIM_RESULT=<code>           the installation ends with this result once its files and values
//                                  are placed: 0 and 3010 are kept, 1602 and any other code roll
//                                  everything back first.
//   WINSIM_PROGRESS_DELAY_MS=<ms>  a pause before each progress report (at most 10000 ms), so that
//                                  a test can act while the installation runs.
//   WINSIM_REBOOT=1                the installation needs a restart: it ends with 3010.
//   WINSIM_MESSAGE=<kind>[:<text>] one message sent during InstallFiles: "error" (OK button: the
//                                  installation fails with 1603), "error-retry" (abort, retry,
//                                  ignore: IDABORT 1603, IDCANCEL 1602, IDRETRY and IDIGNORE go on),
//                                  "warning" (goes on), "outofdiskspace" (1603), "fatal" (1603),
//                                  "user" and "info" (go on).
// Every other property is data: none is run, and of the LaunchCondition table only the plain
// forms ("NAME", "NOT NAME") are evaluated.
#include "journal.h"
#include "msi_internal.h"
#include "package_worker.h"
#include "store.h"
#include "ui.h"

#include "internal/files.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/libloader.h"
#include "winsim/machine.h"
#include "winsim/msi_plan.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/timefn.h"

#include <libgcab.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <set>

namespace winsim::msi {

namespace {

// Windows Installer's own name for "an installation runs on this machine".
const wchar_t kExecuteMutex[] = L"Global\\_MSIExecute";
const size_t kChunk = 64 * 1024;
const UINT kMbOk = 0x0, kMbAbortRetryIgnore = 0x2, kMbRetryCancel = 0x5, kMbIconError = 0x10, kMbIconWarning = 0x30;

thread_local bool t_installing = false;
std::atomic<unsigned> g_counter{0};

// Ends the session with a result; the journal is rolled back unless the result is a success.
struct Stop {
  UINT result;
};

struct MachineLock {
  HANDLE h = nullptr;
  bool owned = false;
  MachineLock() {
    h = CreateMutexW(nullptr, FALSE, kExecuteMutex);
    if (!h) return;
    DWORD w = WaitForSingleObject(h, 0);
    owned = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  }
  ~MachineLock() {
    if (owned) ReleaseMutex(h);
    if (h) CloseHandle(h);
  }
};

std::wstring Prop(const PropertyMap& p, const wchar_t* name) {
  auto it = p.find(name);
  return it == p.end() ? std::wstring() : it->second;
}

std::wstring Parent(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

HKEY RootKey(int root) {
  switch (root) {
    case 0: return HKEY_CLASSES_ROOT;
    case 1: return HKEY_CURRENT_USER;
    case 3: return HKEY_USERS;
    default: return HKEY_LOCAL_MACHINE;
  }
}

// A Registry table value in the registry's form: "#123" DWORD, "#x0A0B" binary, "#%text" expandable,
// "##text" a text beginning with '#', "a[~]b" a list; anything else text.
void RegistryData(const std::wstring& value, DWORD* type, std::vector<BYTE>* data) {
  auto text = [&](const std::wstring& s, DWORD t) {
    *type = t;
    data->resize((s.size() + 1) * sizeof(wchar_t));
    std::copy(reinterpret_cast<const BYTE*>(s.c_str()), reinterpret_cast<const BYTE*>(s.c_str() + s.size() + 1),
              data->begin());
  };
  if (value.size() >= 2 && value[0] == L'#' && value[1] == L'#') return text(value.substr(1), REG_SZ);
  if (value.size() >= 2 && value[0] == L'#' && value[1] == L'%') return text(value.substr(2), REG_EXPAND_SZ);
  if (value.size() >= 2 && value[0] == L'#' && (value[1] == L'x' || value[1] == L'X')) {
    *type = REG_BINARY;
    data->clear();
    std::wstring hex = value.substr(2);
    if (hex.size() % 2) hex = L"0" + hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      data->push_back(static_cast<BYTE>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return;
  }
  if (!value.empty() && value[0] == L'#') {
    *type = REG_DWORD;
    DWORD v = static_cast<DWORD>(std::wcstol(value.c_str() + 1, nullptr, 10));
    data->assign(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + sizeof v);
    return;
  }
  if (value.find(L"[~]") != std::wstring::npos) {
    std::vector<wchar_t> chars;
    size_t start = 0;
    for (;;) {
      size_t sep = value.find(L"[~]", start);
      std::wstring item = value.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start);
      if (!item.empty()) {
        chars.insert(chars.end(), item.begin(), item.end());
        chars.push_back(0);
      }
      if (sep == std::wstring::npos) break;
      start = sep + 3;
    }
    chars.push_back(0);
    *type = REG_MULTI_SZ;
    data->assign(reinterpret_cast<BYTE*>(chars.data()), reinterpret_cast<BYTE*>(chars.data() + chars.size()));
    return;
  }
  text(value, REG_SZ);
}

// The files of a package's embedded cabinets, extracted into a folder of the machine's installer
// cache, from where each is moved to its place (a rename on the same volume, no second copy).
class Staging {
 public:
  ~Staging() { Clear(); }
  // The cabinet that failed is named in *cabinet. The worker, when there is one, extracts for
  // its package.
  UINT Extract(const std::wstring& package, const std::set<std::wstring>& keys, std::wstring* cabinet,
               PackageWorker* worker, const std::wstring& workerCabinet) {
    Clear();
    if (keys.empty()) return ERROR_SUCCESS;
    folder_ = L"C:\\Windows\\Installer\\~staging-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++g_counter);
    auto host = HostPath(folder_);
    if (!host) return ERROR_INSTALL_FAILURE;
    dir_ = *host;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return ERROR_INSTALL_FAILURE;
    UINT status;
    if (worker) {
      status = worker->Extract(dir_, keys, &staged_, cabinet, workerCabinet);
    } else {
      std::shared_ptr<Database> database;
      if (OpenPackage(package, &database) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
      std::lock_guard<std::recursive_mutex> lock(AreaLock());
      status = ExtractEmbeddedFiles(database->db.get(), dir_, keys, &staged_, cabinet);
    }
    if (status != ERROR_SUCCESS) return status;
    for (auto& key : keys) {
      auto it = staged_.find(key);
      std::error_code sizeError;
      if (it == staged_.end() || !std::filesystem::is_regular_file(dir_ + "/" + it->second, sizeError))
        return ERROR_INSTALL_PACKAGE_INVALID;  // a file the package lists but its cabinet lacks
    }
    return ERROR_SUCCESS;
  }
  // The Windows path of an extracted file, empty when it was not extracted.
  std::wstring File(const std::wstring& key) const {
    auto it = staged_.find(key);
    return it == staged_.end() ? std::wstring() : folder_ + L"\\" + FromUtf8(it->second.c_str());
  }

 private:
  void Clear() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
    folder_.clear();
    staged_.clear();
  }
  std::wstring folder_;
  std::string dir_;
  std::map<std::wstring, std::string> staged_;
};

// The conditions of the LaunchCondition table in their plain forms: "NAME", "NOT NAME", "Installed".
// Anything richer is taken as met, since no condition language is carried out here.
bool ConditionMet(const std::wstring& condition, const PropertyMap& props) {
  std::wstring c = condition;
  auto trim = [](std::wstring s) {
    size_t a = s.find_first_not_of(L" \t"), b = s.find_last_not_of(L" \t");
    return a == std::wstring::npos ? std::wstring() : s.substr(a, b - a + 1);
  };
  c = trim(c);
  bool negate = false;
  if (c.size() > 4 && EqualsNoCase(c.substr(0, 4), L"NOT ")) {
    negate = true;
    c = trim(c.substr(4));
  }
  if (c.empty() || !std::all_of(c.begin(), c.end(), [](wchar_t ch) { return std::iswalnum(ch) || ch == L'_' || ch == L'.'; }))
    return true;
  bool set = !Prop(props, c.c_str()).empty();
  return negate ? !set : set;
}

// A file or folder name as Windows takes it for one path component.
bool IsAcceptedName(const std::wstring& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == L'.' || name.back() == L' ') return false;  // Windows would drop them: another name
  for (wchar_t c : name)
    if (c < 32 || std::wcschr(L"<>:\"/\\|?*", c)) return false;
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  static const std::set<std::wstring>& kDevices = *new const std::set<std::wstring>{
      L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4", L"COM5", L"COM6", L"COM7",
      L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4", L"LPT5", L"LPT6", L"LPT7", L"LPT8", L"LPT9"};
  return !kDevices.count(stem);
}

// ProductVersion as FindRelatedProducts compares it: the first three fields only.
int CompareProductVersions(const std::wstring& a, const std::wstring& b) {
  std::vector<unsigned> x, y;
  ParseVersion(a, &x);
  ParseVersion(b, &y);
  x.resize(4);
  y.resize(4);
  for (size_t i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool Elevated() { return MachineFact("/user/elevated", true).get<bool>(); }

bool WindowsVersionAtLeast(unsigned major, unsigned minor) {
  auto ma = MachineFact("/os/major", 10), mi = MachineFact("/os/minor", 0);
  unsigned a = ma.is_number() ? ma.get<unsigned>() : 10, b = mi.is_number() ? mi.get<unsigned>() : 0;
  return a > major || (a == major && b >= minor);
}

enum class Mode { Install, Maintenance, Remove };

// The session's own open of its package, as Windows Installer keeps it for the session: for
// reading, sharing only reading, so that nobody changes, replaces or deletes it meanwhile.
class PackageHold {
 public:
  ~PackageHold() { Release(); }
  // ERROR_SUCCESS, or why the package cannot be held (another program keeps it from readers).
  DWORD Take(const std::wstring& path) {
    Release();
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    return handle_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  void Release() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class Session {
 public:
  Session(Messenger& ui) : ui_(ui) {}
  ~Session() {
    std::error_code ec;
    worker_.reset();
    if (!copyFolder_.empty()) std::filesystem::remove_all(copyFolder_, ec);
  }

  UINT Run(const std::wstring& packagePath, const PropertyMap& commandLine);

 private:
  int Send(UINT type, const std::wstring& text) { return ui_.Send(type, text); }
  // A message whose IDCANCEL and IDABORT end the installation.
  void Ask(UINT type, const std::wstring& text) {
    int answer = Send(type, text);
    if (committed_) return;
    if (answer == IDCANCEL) throw Stop{ERROR_INSTALL_USEREXIT};
    if (answer == IDABORT) throw Stop{ERROR_INSTALL_FAILURE};
  }
  void Action(const std::wstring& name, const std::wstring& description = L"") {
    if (!currentAction_.empty()) EndAction();
    currentAction_ = name;
    ui_.Verbose(L"Doing action: " + name);
    Ask(INSTALLMESSAGE_ACTIONSTART, L"Action " + TimeOfDay() + L": " + name + L"." +
                                        (description.empty() ? L"" : L" " + description));
  }
  void EndAction() {
    Send(INSTALLMESSAGE_INFO, L"Action ended " + TimeOfDay() + L": " + currentAction_ + L". Return value 1.");
    currentAction_.clear();
  }
  void Ticks(uint64_t ticks) {
    if (ticks == 0) return;
    if (delayMs_) Sleep(delayMs_);
    if (!ui_.Wants(INSTALLMESSAGE_PROGRESS)) return;  // nobody to tell: no text to make
    Ask(INSTALLMESSAGE_PROGRESS, L"1: 2 2: " + std::to_wstring(ticks) + L" 3: 0 ");
  }
  void Fail(const std::wstring& text, UINT result = ERROR_INSTALL_FAILURE) {
    ui_.Verbose(L"Note: " + text);
    int answer = Send(INSTALLMESSAGE_ERROR | kMbOk | kMbIconError, text);
    throw Stop{answer == IDCANCEL ? static_cast<UINT>(ERROR_INSTALL_USEREXIT) : result};
  }

  void CreateFolders(const std::wstring& folder, ProductRecord* record);
  void PlaceFile(const std::wstring& staged, const std::wstring& target, uint64_t size);
  void RemoveFile(const std::wstring& path);
  void RemoveFolders(const std::vector<std::wstring>& folders);
  void WriteValue(const PlannedRegistryValue& v, bool is64, ProductRecord* record);
  void RemoveValue(const InstalledValue& v);
  void RemoveProduct(const ProductRecord& product);
  void ScriptedMessage(const std::wstring& script);
  void PauseIfScripted();
  void ExtractFiles(Staging* staging, const std::wstring& package, const std::vector<const PlannedFile*>& files);
  std::wstring CabinetSource(const Package& package, const std::optional<ProductRecord>& existing);

  Messenger& ui_;
  Journal journal_;
  bool committed_ = false;
  bool reboot_ = false;
  bool classesChanged_ = false;
  bool restartInitiated_ = false;
  DWORD delayMs_ = 0;
  std::wstring currentAction_;
  std::shared_ptr<Database> packageOpen_;
  PackageHold packageHold_;
  std::unique_ptr<PackageWorker> worker_;  // reads the package, when this process may have one
  std::string copyFolder_;                 // where the worker writes the package's copy for the cache
  std::wstring packagePath_;
  std::vector<PackageMedia> media_;
};

void Session::CreateFolders(const std::wstring& folder, ProductRecord* record) {
  if (folder.size() <= 3 || Exists(folder)) return;
  CreateFolders(Parent(folder), record);
  journal_.Add(Journal::CreatedFolder, folder);
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    Fail(L"Error 1303. The installer has insufficient privileges to access this directory: " + folder + L".");
  if (record) record->folders.push_back(folder);
}

void Session::PlaceFile(const std::wstring& staged, const std::wstring& target, uint64_t size) {
  if (staged.empty() || !Exists(staged))
    Fail(L"Error 1334. The file " + target + L" cannot be installed because it cannot be found in its cabinet.");
  std::wstring writeTo = target;
  bool inUse = false;
  if (Exists(target)) {
    std::wstring backup = journal_.NewBackup();
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    journal_.Add(Journal::ReplacedFile, target, backup);
    if (!MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_ACCESS_DENIED)
        Fail(L"Error 1310. Error writing to file: " + target + L". Verify that you have access to that directory.");
      // In use: the new copy waits beside it and takes its place at the next start.
      inUse = true;
      writeTo = target + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++g_counter);
      Send(INSTALLMESSAGE_FILESINUSE, L"The following file is in use and will be replaced at the next restart: " + target);
      ui_.Verbose(L"File in use: " + target + L"; the new version waits in " + writeTo);
    }
  }
  if (inUse) {
    Journal::Step pending(Journal::PendingRename, writeTo);
    pending.hadValue = true;
    journal_.Add(std::move(pending));
  } else {
    journal_.Add(Journal::CreatedFile, target);
  }
  // The extracted file moves into place (copied when the target is on another volume); nobody
  // else knows of it to hold it.
  if (!detail::MoveOwnFile(staged.c_str(), writeTo.c_str()))
    Fail(L"Error 1310. Error writing to file: " + target + L". Verify that you have access to that directory.");
  SetFileAttributesW(writeTo.c_str(), FILE_ATTRIBUTE_NORMAL);
  for (uint64_t done = 0; done < size; done += kChunk) Ticks(std::min<uint64_t>(kChunk, size - done));
  if (inUse) {
    if (!MoveFileExW(writeTo.c_str(), target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
      Fail(L"Error 1306. Another application has exclusive access to the file " + target + L".");
    reboot_ = true;
  }
}

void Session::RemoveFile(const std::wstring& path) {
  if (!Exists(path)) return;
  std::wstring backup = journal_.NewBackup();
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  journal_.Add(Journal::RemovedFile, path, backup);
  if (MoveFileExW(path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  journal_.Add(Journal::PendingRename, path);
  if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    ui_.Verbose(L"File in use: " + path + L" is removed at the next restart");
    reboot_ = true;
    return;
  }
  Fail(L"Error 1907. Could not remove the file " + path + L".");
}

void Session::RemoveFolders(const std::vector<std::wstring>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!Exists(*it)) continue;
    journal_.Add(Journal::RemovedFolder, *it);  // made again on rollback, a no-op where it stayed
    RemoveDirectoryW(it->c_str());
  }
}

void Session::WriteValue(const PlannedRegistryValue& v, bool is64, ProductRecord* record) {
  const HKEY root = RootKey(v.root);
  const REGSAM view = is64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  // Keys that did not exist before go again on rollback, the deepest first.
  std::wstring prefix;
  size_t start = 0;
  for (;;) {
    size_t slash = v.path.find(L'\\', start);
    prefix = v.path.substr(0, slash);
    HKEY probe = nullptr;
    if (RegOpenKeyExW(root, prefix.c_str(), 0, KEY_READ | view, &probe) == ERROR_SUCCESS) {
      RegCloseKey(probe);
    } else {
      Journal::Step s{Journal::CreatedKey, prefix};
      s.root = root;
      s.view = view;
      journal_.Add(std::move(s));
    }
    if (slash == std::wstring::npos) break;
    start = slash + 1;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, v.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    Fail(L"Error 1402. Could not open key: " + v.path + L".");
  // "+", "-" and "*" only make the key (removal rules are not kept apart here).
  const bool keyOnly = (v.name == L"+" || v.name == L"-" || v.name == L"*") && v.value.empty();
  if (!keyOnly) {
    Journal::Step s{Journal::RegValue, v.path};
    s.root = root;
    s.view = view;
    s.name = v.name;
    const wchar_t* name = v.name.empty() ? nullptr : v.name.c_str();
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
      s.data.resize(size);
      s.hadValue = RegQueryValueExW(key, name, nullptr, &s.type, s.data.data(), &size) == ERROR_SUCCESS;
    }
    journal_.Add(std::move(s));
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    RegistryData(v.value, &type, &data);
    LONG rc = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) Fail(L"Error 1406. Could not write value " + v.name + L" to key " + v.path + L".");
    if (root == HKEY_CLASSES_ROOT) classesChanged_ = true;
    if (record) record->registry.push_back({v.root, is64, v.component, v.path, v.name});
  } else {
    RegCloseKey(key);
  }
  Ticks(1024);
}

void Session::RemoveValue(const InstalledValue& v) {
  const HKEY root = RootKey(v.root);
  const REGSAM view = v.is64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, v.path.c_str(), 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) return;
  Journal::Step s{Journal::RegValue, v.path};
  s.root = root;
  s.view = view;
  s.name = v.name;
  const wchar_t* name = v.name.empty() ? nullptr : v.name.c_str();
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
    s.data.resize(size);
    s.hadValue = RegQueryValueExW(key, name, nullptr, &s.type, s.data.data(), &size) == ERROR_SUCCESS;
  }
  if (s.hadValue) {
    journal_.Add(std::move(s));
    RegDeleteValueW(key, name);
    if (root == HKEY_CLASSES_ROOT) classesChanged_ = true;
  }
  DWORD subKeys = 0, values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  // A key the product leaves empty goes with it; the value's undo step makes it again.
  if (subKeys == 0 && values == 0) RegDeleteKeyExW(root, v.path.c_str(), view, 0);
  Ticks(1024);
}

// Removes an installed product: its files (those of components no other product keeps), values,
// folders, cached package and registration.
void Session::RemoveProduct(const ProductRecord& product) {
  std::set<std::wstring> shared;
  for (auto& [component, id] : product.componentIds)
    if (ComponentUsedByOthers(id, product.productCode)) shared.insert(component);
  for (auto& f : product.files) {
    if (shared.count(f.component)) continue;
    Send(INSTALLMESSAGE_ACTIONDATA, L"File: " + f.path);
    RemoveFile(f.path);
    Ticks(4096);
  }
  for (auto& v : product.registry)
    if (!shared.count(v.component)) RemoveValue(v);
  RemoveFolders(product.folders);
  // The cached package of a removal goes at its end, no longer held for the session.
  if (EqualsNoCase(product.localPackage, packagePath_)) packageHold_.Release();
  if (!product.localPackage.empty()) RemoveFile(product.localPackage);
  Journal::Step s{Journal::Registration, product.productCode};
  s.product = product;
  journal_.Add(std::move(s));
  DeleteProduct(product.productCode);
}

// The package whose cabinets hold the files: the package itself, unless it is a cached copy whose
// cabinets were stripped. Then the source list is searched for the same package (its package
// code); without one the run ends with 1612 and nothing changed, as a silent run on Windows does.
std::wstring Session::CabinetSource(const Package& package, const std::optional<ProductRecord>& existing) {
  if (worker_ ? worker_->HasEmbeddedCabinets() : HasEmbeddedCabinets(package.path)) return package.path;
  if (existing) {
    std::vector<std::wstring> candidates;
    for (auto& folder : existing->sources) candidates.push_back(folder + existing->packageName);
    if (existing->sources.empty()) candidates.push_back(existing->installSource + existing->packageName);
    for (const std::wstring& path : candidates) {
      if (EqualsNoCase(path, package.path) || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      Package source;
      if (ReadPackage(path, &source) != ERROR_SUCCESS || !EqualsNoCase(source.packageCode, package.packageCode))
        continue;
      if (HasEmbeddedCabinets(path)) return path;
    }
  }
  const std::wstring name = existing ? existing->packageName : package.path.substr(package.path.find_last_of(L'\\') + 1);
  ui_.Verbose(L"Note: no source of the package " + name + L" holds its cabinets");
  Send(INSTALLMESSAGE_ERROR | kMbOk | kMbIconError,
       L"Error 1706. An installation package for the product " + Prop(package.properties, L"ProductName") +
           L" cannot be found. Try the installation again using a valid copy of the installation package '" + name +
           L"'.");
  throw Stop{ERROR_INSTALL_SOURCE_ABSENT};
}

// The files to place out of the package's cabinets, while files are copied, as Windows reads them
// then. A damaged cabinet is error 1335 (retry or cancel): the installation rolls back.
void Session::ExtractFiles(Staging* staging, const std::wstring& package, const std::vector<const PlannedFile*>& files) {
  std::set<std::wstring> keys;
  for (auto* f : files) keys.insert(f->key);
  // The worker reads the session's own package, not another source of its files.
  PackageWorker* worker = worker_ && EqualsNoCase(package, packagePath_) ? worker_.get() : nullptr;
  std::wstring firstCabinet;
  for (auto& m : media_)
    if (m.cabinet.size() > 1 && m.cabinet[0] == L'#' && firstCabinet.empty()) firstCabinet = m.cabinet.substr(1);
  for (int attempt = 0;; ++attempt) {
    std::wstring cabinet;
    if (staging->Extract(package, keys, &cabinet, worker, firstCabinet) == ERROR_SUCCESS) return;
    ui_.Verbose(L"Note: the cabinet " + cabinet + L" of the package is damaged or lacks files");
    const int answer = Send(INSTALLMESSAGE_ERROR | kMbRetryCancel | kMbIconError,
                            L"Error 1335. The cabinet file '" + cabinet +
                                L"' required for this installation is corrupt and cannot be used. This could indicate a "
                                L"network error, an error reading from the CD-ROM, or a problem with this package.");
    if (answer == IDCANCEL) throw Stop{ERROR_INSTALL_USEREXIT};
    // A handler that answers Retry for ever gets a few attempts, then the installation fails.
    if (answer != IDRETRY || attempt >= 2) throw Stop{ERROR_INSTALL_FAILURE};
  }
}

// The machine's fault "/faults/msi_pause" (a Windows path) holds a session once its first file is
// in place: the marker file receives the process id, and the session waits up to a minute, so
// that a test can kill the process in the middle of an installation.
void Session::PauseIfScripted() {
  const auto marker = MachineFact("/faults/msi_pause", nullptr);
  if (!marker.is_string()) return;
  const std::wstring path = FromUtf8(marker.get<std::string>().c_str());
  ui_.Verbose(L"Paused by the machine's fault script: " + path);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    const std::string pid = std::to_string(GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
  }
  Sleep(60000);
}

void Session::ScriptedMessage(const std::wstring& script) {
  size_t colon = script.find(L':');
  std::wstring kind = script.substr(0, colon);
  std::wstring text = colon == std::wstring::npos ? L"" : script.substr(colon + 1);
  if (text.empty()) text = L"Error 25000. A failure scripted by the package (" + kind + L").";
  if (kind == L"error") {
    Fail(text);
  } else if (kind == L"error-retry") {
    int answer = Send(INSTALLMESSAGE_ERROR | kMbAbortRetryIgnore | kMbIconError, text);
    if (answer == IDCANCEL) throw Stop{ERROR_INSTALL_USEREXIT};
    if (answer == IDABORT || answer == 0) throw Stop{ERROR_INSTALL_FAILURE};
  } else if (kind == L"warning") {
    Ask(INSTALLMESSAGE_WARNING | kMbOk | kMbIconWarning, text);
  } else if (kind == L"outofdiskspace") {
    Send(INSTALLMESSAGE_OUTOFDISKSPACE, text);
    throw Stop{ERROR_INSTALL_FAILURE};
  } else if (kind == L"fatal") {
    Send(INSTALLMESSAGE_FATALEXIT, text);
    throw Stop{ERROR_INSTALL_FAILURE};
  } else if (kind == L"user") {
    Ask(INSTALLMESSAGE_USER, text);
  } else if (kind == L"info") {
    Ask(INSTALLMESSAGE_INFO, text);
  }
}

std::wstring Today() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t b[16];
  std::swprintf(b, 16, L"%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
  return b;
}

std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

UINT Session::Run(const std::wstring& packagePath, const PropertyMap& commandLine) {
  // A worker reads the package for the session, from the reading that its first open waits for
  // to the package's copy for the cache. The copy is written in a staging folder of its own
  // (libmsi keeps its temporary file beside it), which goes with the session or, after a dead
  // one, with the next session.
  packagePath_ = packagePath;
  {
    const DWORD held = packageHold_.Take(packagePath);
    if (held == ERROR_SHARING_VIOLATION || held == ERROR_LOCK_VIOLATION || held == ERROR_ACCESS_DENIED) {
      ui_.Verbose(L"Note: the package " + packagePath + L" cannot be opened (" + std::to_wstring(held) + L")");
      return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
  }
  {
    static std::atomic<unsigned> copies{0};
    auto packageHost = HostPath(packagePath);
    auto folder = HostPath(L"C:\\Windows\\Installer\\~staging-" + std::to_wstring(GetCurrentProcessId()) + L"-copy" +
                           std::to_wstring(++copies));
    std::error_code ec;
    if (packageHost && folder && std::filesystem::create_directory(*folder, ec)) {
      copyFolder_ = *folder;
      worker_ = PackageWorker::Start(*packageHost, copyFolder_ + "/package.msi");
    }
  }
  Package package;
  UINT status;
  if (worker_) {
    status = worker_->ReadTables(&package);
    package.path = FullWindowsPath(packagePath).value_or(packagePath);
  } else {
    // The package stays open from its tables to its cabinets; ReadPackage reports a failure.
    OpenPackage(packagePath, &packageOpen_);
    status = ReadPackage(packagePath, &package);
  }
  media_ = package.media;
  if (status != ERROR_SUCCESS) {
    ui_.Verbose(L"Note: the package " + packagePath + L" cannot be opened (" + std::to_wstring(status) + L")");
    return status;
  }
  const std::wstring productCode = Prop(package.properties, L"ProductCode");
  if (!IsGuid(productCode)) return ERROR_INSTALL_PACKAGE_INVALID;
  // Names of files and folders are single path components that Windows accepts: a package never
  // writes beside its folders through ".." or a full path, and a name Windows refuses (only dots
  // and blanks, a trailing dot or blank, a reserved character or device name) stops the
  // installation before anything changes. A folder's "." is its parent itself.
  for (auto& d : package.directories) {
    const std::wstring name = LongName(d.defaultDir);
    if (name != L"." && !IsAcceptedName(name)) return ERROR_INSTALL_PACKAGE_INVALID;
  }
  for (auto& f : package.files)
    if (!IsAcceptedName(LongName(f.fileName))) return ERROR_INSTALL_PACKAGE_INVALID;
  std::optional<ProductRecord> existing = LoadProduct(productCode);
  const bool removeAll = Prop(commandLine, L"REMOVE") == L"ALL";
  // Removal and repair act on an installed product only.
  if ((removeAll || !Prop(commandLine, L"REINSTALL").empty()) && !existing) return ERROR_UNKNOWN_PRODUCT;
  const Mode mode = removeAll ? Mode::Remove : existing ? Mode::Maintenance : Mode::Install;
  // Another package of an installed product (another package code) is only a minor upgrade when
  // it asks to be cached again ("v"); otherwise Windows turns it away.
  {
    const std::wstring line = Prop(commandLine, L"REINSTALLMODE");
    const bool recache = !Prop(commandLine, L"REINSTALL").empty() && line.find_first_of(L"vV") != std::wstring::npos;
    if (existing && !existing->packageCode.empty() && !package.packageCode.empty() &&
        !EqualsNoCase(existing->packageCode, package.packageCode) && !recache) {
      const std::wstring text =
          L"Another version of this product is already installed. Installation of this version cannot continue. "
          L"To configure or remove the existing version of this product, use Add/Remove Programs on the Control Panel.";
      ui_.Verbose(L"Note: the product " + productCode + L" is installed from the package " + existing->packageCode +
                  L", not " + package.packageCode);
      Send(INSTALLMESSAGE_ERROR | kMbOk | kMbIconError, text);
      return ERROR_PRODUCT_VERSION;
    }
  }

  // The installation context: per-machine for ALLUSERS=1 (and ALLUSERS=2 when the user may),
  // per-user otherwise; an installed product keeps its own.
  PropertyMap planProperties = commandLine;
  auto packageOrLine = [&](const wchar_t* name) {
    return commandLine.count(name) ? Prop(commandLine, name) : Prop(package.properties, name);
  };
  const std::wstring allUsers = packageOrLine(L"ALLUSERS");
  const bool perMachine = existing ? existing->perMachine
                                   : allUsers == L"1" || (allUsers == L"2" && Elevated() &&
                                                          (packageOrLine(L"MSIINSTALLPERUSER") != L"1" ||
                                                           !WindowsVersionAtLeast(6, 1)));
  planProperties[L"ALLUSERS"] = perMachine ? L"1" : L"";
  // A dual-purpose package installed for the user (ALLUSERS=2, MSIINSTALLPERUSER=1, Windows 7 and
  // later) puts its program folders in the user's own Programs folder.
  if (!existing && !perMachine && allUsers == L"2" && packageOrLine(L"MSIINSTALLPERUSER") == L"1" &&
      WindowsVersionAtLeast(6, 1)) {
    const std::wstring programs = UserProfileDirectory() + L"\\AppData\\Local\\Programs\\";
    for (const wchar_t* id : {L"ProgramFilesFolder", L"ProgramFiles64Folder"})
      if (!planProperties.count(id)) planProperties[id] = programs;
    for (const wchar_t* id : {L"CommonFilesFolder", L"CommonFiles64Folder"})
      if (!planProperties.count(id)) planProperties[id] = programs + L"Common\\";
  }

  // FindRelatedProducts: products of the Upgrade table's codes in this context, by the first three
  // fields of their versions. Decided before the plan, since a major upgrade that migrates feature
  // states plans the new features from the old product's.
  struct Related {
    std::wstring code, actionProperty;
    bool remove = false, migrate = false;
  };
  std::vector<Related> related;
  if (mode == Mode::Install) {
    for (auto& u : package.upgrades) {
      for (auto& code : RelatedProductCodes(u.upgradeCode)) {
        if (EqualsNoCase(code, productCode)) continue;
        auto other = LoadProduct(code);
        if (!other || other->perMachine != perMachine) continue;
        bool in = true;
        if (!u.versionMin.empty()) {
          int c = CompareProductVersions(other->version, u.versionMin);
          in &= (u.attributes & 0x100) ? c >= 0 : c > 0;
        }
        if (!u.versionMax.empty()) {
          int c = CompareProductVersions(other->version, u.versionMax);
          in &= (u.attributes & 0x200) ? c <= 0 : c < 0;
        }
        if (!in) continue;
        ui_.Verbose(L"FindRelatedProducts: found " + code + L" " + other->version + L" for " + u.actionProperty);
        related.push_back({code, u.actionProperty, !(u.attributes & 2), (u.attributes & 1) != 0});
      }
    }
  }
  std::vector<std::wstring> relatedToRemove;
  for (auto& r : related)
    if (r.remove && std::find(relatedToRemove.begin(), relatedToRemove.end(), r.code) == relatedToRemove.end())
      relatedToRemove.push_back(r.code);

  std::set<std::wstring> installedFeatures;
  if (existing) {
    for (auto& [id, path] : existing->directories)
      if (!planProperties.count(id)) planProperties[id] = path;
    for (auto& [feature, state] : existing->features)
      if (state == INSTALLSTATE_LOCAL) installedFeatures.insert(feature);
  }
  // MigrateFeatureStates: with no feature chosen on the command line, a feature that the product
  // being upgraded has takes its state there; the package's other features keep their defaults.
  bool chosen = false;
  for (const wchar_t* name : {L"ADDLOCAL", L"REMOVE", L"REINSTALL", L"ADDSOURCE", L"ADDDEFAULT", L"ADVERTISE"})
    chosen |= !Prop(commandLine, name).empty();
  std::map<std::wstring, INSTALLSTATE> migrated;
  if (!chosen)
    for (auto& r : related) {
      if (!r.remove || !r.migrate) continue;
      auto other = LoadProduct(r.code);
      if (!other) continue;
      for (auto& f : package.features) {
        auto old = other->features.find(f.name);
        if (old == other->features.end() || migrated.count(f.name)) continue;
        migrated[f.name] = old->second == INSTALLSTATE_LOCAL ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
      }
    }
  if (mode == Mode::Remove) planProperties.erase(L"REMOVE");
  InstallPlan plan;
  status = PlanInstall(package, planProperties, installedFeatures, &plan);
  if (status == ERROR_SUCCESS && !migrated.empty()) {
    // The default plan with the migrated states over it, planned again as an explicit selection.
    std::wstring adds, removes;
    for (auto& f : package.features) {
      auto m = migrated.find(f.name);
      const INSTALLSTATE state = m != migrated.end() ? m->second : plan.features[f.name];
      ui_.Verbose(L"MigrateFeatureStates: feature '" + f.name + L"' is " +
                  (state == INSTALLSTATE_LOCAL ? L"Local" : L"Absent"));
      std::wstring& list = state == INSTALLSTATE_LOCAL ? adds : removes;
      list += (list.empty() ? L"" : L",") + f.name;
    }
    PropertyMap migratedProperties = planProperties;
    if (!adds.empty()) migratedProperties[L"ADDLOCAL"] = adds;
    if (!removes.empty()) migratedProperties[L"REMOVE"] = removes;
    status = PlanInstall(package, migratedProperties, installedFeatures, &plan);
    for (const wchar_t* name : {L"ADDLOCAL", L"REMOVE"})
      if (!planProperties.count(name)) plan.properties.erase(name);
  }
  if (status != ERROR_SUCCESS) {
    ui_.Verbose(L"Note: " + plan.error);
    return status;
  }
  for (auto& r : related)
    if (!r.actionProperty.empty()) {
      std::wstring& list = plan.properties[r.actionProperty];
      if (list.find(r.code) == std::wstring::npos) list += (list.empty() ? L"" : L";") + r.code;
    }
  if (existing) plan.properties[L"Installed"] = existing->installDate.empty() ? L"1" : existing->installDate;
  const PropertyMap& props = plan.properties;
  const std::wstring productName = Prop(props, L"ProductName");
  std::wstring delay = Prop(props, L"WINSIM_PROGRESS_DELAY_MS");
  // The machine may slow every session down, for packages that script nothing themselves.
  if (delay.empty()) {
    const auto machineDelay = MachineFact("/faults/msi_progress_delay_ms", nullptr);
    if (machineDelay.is_number_integer() && machineDelay.get<long>() > 0)
      delay = std::to_wstring(machineDelay.get<long>());
  }
  delayMs_ = static_cast<DWORD>(std::min<unsigned long>(std::wcstoul(delay.c_str(), nullptr, 10), 10000));

  for (auto& [name, value] : commandLine) ui_.Verbose(L"Command line property: " + name + L" = " + value);

  // What this session changes, decided before anything is changed.
  std::set<std::wstring> before;  // components installed now
  if (existing)
    for (auto& f : existing->files) before.insert(f.component);
  std::set<std::wstring> reinstallComponents;
  for (auto& [feature, component] : package.featureComponents)
    if (plan.reinstall.count(feature)) reinstallComponents.insert(component);
  const std::wstring reinstallMode = Prop(props, L"REINSTALLMODE").empty() ? L"omus" : Prop(props, L"REINSTALLMODE");
  auto modeHas = [&](wchar_t c) { return reinstallMode.find(c) != std::wstring::npos ||
                                         reinstallMode.find(static_cast<wchar_t>(std::towupper(c))) != std::wstring::npos; };
  const bool maintenanceNoChange = mode == Mode::Maintenance && Prop(commandLine, L"ADDLOCAL").empty() &&
                                   Prop(commandLine, L"REMOVE").empty() && Prop(commandLine, L"REINSTALL").empty();
  std::vector<const PlannedFile*> toPlace;
  std::set<std::wstring> removedComponents;
  // Without files to copy, the package is not read again: it is closed before anything changes
  // (a removal deletes it from the cache).
  if (mode == Mode::Remove || maintenanceNoChange) {
    packageOpen_.reset();
    worker_.reset();
  }
  if (mode != Mode::Remove && !maintenanceNoChange) {
    for (auto& f : plan.files) {
      bool place = !before.count(f.component);
      if (!place && reinstallComponents.count(f.component)) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        bool present = GetFileAttributesExW(f.target.c_str(), GetFileExInfoStandard, &data);
        uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        place = modeHas(L'a') || !present || (!modeHas(L'p') && size != f.size);
      }
      if (place) toPlace.push_back(&f);
    }
    for (auto& c : before)
      if (!plan.components.count(c)) removedComponents.insert(c);
  }

  uint64_t total = 8192;  // registration and the end of the installation
  for (auto* f : toPlace) total += f->size;
  if (mode == Mode::Remove) total += 4096 * existing->files.size() + 1024 * existing->registry.size();
  for (auto& c : removedComponents) (void)c, total += 4096;
  for (auto& code : relatedToRemove)
    if (auto other = LoadProduct(code)) total += 4096 * other->files.size() + 1024 * other->registry.size();
  if (mode != Mode::Remove && !maintenanceNoChange) total += 1024 * plan.registry.size();

  try {
    Send(INSTALLMESSAGE_INITIALIZE, L"");
    Ask(INSTALLMESSAGE_COMMONDATA, L"1: 0 2: " + (Prop(props, L"ProductLanguage").empty() ? L"1033" : Prop(props, L"ProductLanguage")) + L" 3: 1252 ");
    Ask(INSTALLMESSAGE_COMMONDATA, L"1: 1 2: " + productName + L" ");
    Ask(INSTALLMESSAGE_COMMONDATA, L"1: 2 2: 1 ");
    Ask(INSTALLMESSAGE_ACTIONSTART, L"Action " + TimeOfDay() + L": INSTALL.");
    Action(L"FindRelatedProducts", L"Searching for related applications");
    for (auto& code : relatedToRemove)
      Send(INSTALLMESSAGE_INFO, L"FindRelatedProducts: Found application: " + code);
    if (mode != Mode::Remove) {
      Action(L"LaunchConditions", L"Evaluating launch conditions");
      for (auto& [condition, text] : package.launchConditions)
        if (!ConditionMet(condition, plan.properties)) Fail(text);
    }
    // A per-machine installation needs an elevated user; without a UI to ask for elevation it
    // fails, as Windows Installer does in quiet mode.
    if (mode == Mode::Install && perMachine && !Elevated())
      Fail(L"Error 1925. You do not have sufficient privileges to complete this installation for all users of the "
           L"machine. Log on as administrator and then retry this installation.");
    Action(L"CostInitialize", L"Computing space requirements");
    Action(L"FileCost", L"Computing space requirements");
    Action(L"CostFinalize", L"Computing space requirements");
    // Space on every drive that receives files.
    std::map<wchar_t, uint64_t> need;
    for (auto* f : toPlace) need[static_cast<wchar_t>(std::towupper(f->target[0]))] += f->size;
    for (auto& [drive, bytes] : need) {
      ULARGE_INTEGER freeBytes{}, totalBytes{}, totalFree{};
      std::wstring rootPath = std::wstring(1, drive) + L":\\";
      if (GetDiskFreeSpaceExW(rootPath.c_str(), &freeBytes, &totalBytes, &totalFree) && freeBytes.QuadPart < bytes) {
        std::wstring text = L"Out of disk space -- Volume: '" + std::wstring(1, drive) + L":'; required space: " +
                            std::to_wstring((bytes + 1023) / 1024) + L" KB; available space: " +
                            std::to_wstring(freeBytes.QuadPart / 1024) + L" KB. Free some disk space and retry.";
        Send(INSTALLMESSAGE_OUTOFDISKSPACE, text);
        throw Stop{ERROR_INSTALL_FAILURE};
      }
    }
    Action(L"InstallValidate", L"Validating install");
    // Script generation: a short phase of its own, as the UI expects before the real work.
    Ask(INSTALLMESSAGE_PROGRESS, L"1: 0 2: 1000 3: 0 4: 0 ");
    Ticks(1000);
    Staging staging;
    Ask(INSTALLMESSAGE_PROGRESS, L"1: 0 2: " + std::to_wstring(total) + L" 3: 0 4: 1 ");

    ProductRecord record;
    if (existing) record = *existing;
    if (!relatedToRemove.empty()) {
      Action(L"RemoveExistingProducts", L"Removing applications");
      for (auto& code : relatedToRemove) {
        auto other = LoadProduct(code);
        if (!other) continue;
        Ask(INSTALLMESSAGE_ACTIONDATA, L"Application: " + other->name + L", Command line: REMOVE=ALL");
        RemoveProduct(*other);
      }
    }
    Action(L"InstallInitialize");
    if (mode == Mode::Remove) {
      Action(L"RemoveFiles", L"Removing files");
      RemoveProduct(*existing);
    } else if (!maintenanceNoChange) {
      Action(L"ProcessComponents", L"Updating component registration");
      if (!removedComponents.empty()) {
        Action(L"RemoveRegistryValues", L"Removing system registry values");
        std::vector<InstalledValue> keptValues;
        for (auto& v : record.registry) {
          if (removedComponents.count(v.component)) RemoveValue(v);
          else keptValues.push_back(v);
        }
        record.registry = keptValues;
        Action(L"RemoveFiles", L"Removing files");
        std::vector<InstalledFile> kept;
        for (auto& f : record.files) {
          if (!removedComponents.count(f.component)) {
            kept.push_back(f);
            continue;
          }
          auto id = record.componentIds.find(f.component);
          if (id == record.componentIds.end() || !ComponentUsedByOthers(id->second, productCode)) RemoveFile(f.path);
          Ticks(4096);
        }
        record.files = kept;
        for (auto& c : removedComponents) record.componentIds.erase(c);
        // Folders the removed files leave empty go too; the rest stay the product's.
        RemoveFolders(record.folders);
        std::vector<std::wstring> folders;
        for (auto& f : record.folders)
          if (Exists(f)) folders.push_back(f);
        record.folders = folders;
      }
      Action(L"InstallFiles", L"Copying new files");
      Ask(INSTALLMESSAGE_PROGRESS, L"1: 1 2: 0 3: 0 ");
      ExtractFiles(&staging, toPlace.empty() ? package.path : CabinetSource(package, existing), toPlace);
      packageOpen_.reset();
      // The worker stays for the copy of a new product's package only (the package may be an
      // installed product's own cached one, which the session may remove), and writes it while
      // the files are placed.
      bool anyLocal = false;
      for (auto& [f, s] : plan.features) anyLocal |= s == INSTALLSTATE_LOCAL;
      if (existing || !anyLocal) worker_.reset();
      else if (worker_) worker_->StartCopy();
      const std::wstring script = Prop(props, L"WINSIM_MESSAGE");
      bool scripted = script.empty();
      for (auto* f : toPlace) {
        Ask(INSTALLMESSAGE_ACTIONDATA, L"File: " + f->target.substr(f->target.find_last_of(L'\\') + 1) +
                                           L",  Directory: " + FolderOf(f->target) + L",  Size: " +
                                           std::to_wstring(f->size));
        CreateFolders(Parent(f->target), &record);
        PlaceFile(staging.File(f->key), f->target, f->size);
        if (f == toPlace.front()) PauseIfScripted();
        bool known = std::any_of(record.files.begin(), record.files.end(),
                                 [&](const InstalledFile& x) { return EqualsNoCase(x.path, f->target); });
        if (!known) record.files.push_back({f->component, f->target});
        if (!scripted) {
          scripted = true;
          ScriptedMessage(script);
        }
      }
      if (!scripted) ScriptedMessage(script);
      Action(L"WriteRegistryValues", L"Writing system registry values");
      const bool rewrite = modeHas(L'm') || modeHas(L'u');
      for (auto& v : plan.registry) {
        bool fresh = !before.count(v.component);
        if (!fresh && !(reinstallComponents.count(v.component) && rewrite)) continue;
        bool known = std::any_of(record.registry.begin(), record.registry.end(), [&](const InstalledValue& x) {
          return x.root == v.root && EqualsNoCase(x.path, v.path) && EqualsNoCase(x.name, v.name);
        });
        WriteValue(v, package.is64Bit, known ? nullptr : &record);
      }
    }

    // The scripted end, once everything is in place and before the product is registered.
    const std::wstring scriptedResult = Prop(props, L"WINSIM_RESULT");
    if (!scriptedResult.empty()) {
      UINT r = static_cast<UINT>(std::wcstoul(scriptedResult.c_str(), nullptr, 10));
      if (r == ERROR_SUCCESS_REBOOT_REQUIRED) reboot_ = true;
      else if (r != ERROR_SUCCESS) throw Stop{r};
    }
    if (Prop(props, L"WINSIM_REBOOT") == L"1") reboot_ = true;
    // REBOOT=Force restarts the machine at the end; the machine has no UI to ask first.
    const bool forceRestart = !Prop(props, L"REBOOT").empty() && std::towupper(Prop(props, L"REBOOT")[0]) == L'F';

    if (mode != Mode::Remove && !maintenanceNoChange) {
      Action(L"RegisterProduct", L"Registering product");
      bool anyLocal = false;
      for (auto& [f, s] : plan.features) anyLocal |= s == INSTALLSTATE_LOCAL;
      Journal::Step reg{Journal::Registration, productCode};
      reg.product = existing;
      journal_.Add(std::move(reg));
      if (!anyLocal) {
        // Nothing of the product stays: it goes as a whole.
        if (existing) RemoveProduct(record);
      } else {
        if (!existing) {
          std::wstring cache = L"C:\\Windows\\Installer\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++g_counter) + L".msi";
          CreateDirectoryW(L"C:\\Windows\\Installer", nullptr);
          // The cache keeps the package without its embedded cabinets, as Windows does: later
          // runs that need files take them from the package's source.
          journal_.Add(Journal::CreatedFile, cache);
          std::error_code moved = std::make_error_code(std::errc::no_such_file_or_directory);
          if (auto cacheHost = HostPath(cache); cacheHost && worker_ && worker_->WriteCopy())
            std::filesystem::rename(copyFolder_ + "/package.msi", *cacheHost, moved);
          worker_.reset();
          if (moved && WriteStrippedPackage(package.path, cache) != ERROR_SUCCESS) {
            DeleteFileW(cache.c_str());
            Fail(L"Error 1311. Could not cache the package.");
          }
          record.localPackage = cache;
          record.installDate = Today();
          record.installSource = FolderOf(package.path);
          record.packageName = package.path.substr(package.path.find_last_of(L'\\') + 1);
          record.sources = {record.installSource};
          record.perMachine = perMachine;
        }
        record.productCode = productCode;
        if (!package.packageCode.empty()) record.packageCode = package.packageCode;
        record.upgradeCode = Prop(props, L"UpgradeCode");
        record.name = productName;
        record.version = Prop(props, L"ProductVersion");
        record.publisher = Prop(props, L"Manufacturer");
        record.language = Prop(props, L"ProductLanguage");
        record.is64 = package.is64Bit;
        record.noModify = !Prop(props, L"ARPNOMODIFY").empty();
        record.noRemove = !Prop(props, L"ARPNOREMOVE").empty();
        for (const wchar_t* name : {L"ARPINSTALLLOCATION", L"INSTALLDIR", L"INSTALLFOLDER", L"APPLICATIONFOLDER"}) {
          if (!Prop(props, name).empty()) {
            record.installLocation = Prop(props, name);
            break;
          }
        }
        record.featureParents.clear();
        for (auto& f : package.features) record.featureParents.emplace_back(f.name, f.parent);
        record.features = plan.features;
        for (auto& c : package.components)
          if (plan.components.count(c.name)) record.componentIds[c.name] = c.id;
        record.directories = plan.directories;
        record.bytes = 0;
        for (auto& f : plan.files) record.bytes += f.size;
        SaveProduct(record);
      }
      Action(L"PublishFeatures", L"Publishing Product Features");
      Action(L"PublishProduct", L"Publishing product information");
    }
    Ticks(8192);
    Action(L"InstallFinalize");
    EndAction();
    // A file in use that was renamed aside stays until the next start: the session needs it.
    for (const std::wstring& left : journal_.Commit()) {
      ui_.Verbose(L"File in use: " + left + L" is removed at the next restart");
      Send(INSTALLMESSAGE_INFO, L"Info 1903. Scheduling reboot operation: Deleting file " + left +
                                    L". Must reboot to complete operation.");
      reboot_ = true;
    }
    committed_ = true;
    // File types and ProgIDs that came or went: Explorer reads them again, as after Windows
    // Installer's own registration of file types.
    if (classesChanged_) SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    if (forceRestart) {
      RecordRestartRequest(L"Windows Installer: " + productName);
      restartInitiated_ = true;
    }
  } catch (const Stop& stop) {
    packageOpen_.reset();
    worker_.reset();
    committed_ = true;  // answers no longer count
    currentAction_.clear();
    ui_.Verbose(L"Rolling back: the installation ends with " + std::to_wstring(stop.result));
    Send(INSTALLMESSAGE_ACTIONSTART, L"Action " + TimeOfDay() + L": Rollback. Rolling back action:");
    Send(INSTALLMESSAGE_PROGRESS, L"1: 0 2: " + std::to_wstring(total) + L" 3: 1 4: 1 ");
    journal_.Rollback();
    ui_.PropertyDump(plan.properties);
    const std::wstring what = mode == Mode::Remove ? L"Removal" : L"Installation";
    Send(INSTALLMESSAGE_INFO, L"Product: " + productName + L" -- " + what +
                                  (stop.result == ERROR_INSTALL_USEREXIT ? L" operation was cancelled." : L" operation failed."));
    Send(INSTALLMESSAGE_TERMINATE, L"");
    return stop.result;
  }
  ui_.PropertyDump(plan.properties);
  const std::wstring done = mode == Mode::Remove ? L"Removal completed successfully."
                            : mode == Mode::Maintenance ? L"Configuration completed successfully."
                                                        : L"Installation completed successfully.";
  Send(INSTALLMESSAGE_INFO, L"Product: " + productName + L" -- " + done);
  Send(INSTALLMESSAGE_TERMINATE, L"");
  if (restartInitiated_) return ERROR_SUCCESS_REBOOT_INITIATED;
  return reboot_ ? ERROR_SUCCESS_REBOOT_REQUIRED : ERROR_SUCCESS;
}

}  // namespace

UINT InstallPackage(const std::wstring& packagePath, const std::wstring& commandLine) {
  PropertyMap properties;
  if (ParseCommandLine(commandLine, &properties) != ERROR_SUCCESS) return ERROR_INVALID_COMMAND_LINE;
  if (t_installing) return ERROR_INSTALL_ALREADY_RUNNING;
  MachineLock machine;
  if (!machine.owned) return ERROR_INSTALL_ALREADY_RUNNING;
  t_installing = true;
  struct Reset {
    ~Reset() { t_installing = false; }
  } reset;
  Messenger ui;
  RollBackInterruptedSessions(ui);
  ui.Verbose(L"Installing " + packagePath + L" with the command line: " + commandLine);
  // The installation runs as Windows Installer's 64-bit service would: the plan names System32 and
  // SysWOW64 itself, so a 32-bit caller's redirection is off for it.
  PVOID redirection = nullptr;
  const BOOL redirectionOff = Wow64DisableWow64FsRedirection(&redirection);
  struct Redirection {
    BOOL off;
    PVOID old;
    ~Redirection() {
      if (off) Wow64RevertWow64FsRedirection(old);
    }
  } restore{redirectionOff, redirection};
  UINT result;
  {
    Session session(ui);
    result = session.Run(FullWindowsPath(packagePath).value_or(packagePath), properties);
  }
  ui.End(result);
  return result;
}

}  // namespace winsim::msi

namespace winsim {

int RollBackInterruptedInstallations() {
  msi::MachineLock machine;
  if (!machine.owned) return -1;
  msi::Messenger ui;
  return static_cast<int>(msi::RollBackInterruptedSessions(ui));
}

}  // namespace winsim

using namespace winsim::msi;

UINT WINAPI MsiInstallProductW(LPCWSTR packagePath, LPCWSTR commandLine) {
  if (!packagePath || !*packagePath) return ERROR_INVALID_PARAMETER;
  return InstallPackage(packagePath, commandLine ? commandLine : L"");
}

UINT WINAPI MsiInstallProductA(LPCSTR packagePath, LPCSTR commandLine) {
  if (!packagePath) return ERROR_INVALID_PARAMETER;
  std::wstring line = commandLine ? FromAnsi(commandLine) : L"";
  return MsiInstallProductW(FromAnsi(packagePath).c_str(), line.c_str());
}
