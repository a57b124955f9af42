// The undo journal and its rollback script: one JSON document per line, each written (and flushed
// to the system) before its change, read back by the next session when its writer died.
#include "journal.h"
#include "ui.h"

#include "internal/files.h"
#include "internal/registry_batch.h"

#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace winsim::msi {

namespace {

const wchar_t kFolder[] = L"C:\\Config.Msi";
const wchar_t kInProgress[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress";
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
std::atomic<unsigned> g_sessions{0};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The session's rollback script and folders are the engine's own, made by it and opened by no
// other program: they go through the host's calls, without a look at who might hold them.
void RemoveOwn(const std::wstring& path) {
  auto host = HostPath(path);
  struct stat st;
  if (!host || lstat(host->c_str(), &st) != 0) return;
  if ((S_ISDIR(st.st_mode) ? rmdir(host->c_str()) : unlink(host->c_str())) == 0) detail::DropAttributes(st);
}

// Removes our entries from the session manager's list of renames at the next start.
void DropPendingRename(const std::wstring& source) {
  auto pairs = PendingFileRenameOperations();
  std::vector<wchar_t> data;
  bool changed = false;
  for (auto& [from, to] : pairs) {
    if (EqualsNoCase(from, L"\\??\\" + source)) {
      changed = true;
      continue;
    }
    data.insert(data.end(), from.begin(), from.end());
    data.push_back(0);
    data.insert(data.end(), to.begin(), to.end());
    data.push_back(0);
  }
  if (!changed) return;
  if (data.empty()) {
    ClearPendingFileRenameOperations();
    return;
  }
  data.push_back(0);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegSetValueExW(key, L"PendingFileRenameOperations", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::string U8(const std::wstring& s) { return ToUtf8(s); }
std::wstring W(const nlohmann::json& j) { return FromUtf8(j.get<std::string>().c_str()); }

int RootIndex(HKEY root) {
  if (root == HKEY_CLASSES_ROOT) return 0;
  if (root == HKEY_CURRENT_USER) return 1;
  if (root == HKEY_USERS) return 3;
  return 2;
}
HKEY RootOf(int index) {
  switch (index) {
    case 0: return HKEY_CLASSES_ROOT;
    case 1: return HKEY_CURRENT_USER;
    case 3: return HKEY_USERS;
    default: return HKEY_LOCAL_MACHINE;
  }
}

nlohmann::json WideMap(const std::map<std::wstring, std::wstring>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : m) j[U8(k)] = U8(v);
  return j;
}

nlohmann::json ProductJson(const ProductRecord& r) {
  nlohmann::json j;
  j["codes"] = {U8(r.productCode), U8(r.upgradeCode), U8(r.packageCode)};
  j["texts"] = {U8(r.name), U8(r.version), U8(r.publisher), U8(r.language), U8(r.installLocation),
                U8(r.installSource), U8(r.installDate), U8(r.localPackage), U8(r.packageName)};
  j["flags"] = {r.is64, r.noModify, r.noRemove, r.perMachine};
  j["bytes"] = r.bytes;
  for (auto& [f, p] : r.featureParents) j["featureParents"].push_back({U8(f), U8(p)});
  for (auto& [f, s] : r.features) j["features"][U8(f)] = static_cast<int>(s);
  j["componentIds"] = WideMap(r.componentIds);
  j["directories"] = WideMap(r.directories);
  for (auto& f : r.files) j["files"].push_back({U8(f.component), U8(f.path)});
  for (auto& v : r.registry) j["registry"].push_back({v.root, v.is64, U8(v.component), U8(v.path), U8(v.name)});
  for (auto& f : r.folders) j["folders"].push_back(U8(f));
  for (auto& s : r.sources) j["sources"].push_back(U8(s));
  return j;
}

// A member of a document, or an empty one: lists that were empty are not written.
const nlohmann::json& Member(const nlohmann::json& j, const char* name) {
  static const nlohmann::json& kNone = *new const nlohmann::json(nlohmann::json::array());
  auto it = j.find(name);
  return it == j.end() ? kNone : *it;
}

ProductRecord ProductFrom(const nlohmann::json& j) {
  ProductRecord r;
  const auto& c = j.at("codes");
  r.productCode = W(c[0]), r.upgradeCode = W(c[1]), r.packageCode = W(c[2]);
  const auto& t = j.at("texts");
  r.name = W(t[0]), r.version = W(t[1]), r.publisher = W(t[2]), r.language = W(t[3]);
  r.installLocation = W(t[4]), r.installSource = W(t[5]), r.installDate = W(t[6]), r.localPackage = W(t[7]);
  r.packageName = W(t[8]);
  const auto& f = j.at("flags");
  r.is64 = f[0], r.noModify = f[1], r.noRemove = f[2], r.perMachine = f[3];
  r.bytes = j.at("bytes");
  for (auto& p : Member(j, "featureParents")) r.featureParents.emplace_back(W(p[0]), W(p[1]));
  for (auto& [k, v] : Member(j, "features").items())
    r.features[FromUtf8(k.c_str())] = static_cast<INSTALLSTATE>(v.get<int>());
  for (auto& [k, v] : Member(j, "componentIds").items()) r.componentIds[FromUtf8(k.c_str())] = W(v);
  for (auto& [k, v] : Member(j, "directories").items()) r.directories[FromUtf8(k.c_str())] = W(v);
  for (auto& x : Member(j, "files")) r.files.push_back({W(x[0]), W(x[1])});
  for (auto& x : Member(j, "registry"))
    r.registry.push_back({x[0].get<int>(), x[1].get<bool>(), W(x[2]), W(x[3]), W(x[4])});
  for (auto& x : Member(j, "folders")) r.folders.push_back(W(x));
  for (auto& x : Member(j, "sources")) r.sources.push_back(W(x));
  return r;
}

std::string StepLine(const Journal::Step& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (BYTE b : s.data) hex += kHex[b >> 4], hex += kHex[b & 15];
  nlohmann::json j = {{"kind", static_cast<int>(s.kind)}, {"path", U8(s.path)},    {"backup", U8(s.backup)},
                      {"root", RootIndex(s.root)},       {"view", s.view},         {"name", U8(s.name)},
                      {"hadValue", s.hadValue},          {"type", s.type},         {"data", hex}};
  if (s.product) j["product"] = ProductJson(*s.product);
  return j.dump() + "\n";
}

Journal::Step StepFrom(const nlohmann::json& j) {
  Journal::Step s(static_cast<Journal::Kind>(j.at("kind").get<int>()), W(j.at("path")), W(j.at("backup")));
  s.root = RootOf(j.at("root"));
  s.view = j.at("view");
  s.name = W(j.at("name"));
  s.hadValue = j.at("hadValue");
  s.type = j.at("type");
  const std::string hex = j.at("data");
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s.data.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  if (j.contains("product")) s.product = ProductFrom(j["product"]);
  return s;
}

void SetInProgress(const std::wstring& script) {
  detail::RegistryBatch batch;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInProgress, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, L"RollbackScript", 0, REG_SZ, reinterpret_cast<const BYTE*>(script.c_str()),
                 static_cast<DWORD>((script.size() + 1) * sizeof(wchar_t)));
  const DWORD pid = GetCurrentProcessId();
  RegSetValueExW(key, L"ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
}

std::vector<std::wstring> Names(const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

}  // namespace

void Journal::Open() {
  if (!folder_.empty()) return;
  folder_ = std::wstring(kFolder) + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++g_sessions);
  CreateDirectoryW(kFolder, nullptr);
  CreateDirectoryW(folder_.c_str(), nullptr);
  const std::wstring script = folder_ + L".rbs";
  if (auto host = HostPath(script)) script_ = std::fopen(host->c_str(), "wb");
  SetInProgress(script);
}

void Journal::Add(Step s) {
  Open();
  if (script_) {
    const std::string line = StepLine(s);
    std::fwrite(line.data(), 1, line.size(), script_);
    std::fflush(script_);  // in the system's hands before the change: a killed process loses nothing
  }
  steps_.push_back(std::move(s));
}

std::wstring Journal::NewBackup() {
  Open();
  return folder_ + L"\\" + std::to_wstring(++n_) + L".rbf";
}

void Journal::Rollback() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) Undo(*it);
  steps_.clear();
  Clean();
}

