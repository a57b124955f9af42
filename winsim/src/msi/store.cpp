// The product registration of the engine, kept in the machine's registry so that every process
// of the machine (the installer, msiexec, the winsim tool) sees the same products.
#include "store.h"

#include "internal/registry_batch.h"
#include "winsim/machine.h"
#include "winsim/registry.h"

#include <algorithm>
#include <cwctype>

namespace winsim::msi {

namespace {

const wchar_t kUserDataBase[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";
const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const REGSAM kView = KEY_WOW64_64KEY;

// Where a product of one installation context is published: a per-machine product under
// HKLM\SOFTWARE\Classes\Installer and the system's UserData, a per-user one under the user's
// HKCU\Software\Microsoft\Installer and the user's UserData, its Programs and Features entry in
// HKCU too.
struct Context {
  bool perMachine;
  HKEY publishedRoot() const { return perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  std::wstring published() const {
    return perMachine ? L"SOFTWARE\\Classes\\Installer" : L"Software\\Microsoft\\Installer";
  }
  std::wstring userData() const { return kUserDataBase + (perMachine ? std::wstring(L"S-1-5-18") : UserSid()); }
  HKEY uninstallRoot() const { return perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
};
const Context kContexts[] = {{true}, {false}};

struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  bool Open(const std::wstring& path, REGSAM view = kView, HKEY root = HKEY_LOCAL_MACHINE) {
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &h) == ERROR_SUCCESS;
  }
  bool Create(const std::wstring& path, REGSAM view = kView, HKEY root = HKEY_LOCAL_MACHINE) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &h, nullptr) ==
           ERROR_SUCCESS;
  }
  void Sz(const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void Dword(const wchar_t* name, DWORD value) {
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  void Multi(const wchar_t* name, const std::vector<std::wstring>& items) {
    std::vector<wchar_t> data;
    for (auto& s : items) {
      data.insert(data.end(), s.begin(), s.end());
      data.push_back(0);
    }
    data.push_back(0);
    RegSetValueExW(h, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  }
  bool Raw(const wchar_t* name, DWORD* type, std::vector<wchar_t>* data) const {
    DWORD size = 0;
    if (RegQueryValueExW(h, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    data->assign(size / sizeof(wchar_t) + 2, 0);
    DWORD got = static_cast<DWORD>(data->size() * sizeof(wchar_t));
    if (RegQueryValueExW(h, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &got) != ERROR_SUCCESS)
      return false;
    data->resize(got / sizeof(wchar_t));
    return true;
  }
  std::wstring GetSz(const wchar_t* name) const {
    DWORD type = 0;
    std::vector<wchar_t> data;
    if (!Raw(name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return L"";
    return std::wstring(data.data(), std::find(data.begin(), data.end(), L'\0') - data.begin());
  }
  DWORD GetDword(const wchar_t* name, DWORD fallback = 0) const {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return fallback;
    return v;
  }
  std::vector<std::wstring> GetMulti(const wchar_t* name) const {
    DWORD type = 0;
    std::vector<wchar_t> data;
    std::vector<std::wstring> out;
    if (!Raw(name, &type, &data) || type != REG_MULTI_SZ) return out;
    std::wstring cur;
    for (wchar_t c : data) {
      if (c) {
        cur += c;
        continue;
      }
      if (cur.empty()) break;
      out.push_back(cur);
      cur.clear();
    }
    return out;
  }
  std::vector<std::wstring> SubKeys() const {
    std::vector<std::wstring> out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD n = 256;
      if (RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, n);
    }
    return out;
  }
  std::vector<std::pair<std::wstring, std::wstring>> SzValues() const {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD n = 256, type = 0;
      if (RegEnumValueW(h, i, name, &n, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::wstring valueName(name, n);
      out.emplace_back(valueName, GetSz(valueName.c_str()));
    }
    return out;
  }
};

std::wstring ProductKey(const Context& c, const std::wstring& code) {
  return c.userData() + L"\\Products\\" + PackGuid(code);
}

void DeleteTree(const std::wstring& path, REGSAM view = kView, HKEY top = HKEY_LOCAL_MACHINE) {
  HKEY root = nullptr;
  if (RegOpenKeyExW(top, L"", 0, KEY_ALL_ACCESS | view, &root) != ERROR_SUCCESS) return;
  RegDeleteTreeW(root, path.c_str());
  RegCloseKey(root);
  RegDeleteKeyExW(top, path.c_str(), view, 0);
}

// Removes one value of a key and the key with it when that was its last value.
void DropValue(HKEY top, const std::wstring& path, const std::wstring& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(top, path.c_str(), 0, KEY_ALL_ACCESS | kView, &k) != ERROR_SUCCESS) return;
  RegDeleteValueW(k, name.c_str());
  DWORD values = 0, subKeys = 0;
  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(k);
  if (values == 0 && subKeys == 0) RegDeleteKeyExW(top, path.c_str(), kView, 0);
}

std::wstring Upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

}  // namespace

bool IsGuid(const std::wstring& t) {
  if (t.size() != 38 || t[0] != L'{' || t[37] != L'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != L'-') return false;
    } else if (!std::iswxdigit(t[i])) {
      return false;
    }
  }
  return true;
}

std::wstring PackGuid(const std::wstring& guid) {
  if (!IsGuid(guid)) return L"";
  std::wstring g = Upper(guid), out;
  auto rev = [&](size_t from, size_t n) {
    std::wstring part = g.substr(from, n);
    out.append(part.rbegin(), part.rend());
  };
  rev(1, 8);
  rev(10, 4);
  rev(15, 4);
  for (size_t i : {20u, 22u, 25u, 27u, 29u, 31u, 33u, 35u}) {
    out += g[i + 1];
    out += g[i];
  }
  return out;
}

std::wstring UnpackGuid(const std::wstring& p) {
  if (p.size() != 32) return L"";
  std::wstring out = L"{";
  auto rev = [&](size_t from, size_t n) { out.append(p.rbegin() + (32 - from - n), p.rbegin() + (32 - from)); };
  rev(0, 8);
  out += L'-';
  rev(8, 4);
  out += L'-';
  rev(12, 4);
  out += L'-';
  for (size_t i = 16; i < 32; i += 2) {
    if (i == 20) out += L'-';
    out += p[i + 1];
    out += p[i];
  }
  out += L'}';
  return IsGuid(out) ? out : L"";
}

namespace {

std::optional<ProductRecord> LoadProductIn(const Context& c, const std::wstring& productCode) {
  const std::wstring packed = PackGuid(productCode);
  Key published;
  if (!published.Open(c.published() + L"\\Products\\" + packed, kView, c.publishedRoot())) return std::nullopt;
  Key props;
  if (!props.Open(ProductKey(c, productCode) + L"\\InstallProperties")) return std::nullopt;
  ProductRecord r;
  r.perMachine = c.perMachine;
  r.productCode = Upper(productCode);
  r.name = props.GetSz(L"DisplayName");
  r.version = props.GetSz(L"DisplayVersion");
  r.publisher = props.GetSz(L"Publisher");
  r.language = props.GetSz(L"Language");
  r.installLocation = props.GetSz(L"InstallLocation");
  r.installSource = props.GetSz(L"InstallSource");
  r.installDate = props.GetSz(L"InstallDate");
  r.localPackage = props.GetSz(L"LocalPackage");
  r.packageName = props.GetSz(L"PackageName");
  r.upgradeCode = props.GetSz(L"UpgradeCode");
  r.packageCode = published.GetSz(L"PackageCode");
  r.is64 = props.GetDword(L"Is64Bit") != 0;
  r.bytes = static_cast<uint64_t>(props.GetDword(L"EstimatedSize")) * 1024;
  r.noModify = props.GetDword(L"NoModify") != 0;
  r.noRemove = props.GetDword(L"NoRemove") != 0;
  Key sources;
  if (sources.Open(c.published() + L"\\Products\\" + packed + L"\\SourceList\\Net", kView, c.publishedRoot()))
    for (DWORD i = 1;; ++i) {
      std::wstring folder = sources.GetSz(std::to_wstring(i).c_str());
      if (folder.empty()) break;
      r.sources.push_back(folder);
    }
  Key parents;
  if (parents.Open(c.published() + L"\\Features\\" + packed, kView, c.publishedRoot()))
    r.featureParents = parents.SzValues();
  Key states;
  if (states.Open(ProductKey(c, productCode) + L"\\Features"))
    for (auto& [feature, parent] : r.featureParents)
      r.features[feature] = static_cast<INSTALLSTATE>(states.GetDword(feature.c_str(), INSTALLSTATE_ABSENT));
  Key layout;
  if (layout.Open(ProductKey(c, productCode) + L"\\Layout")) {
    for (auto& line : layout.GetMulti(L"Files")) {
      size_t bar = line.find(L'|');
      if (bar != std::wstring::npos) r.files.push_back({line.substr(0, bar), line.substr(bar + 1)});
    }
    for (auto& line : layout.GetMulti(L"Registry")) {
      // root|view|component|name|path: the path last, since only it may hold anything
      std::vector<std::wstring> parts;
      size_t start = 0;
      for (int i = 0; i < 4; ++i) {
        size_t bar = line.find(L'|', start);
        if (bar == std::wstring::npos) break;
        parts.push_back(line.substr(start, bar - start));
        start = bar + 1;
      }
      if (parts.size() != 4) continue;
      r.registry.push_back({static_cast<int>(std::wcstol(parts[0].c_str(), nullptr, 10)), parts[1] == L"64", parts[2],
                            line.substr(start), parts[3]});
    }
    r.folders = layout.GetMulti(L"Folders");
    for (auto& line : layout.GetMulti(L"Directories")) {
      size_t eq = line.find(L'=');
      if (eq != std::wstring::npos) r.directories[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (auto& line : layout.GetMulti(L"Components")) {
      size_t eq = line.find(L'=');
      if (eq != std::wstring::npos) r.componentIds[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return r;
}

void DeleteProductIn(const Context& c, const std::wstring& productCode) {
  const std::wstring packed = PackGuid(productCode);
  std::optional<std::wstring> old;
  {
    Key props;
    if (props.Open(ProductKey(c, productCode) + L"\\InstallProperties")) old = props.GetSz(L"UpgradeCode");
    Key layout;
    if (layout.Open(ProductKey(c, productCode) + L"\\Layout"))
      for (auto& line : layout.GetMulti(L"Components")) {
        std::wstring id = line.substr(line.find(L'=') + 1);
        if (IsGuid(id)) DropValue(HKEY_LOCAL_MACHINE, c.userData() + L"\\Components\\" + PackGuid(id), packed);
      }
  }
  if (old && IsGuid(*old))
    DropValue(c.publishedRoot(), c.published() + L"\\UpgradeCodes\\" + PackGuid(*old), packed);
  DeleteTree(c.published() + L"\\Products\\" + packed, kView, c.publishedRoot());
  DeleteTree(c.published() + L"\\Features\\" + packed, kView, c.publishedRoot());
  DeleteTree(ProductKey(c, productCode));
  const std::wstring arp = kUninstall + Upper(productCode);
  DeleteTree(arp, KEY_WOW64_64KEY, c.uninstallRoot());
  DeleteTree(arp, KEY_WOW64_32KEY, c.uninstallRoot());
}

void AddUnique(std::vector<std::wstring>* codes, const std::wstring& code) {
  if (!code.empty() && std::find(codes->begin(), codes->end(), code) == codes->end()) codes->push_back(code);
}

}  // namespace

std::optional<ProductRecord> LoadProduct(const std::wstring& productCode) {
  if (!IsGuid(productCode)) return std::nullopt;
  for (const Context& c : kContexts)
    if (auto r = LoadProductIn(c, productCode)) return r;
  return std::nullopt;
}

void SaveProduct(const ProductRecord& r) {
  const std::wstring packed = PackGuid(r.productCode);
  if (packed.empty()) return;
  // The registration's keys and values reach the store in one transaction.
  detail::RegistryBatch batch;
  DeleteProduct(r.productCode);
  const Context c{r.perMachine};
  const HKEY pub = c.publishedRoot();
  {
    Key k;
    if (k.Create(c.published() + L"\\Products\\" + packed, kView, pub)) {
      k.Sz(L"ProductName", r.name);
      k.Sz(L"PackageCode", r.packageCode);
      k.Dword(L"Version", VersionDword(r.version));
      k.Dword(L"Language", static_cast<DWORD>(std::wcstoul(r.language.c_str(), nullptr, 10)));
      k.Dword(L"AssignmentType", r.perMachine ? 1 : 0);
    }
  }
  if (!r.sources.empty()) {
    // The folders the product can be installed from again, as a repair without its package needs.
    Key list;
    if (list.Create(c.published() + L"\\Products\\" + packed + L"\\SourceList", kView, pub)) {
      list.Sz(L"PackageName", r.packageName);
      list.Sz(L"LastUsedSource", L"n;1;" + r.sources.front());
    }
    Key net;
    if (net.Create(c.published() + L"\\Products\\" + packed + L"\\SourceList\\Net", kView, pub))
      for (size_t i = 0; i < r.sources.size(); ++i) net.Sz(std::to_wstring(i + 1).c_str(), r.sources[i]);
  }
  {
    Key k;
    if (k.Create(c.published() + L"\\Features\\" + packed, kView, pub))
      for (auto& [feature, parent] : r.featureParents) k.Sz(feature.c_str(), parent);
  }
  if (IsGuid(r.upgradeCode)) {
    Key k;
    if (k.Create(c.published() + L"\\UpgradeCodes\\" + PackGuid(r.upgradeCode), kView, pub)) k.Sz(packed.c_str(), L"");
  }
  {
    Key k;
    if (k.Create(ProductKey(c, r.productCode) + L"\\InstallProperties")) {
      k.Sz(L"DisplayName", r.name);
      k.Sz(L"DisplayVersion", r.version);
      k.Sz(L"Publisher", r.publisher);
      k.Sz(L"Language", r.language);
      k.Sz(L"InstallLocation", r.installLocation);
      k.Sz(L"InstallSource", r.installSource);
      k.Sz(L"InstallDate", r.installDate);
      k.Sz(L"LocalPackage", r.localPackage);
      k.Sz(L"PackageName", r.packageName);
      k.Sz(L"UpgradeCode", r.upgradeCode);
      k.Dword(L"Version", VersionDword(r.version));
      k.Dword(L"Is64Bit", r.is64 ? 1 : 0);
      k.Dword(L"EstimatedSize", static_cast<DWORD>((r.bytes + 1023) / 1024));
      k.Dword(L"NoModify", r.noModify ? 1 : 0);
      k.Dword(L"NoRemove", r.noRemove ? 1 : 0);
    }
  }
  {
    Key k;
    if (k.Create(ProductKey(c, r.productCode) + L"\\Features"))
      for (auto& [feature, state] : r.features) k.Dword(feature.c_str(), static_cast<DWORD>(state));
  }
  {
    Key k;
    if (k.Create(ProductKey(c, r.productCode) + L"\\Layout")) {
      std::vector<std::wstring> files, registry, dirs, comps;
      for (auto& f : r.files) files.push_back(f.component + L"|" + f.path);
      for (auto& v : r.registry)
        registry.push_back(std::to_wstring(v.root) + L"|" + (v.is64 ? L"64" : L"32") + L"|" + v.component + L"|" + v.name + L"|" +
                           v.path);
      for (auto& [id, path] : r.directories) dirs.push_back(id + L"=" + path);
      for (auto& [comp, id] : r.componentIds) comps.push_back(comp + L"=" + id);
      k.Multi(L"Files", files);
      k.Multi(L"Registry", registry);
      k.Multi(L"Folders", r.folders);
      k.Multi(L"Directories", dirs);
      k.Multi(L"Components", comps);
    }
  }
  // Components: which product keeps which, so that a shared one outlives a single removal.
  std::map<std::wstring, std::wstring> keyPaths;
  for (auto& f : r.files)
    if (!keyPaths.count(f.component)) keyPaths[f.component] = f.path;
  for (auto& [component, id] : r.componentIds) {
    if (!IsGuid(id)) continue;
    Key k;
    if (k.Create(c.userData() + L"\\Components\\" + PackGuid(id))) k.Sz(packed.c_str(), keyPaths[component]);
  }
  // Programs and Features, in the view a program of the package's bitness sees.
  Key arp;
  if (arp.Create(kUninstall + r.productCode, r.is64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY, c.uninstallRoot())) {
    std::vector<unsigned> parts;
    ParseVersion(r.version, &parts);
    parts.resize(std::max<size_t>(parts.size(), 2));
    arp.Sz(L"DisplayName", r.name);
    arp.Sz(L"DisplayVersion", r.version);
    arp.Sz(L"Publisher", r.publisher);
    arp.Sz(L"InstallLocation", r.installLocation);
    arp.Sz(L"InstallSource", r.installSource);
    arp.Sz(L"InstallDate", r.installDate);
    arp.Sz(L"UninstallString", L"MsiExec.exe /X" + r.productCode);
    if (!r.noModify) arp.Sz(L"ModifyPath", L"MsiExec.exe /I" + r.productCode);
    arp.Dword(L"WindowsInstaller", 1);
    arp.Dword(L"Version", VersionDword(r.version));
    arp.Dword(L"VersionMajor", parts[0]);
    arp.Dword(L"VersionMinor", parts[1]);
    arp.Dword(L"Language", static_cast<DWORD>(std::wcstoul(r.language.c_str(), nullptr, 10)));
    arp.Dword(L"EstimatedSize", static_cast<DWORD>((r.bytes + 1023) / 1024));
    if (r.noModify) arp.Dword(L"NoModify", 1);
    if (r.noRemove) arp.Dword(L"NoRemove", 1);
  }
}

void DeleteProduct(const std::wstring& productCode) {
  if (PackGuid(productCode).empty()) return;
  detail::RegistryBatch batch;
  for (const Context& c : kContexts) DeleteProductIn(c, productCode);
}

std::vector<std::wstring> ProductCodes() {
  std::vector<std::wstring> out;
  for (const Context& c : kContexts) {
    Key k;
    if (!k.Open(c.published() + L"\\Products", kView, c.publishedRoot())) continue;
    for (auto& packed : k.SubKeys()) AddUnique(&out, UnpackGuid(packed));
  }
  return out;
}

std::vector<std::wstring> RelatedProductCodes(const std::wstring& upgradeCode) {
  std::vector<std::wstring> out;
  if (!IsGuid(upgradeCode)) return out;
  for (const Context& c : kContexts) {
    Key k;
    if (!k.Open(c.published() + L"\\UpgradeCodes\\" + PackGuid(upgradeCode), kView, c.publishedRoot())) continue;
    for (auto& [packed, unused] : k.SzValues()) AddUnique(&out, UnpackGuid(packed));
  }
  return out;
}

bool ComponentUsedByOthers(const std::wstring& componentId, const std::wstring& productCode) {
  if (!IsGuid(componentId)) return false;
  const std::wstring self = PackGuid(productCode);
  for (const Context& c : kContexts) {
    Key k;
    if (!k.Open(c.userData() + L"\\Components\\" + PackGuid(componentId))) continue;
    for (auto& [packed, unused] : k.SzValues())
      if (packed != self) return true;
  }
  return false;
}

namespace {

const std::vector<std::wstring>& KnownProperties() {
  static const std::vector<std::wstring>& names = *new const std::vector<std::wstring>{
      L"VersionString", L"ProductName", L"InstalledProductName", L"Publisher", L"InstallLocation",
      L"InstallSource", L"InstallDate", L"LocalPackage", L"PackageCode", L"Version", L"VersionMajor",
      L"VersionMinor", L"Language", L"AssignmentType", L"State", L"PackageName", L"Transforms",
      L"HelpLink", L"HelpTelephone", L"URLInfoAbout", L"URLUpdateInfo", L"ProductID", L"RegCompany",
      L"RegOwner", L"ProductIcon", L"InstanceType", L"AuthorizedLUAApp", L"LastUsedSource",
      L"MediaPackagePath", L"DiskPrompt", L"LastUsedType"};
  return names;
}

}  // namespace

bool IsKnownProductProperty(const std::wstring& property) {
  auto& names = KnownProperties();
  return std::find(names.begin(), names.end(), property) != names.end();
}

std::optional<std::wstring> ProductProperty(const ProductRecord& p, const std::wstring& property) {
  std::vector<unsigned> parts;
  ParseVersion(p.version, &parts);
  parts.resize(std::max<size_t>(parts.size(), 2));
  if (property == L"VersionString") return p.version;
  if (property == L"ProductName" || property == L"InstalledProductName") return p.name;
  if (property == L"Publisher") return p.publisher;
  if (property == L"InstallLocation") return p.installLocation;
  if (property == L"InstallSource") return p.installSource;
  if (property == L"InstallDate") return p.installDate;
  if (property == L"LocalPackage") return p.localPackage;
  if (property == L"PackageCode") return p.packageCode;
  if (property == L"Version") return std::to_wstring(VersionDword(p.version));
  if (property == L"VersionMajor") return std::to_wstring(parts[0]);
  if (property == L"VersionMinor") return std::to_wstring(parts[1]);
  if (property == L"Language") return p.language;
  if (property == L"AssignmentType") return std::wstring(p.perMachine ? L"1" : L"0");
  if (property == L"State") return std::wstring(L"5");
  if (property == L"InstanceType") return std::wstring(L"0");
  if (property == L"PackageName") return p.packageName;
  return IsKnownProductProperty(property) ? std::optional<std::wstring>(L"") : std::nullopt;
}

bool ParseVersion(const std::wstring& text, std::vector<unsigned>* parts) {
  parts->clear();
  if (text.empty()) return false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t dot = text.find(L'.', i);
    if (dot == std::wstring::npos) dot = text.size();
    std::wstring piece = text.substr(i, dot - i);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
      return false;
    parts->push_back(static_cast<unsigned>(std::wcstoul(piece.c_str(), nullptr, 10)));
    i = dot + 1;
  }
  return parts->size() <= 4;
}

int CompareVersions(const std::wstring& a, const std::wstring& b) {
  std::vector<unsigned> x, y;
  ParseVersion(a, &x);
  ParseVersion(b, &y);
  x.resize(4);
  y.resize(4);
  for (size_t i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

DWORD VersionDword(const std::wstring& version) {
  std::vector<unsigned> p;
  ParseVersion(version, &p);
  p.resize(3);
  return ((p[0] & 0xFF) << 24) | ((p[1] & 0xFF) << 16) | (p[2] & 0xFFFF);
}

}  // namespace winsim::msi