std::vector<std::wstring> Journal::Commit() {
  std::vector<std::wstring> left;
  for (auto& s : steps_)
    if (!s.backup.empty() && Exists(s.backup)) {
      SetFileAttributesW(s.backup.c_str(), FILE_ATTRIBUTE_NORMAL);
      // Windows Installer's service may always leave a deletion for the next start.
      if (!DeleteFileW(s.backup.c_str()) && detail::AppendPendingRename(s.backup, L"", false) == ERROR_SUCCESS)
        left.push_back(s.backup);
    }
  // The session's folder goes after the files it keeps.
  if (!left.empty()) detail::AppendPendingRename(folder_, L"", false);
  steps_.clear();
  Clean();
  return left;
}

void Journal::Undo(Step& s) {
  switch (s.kind) {
    case CreatedFile:
      SetFileAttributesW(s.path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(s.path.c_str());
      break;
    case ReplacedFile:
    case RemovedFile:
      // Without its backup the file was never moved away.
      if (!Exists(s.backup)) break;
      if (s.kind == ReplacedFile) DeleteFileW(s.path.c_str());
      MoveFileExW(s.backup.c_str(), s.path.c_str(), MOVEFILE_REPLACE_EXISTING);
      break;
    case CreatedFolder: RemoveDirectoryW(s.path.c_str()); break;
    case RemovedFolder: CreateDirectoryW(s.path.c_str(), nullptr); break;
    case PendingRename:
      DropPendingRename(s.path);
      if (s.hadValue) DeleteFileW(s.path.c_str());  // our copy that waited for the restart
      break;
    case RegValue: {
      HKEY k = nullptr;
      // Created again when the removal took the emptied key with it.
      if (RegCreateKeyExW(s.root, s.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | s.view, nullptr, &k, nullptr) !=
          ERROR_SUCCESS)
        break;
      if (s.hadValue)
        RegSetValueExW(k, s.name.empty() ? nullptr : s.name.c_str(), 0, s.type, s.data.data(),
                       static_cast<DWORD>(s.data.size()));
      else
        RegDeleteValueW(k, s.name.empty() ? nullptr : s.name.c_str());
      RegCloseKey(k);
      break;
    }
    case CreatedKey: RegDeleteKeyExW(s.root, s.path.c_str(), s.view, 0); break;
    case Registration:
      DeleteProduct(s.path);
      if (s.product) SaveProduct(*s.product);
      break;
  }
}

void Journal::Clean() {
  if (folder_.empty()) return;
  if (script_) std::fclose(script_);
  script_ = nullptr;
  RemoveOwn(folder_ + L".rbs");
  RemoveOwn(folder_);
  RemoveOwn(kFolder);  // stays while other sessions' scripts are in it
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kInProgress, KEY_WOW64_64KEY, 0);
  folder_.clear();
}

size_t RollBackInterruptedSessions(Messenger& ui) {
  const std::vector<std::wstring> scripts = Names(std::wstring(kFolder) + L"\\*.rbs");
  for (const std::wstring& name : scripts) {
    const std::wstring script = std::wstring(kFolder) + L"\\" + name;
    Journal journal;
    journal.folder_ = script.substr(0, script.size() - 4);
    if (auto host = HostPath(script)) {
      std::ifstream in(*host, std::ios::binary);
      // A last line cut short by the kill belongs to a change that was never made.
      for (std::string line; std::getline(in, line);) {
        try {
          journal.steps_.push_back(StepFrom(nlohmann::json::parse(line)));
        } catch (const std::exception&) {
          break;
        }
      }
    }
    ui.Verbose(L"Rolling back the interrupted installation of " + script + L": " +
               std::to_wstring(journal.steps_.size()) + L" steps");
    journal.Rollback();
  }
  // Files a dead session extracted but never moved into place.
  for (const std::wstring& name : Names(L"C:\\Windows\\Installer\\~staging-*")) {
    if (auto host = HostPath(L"C:\\Windows\\Installer\\" + name)) {
      std::error_code ec;
      std::filesystem::remove_all(*host, ec);
    }
  }
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kInProgress, KEY_WOW64_64KEY, 0);
  return scripts.size();
}

}  // namespace winsim::msi
