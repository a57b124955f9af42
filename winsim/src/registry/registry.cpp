// The Reg* functions over the machine's store: predefined roots, the WOW64 views, the merged
// HKEY_CLASSES_ROOT, value types in Windows' stored form, and keys denied by tests.
#include "winsim/registry.h"
#include "winsim/process.h"

#include "registry/store.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>


namespace winsim::registry {

namespace {

using Path = std::vector<std::wstring>;

enum class Hive { Machine, Users, Classes };

// An open key. The logical path is the one the caller named (relative to the hive; for the
// merged classes, relative to both Classes keys); the view decides where it lands.
struct Key {
  Hive hive = Hive::Machine;
  Path logical;
  int view = 64;
  REGSAM access = 0;
  int64_t node = 0;      // the key; for the merged classes the machine's key (0: none)
  int64_t userNode = 0;  // merged classes only: the user's key (0: none)
  bool predefined = false;

  // The key that values, denials and deletion act on: the user's first in the merged view.
  int64_t Primary() const { return hive == Hive::Classes && userNode ? userNode : node; }
};

// Kept through the program's exit, as the store is (store.cpp).
std::map<uintptr_t, std::shared_ptr<Key>>& g_handles = *new std::map<uintptr_t, std::shared_ptr<Key>>;
uintptr_t g_nextHandle = 0x10000;

constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

std::string Utf8(const std::wstring& s) { return ToUtf8(s); }
std::string Folded(const std::wstring& s) { return ToUtf8(FoldCase(s)); }

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

template <class F>
LONG Run(F&& body) {
  try {
    StoreLock lock;
    static bool hooked = false;
    if (!hooked) {
      // Open keys name keys of one machine; after a switch of machine they are no longer valid.
      hooked = true;
      OnMachineReset([] {
        StoreLock again(false);
        g_handles.clear();
      });
    }
    return body();
  } catch (const Status& s) {
    return s.code;
  } catch (const std::exception&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// ---- names and paths ----

Path SplitPath(LPCWSTR text) {
  Path out;
  if (!text) return out;
  std::wstring s(text);
  if (!s.empty() && s[0] == L'\\') throw Status{ERROR_BAD_PATHNAME};
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(L'\\', i);
    if (j == std::wstring::npos) j = s.size();
    if (j > i) {
      if (j - i > 255) throw Status{ERROR_INVALID_PARAMETER};
      out.push_back(s.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

Path Join(Path a, const Path& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Is(const std::wstring& name, const wchar_t* folded) { return FoldCase(name) == folded; }

// Classes keys that WOW64 keeps apart for 32-bit programs; the rest of Classes is shared.
bool IsSplitClass(const std::wstring& name) {
  static const wchar_t* const kSplit[] = {L"CLSID", L"INTERFACE", L"DIRECTSHOW", L"MEDIA TYPE",
                                          L"MEDIAFOUNDATION"};
  std::wstring f = FoldCase(name);
  for (const wchar_t* s : kSplit)
    if (f == s) return true;
  return false;
}

bool Redirects(int view) { return view == 32 && IsWindows64(); }

// Keys below HKLM\SOFTWARE that both views share, as Windows 7 and later keep them (on Vista and
// XP the ones marked false were redirected). Their subkeys share with them.
struct SharedKey {
  const wchar_t* path;  // below SOFTWARE, in folded case
  bool beforeWindows7;
};
const SharedKey kSharedKeys[] = {
    {L"CLIENTS", false},
    {L"MICROSOFT\\COM3", false},
    {L"MICROSOFT\\CRYPTOGRAPHY\\CALAIS\\CURRENT", true},
    {L"MICROSOFT\\CRYPTOGRAPHY\\CALAIS\\READERS", true},
    {L"MICROSOFT\\CRYPTOGRAPHY\\SERVICES", true},
    {L"MICROSOFT\\CTF\\SYSTEMSHARED", true},
    {L"MICROSOFT\\CTF\\TIP", true},
    {L"MICROSOFT\\DFS", true},
    {L"MICROSOFT\\DRIVER SIGNING", true},
    {L"MICROSOFT\\ENTERPRISECERTIFICATES", true},
    {L"MICROSOFT\\EVENTSYSTEM", false},
    {L"MICROSOFT\\MSMQ", true},
    {L"MICROSOFT\\NON-DRIVER SIGNING", true},
    {L"MICROSOFT\\NOTEPAD\\DEFAULTFONTS", false},
    {L"MICROSOFT\\OLE", false},
    {L"MICROSOFT\\RAS", true},
    {L"MICROSOFT\\RPC", false},
    {L"MICROSOFT\\SOFTWARE\\MICROSOFT\\SHARED TOOLS\\MSINFO", true},  // spelt so in the table
    {L"MICROSOFT\\SYSTEMCERTIFICATES", true},
    {L"MICROSOFT\\TERMSERVLICENSING", true},
    {L"MICROSOFT\\TRANSACTIONSERVER", true},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\APP PATHS", false},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\CONTROL PANEL\\CURSORS\\SCHEMES", true},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\EXPLORER\\AUTOPLAYHANDLERS", false},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\EXPLORER\\DRIVEICONS", false},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\EXPLORER\\KINDMAP", false},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\GROUP POLICY", true},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\POLICIES", true},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\PREVIEWHANDLERS", false},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\SETUP", true},
    {L"MICROSOFT\\WINDOWS\\CURRENTVERSION\\TELEPHONY\\LOCATIONS", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\CONSOLE", false},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTDPI", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTLINK", false},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTMAPPER", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTS", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTSUBSTITUTES", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\GRE_INITIALIZE", false},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\IMAGE FILE EXECUTION OPTIONS", false},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\LANGUAGE PACK", false},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\NETWORKCARDS", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PERFLIB", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PORTS", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PRINT", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PROFILELIST", true},
    {L"MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\TIME ZONES", true},
    {L"POLICIES", true},
    {L"REGISTEREDAPPLICATIONS", true},
};

bool BeforeWindows7() {
  auto major = MachineFact("/os/major", 10), minor = MachineFact("/os/minor", 0);
  DWORD ma = major.is_number() ? major.get<DWORD>() : 10, mi = minor.is_number() ? minor.get<DWORD>() : 0;
  return ma < 6 || (ma == 6 && mi < 1);
}

// Whether SOFTWARE\<p[1]>\... is one of the shared keys or below one.
bool IsSharedSoftwareKey(const Path& p) {
  std::wstring below;
  for (size_t i = 1; i < p.size(); ++i) {
    if (i > 1) below += L'\\';
    below += FoldCase(p[i]);
    for (const SharedKey& key : kSharedKeys)
      if (below == key.path) return key.beforeWindows7 || !BeforeWindows7();
  }
  return false;
}

// A path below the Classes key (the part after "...\Classes").
void RedirectClasses(Path& p, size_t classesAt) {
  size_t first = classesAt + 1;
  if (p.size() > first && !Is(p[first], L"WOW6432NODE") && IsSplitClass(p[first]))
    p.insert(p.begin() + first, L"Wow6432Node");
}

// Where a path below HKEY_LOCAL_MACHINE lands in a view.
Path MachinePath(Path p, int view) {
  if (!Redirects(view) || p.empty() || !Is(p[0], L"SOFTWARE")) return p;
  if (p.size() >= 2 && Is(p[1], L"WOW6432NODE")) return p;
  if (p.size() >= 2 && Is(p[1], L"CLASSES")) {
    RedirectClasses(p, 1);
    return p;
  }
  if (IsSharedSoftwareKey(p)) return p;
  p.insert(p.begin() + 1, L"WOW6432Node");
  return p;
}

// Where a path below HKEY_USERS lands: only <user>\Software\Classes has a 32-bit part.
Path UsersPath(Path p, int view) {
  if (Redirects(view) && p.size() >= 4 && Is(p[1], L"SOFTWARE") && Is(p[2], L"CLASSES")) RedirectClasses(p, 2);
  return p;
}

Path MachineClassesPath(const Path& rel, int view) { return MachinePath(Join({L"SOFTWARE", L"Classes"}, rel), view); }
Path UserClassesPath(const Path& rel, int view) {
  return UsersPath(Join({UserSid(), L"Software", L"Classes"}, rel), view);
}

// ---- nodes ----

int64_t Child(int64_t parent, const std::wstring& name) {
  Stmt s("SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
  s.Bind(1, parent).Bind(2, Folded(name));
  return s.Step() ? s.Int(0) : 0;
}

int64_t Walk(int64_t from, const Path& path) {
  for (const auto& name : path) {
    from = Child(from, name);
    if (!from) return 0;
  }
  return from;
}

bool NodeExists(int64_t id) {
  Stmt s("SELECT 1 FROM keys WHERE id = ?1");
  s.Bind(1, id);
  return s.Step();
}

struct NodeInfo {
  int64_t parent = 0;
  DWORD deny = 0;
  bool isVolatile = false;
};

NodeInfo Info(int64_t id) {
  Stmt s("SELECT IFNULL(parent, 0), deny, volatile FROM keys WHERE id = ?1");
  s.Bind(1, id);
  NodeInfo info;
  if (s.Step()) {
    info.parent = s.Int(0);
    info.deny = static_cast<DWORD>(s.Int(1));
    info.isVolatile = s.Int(2) != 0;
  }
  return info;
}

int64_t InsertNode(int64_t parent, const std::wstring& name, const std::wstring& keyClass, bool isVolatile) {
  Stmt s("INSERT INTO keys(parent, name, folded, class, volatile, written) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.Bind(1, parent).Bind(2, Utf8(name)).Bind(3, Folded(name)).Bind(4, Utf8(keyClass));
  s.Bind(5, isVolatile ? 1 : 0).Bind(6, NowFileTime());
  s.Step();
  return LastInsertId();
}

// Creates what is missing of the path. A new key needs a parent that may be written, and
// below a volatile key only volatile keys can be made.
int64_t CreatePath(int64_t from, const Path& path, DWORD options, const std::wstring& keyClass, bool* created) {
  bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
  for (const auto& name : path) {
    int64_t next = Child(from, name);
    if (!next) {
      NodeInfo parent = Info(from);
      if (parent.deny & WINSIM_DENY_WRITE) throw Status{ERROR_ACCESS_DENIED};
      if (parent.isVolatile && !isVolatile) throw Status{ERROR_CHILD_MUST_BE_VOLATILE};
      next = InsertNode(from, name, keyClass, isVolatile);
      if (created) *created = true;
    }
    from = next;
  }
  return from;
}

// Roots of the predefined keys, made on first use.
int64_t EnsureRootPath(int64_t hive, const Path& path) {
  if (int64_t id = Walk(hive, path)) return id;
  Txn txn(true);
  int64_t id = CreatePath(hive, path, 0, L"", nullptr);
  txn.Commit();
  return id;
}

void Touch(int64_t id) {
  Stmt s("UPDATE keys SET written = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, NowFileTime());
  s.Step();
}

// ---- handles ----

int DefaultView() { return IsWow64Image() ? 32 : 64; }

bool IsPredefined(HKEY h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) && v <= reinterpret_cast<uintptr_t>(HKEY_CURRENT_CONFIG);
}

Key Predefined(HKEY h) {
  Key k;
  k.view = DefaultView();
  k.access = KEY_ALL_ACCESS;
  k.predefined = true;
  if (h == HKEY_LOCAL_MACHINE) {
    k.hive = Hive::Machine;
    k.node = kMachineNode;
  } else if (h == HKEY_USERS) {
    k.hive = Hive::Users;
    k.node = kUsersNode;
  } else if (h == HKEY_CURRENT_USER) {
    k.hive = Hive::Users;
    k.logical = {UserSid()};
    k.node = EnsureRootPath(kUsersNode, k.logical);
  } else if (h == HKEY_CURRENT_CONFIG) {
    k.hive = Hive::Machine;
    k.logical = {L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"};
    k.node = EnsureRootPath(kMachineNode, k.logical);
  } else if (h == HKEY_CLASSES_ROOT) {
    k.hive = Hive::Classes;
    k.node = EnsureRootPath(kMachineNode, {L"SOFTWARE", L"Classes"});
    k.userNode = EnsureRootPath(kUsersNode, {UserSid(), L"Software", L"Classes"});
  } else {
    throw Status{ERROR_INVALID_HANDLE};
  }
  return k;
}

Key Resolve(HKEY h) {
  if (!h) throw Status{ERROR_INVALID_HANDLE};
  if (IsPredefined(h)) return Predefined(h);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) throw Status{ERROR_INVALID_HANDLE};
  return *it->second;
}

HKEY NewHandle(const Key& k) {
  g_nextHandle += 4;
  g_handles[g_nextHandle] = std::make_shared<Key>(k);
  return reinterpret_cast<HKEY>(g_nextHandle);
}

// A key deleted while a handle is open on it stays deleted for that handle.
void CheckAlive(const Key& k) {
  if (k.predefined) return;
  if ((k.node && !NodeExists(k.node)) || (k.userNode && !NodeExists(k.userNode))) throw Status{ERROR_KEY_DELETED};
}

REGSAM MapAccess(REGSAM sam) {
  REGSAM a = sam & ~(KEY_WOW64_RES | 0xF0000000u | MAXIMUM_ALLOWED);
  if (sam & GENERIC_READ) a |= KEY_READ;
  if (sam & GENERIC_WRITE) a |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  return a;
}

void CheckDeny(int64_t node, REGSAM access) {
  if (!node) return;
  DWORD deny = Info(node).deny;
  if (((deny & WINSIM_DENY_READ) && (access & kReadRights)) || ((deny & WINSIM_DENY_WRITE) && (access & kWriteRights)) ||
      ((deny & WINSIM_DENY_DELETE) && (access & DELETE)))
    throw Status{ERROR_ACCESS_DENIED};
}

// What an operation on an open key needs: the right in the handle, and no denial on the key.
void Need(const Key& k, REGSAM right) {
  CheckAlive(k);
  if (!(k.access & right)) throw Status{ERROR_ACCESS_DENIED};
  CheckDeny(k.Primary(), right);
}

int ViewOf(REGSAM sam, int inherited) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) throw Status{ERROR_INVALID_PARAMETER};
  if (sam & KEY_WOW64_64KEY) return 64;
  if (sam & KEY_WOW64_32KEY) return 32;
  return inherited;
}

// Opens (or creates) a key below an open one.
Key OpenBelow(const Key& parent, const Path& sub, REGSAM sam, bool create, DWORD options,
              const std::wstring& keyClass, DWORD* disposition) {
  CheckAlive(parent);
  Key k;
  k.hive = parent.hive;
  k.view = ViewOf(sam, parent.view);
  k.logical = Join(parent.logical, sub);
  bool created = false;
  bool maximum = (sam & MAXIMUM_ALLOWED) != 0;  // everything the key allows
  k.access = MapAccess(sam);
  switch (k.hive) {
    case Hive::Machine:
    case Hive::Users: {
      int64_t hive = k.hive == Hive::Machine ? kMachineNode : kUsersNode;
      Path actual = k.hive == Hive::Machine ? MachinePath(k.logical, k.view) : UsersPath(k.logical, k.view);
      k.node = Walk(hive, actual);
      if (!k.node) {
        if (!create) throw Status{ERROR_FILE_NOT_FOUND};
        k.node = CreatePath(hive, actual, options, keyClass, &created);
      }
      break;
    }
    case Hive::Classes: {
      Path machine = MachineClassesPath(k.logical, k.view);
      k.node = Walk(kMachineNode, machine);
      k.userNode = Walk(kUsersNode, UserClassesPath(k.logical, k.view));
      if (!k.node && !k.userNode) {
        if (!create) throw Status{ERROR_FILE_NOT_FOUND};
        // A new class key goes to the machine, as for an elevated process, unless it is
        // made below a key that only the user has.
        if (parent.userNode && !parent.node)
          k.userNode = CreatePath(kUsersNode, UserClassesPath(k.logical, k.view), options, keyClass, &created);
        else
          k.node = CreatePath(kMachineNode, machine, options, keyClass, &created);
      }
      break;
    }
  }
  if (!created) {
    CheckDeny(k.Primary(), MapAccess(sam & ~MAXIMUM_ALLOWED));
    if (maximum) {
      DWORD deny = Info(k.Primary()).deny;
      if (deny & WINSIM_DENY_READ) k.access &= ~kReadRights;
      if (deny & WINSIM_DENY_WRITE) k.access &= ~kWriteRights;
      if (deny & WINSIM_DENY_DELETE) k.access &= ~DELETE;
    }
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  k.predefined = false;
  return k;
}

// ---- values ----

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string stored;
};

std::optional<Value> GetValue(int64_t node, const std::wstring& name) {
  Stmt s("SELECT name, type, data FROM vals WHERE key = ?1 AND folded = ?2");
  s.Bind(1, node).Bind(2, Folded(name));
  if (!s.Step()) return std::nullopt;
  return Value{FromUtf8(s.Text(0)), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
}

void PutValue(int64_t node, const std::wstring& name, DWORD type, const std::string& stored) {
  // An existing value keeps its name and its place in the enumeration.
  Stmt s("INSERT INTO vals(key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.Bind(1, node).Bind(2, Utf8(name)).Bind(3, Folded(name)).Bind(4, type).BindBlob(5, stored);
  s.Step();
  Touch(node);
}

// Text types leave the process as UTF-16LE; the caller's bytes are wchar_t.
std::string StoredForm(DWORD type, const BYTE* data, DWORD size) {
  if (!IsText(type)) return std::string(reinterpret_cast<const char*>(data), size);
  std::wstring w(size / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(&w[0], data, w.size() * sizeof(wchar_t));
  return ToUtf16LeBytes(w);
}

std::wstring StoredText(const std::string& stored) {
  std::wstring w = FromUtf16LeBytes(stored.data(), stored.size());
  if (stored.size() % 2) w += static_cast<wchar_t>(static_cast<unsigned char>(stored.back()));
  return w;
}

std::string CallerForm(DWORD type, const std::string& stored) {
  if (!IsText(type)) return stored;
  std::wstring w = StoredText(stored);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

// An upper bound of CallerForm's size, without decoding.
DWORD CallerSizeBound(DWORD type, size_t storedBytes) {
  return static_cast<DWORD>(IsText(type) ? (storedBytes + 1) / 2 * sizeof(wchar_t) : storedBytes);
}

// Copies bytes out the way RegQueryValueExW does: a size query without a buffer, ERROR_MORE_DATA
// with the needed size when the buffer is short.
LONG CopyOut(const std::string& bytes, LPBYTE data, LPDWORD size) {
  if (!data) {
    if (size) *size = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
  }
  if (*size < bytes.size()) {
    *size = static_cast<DWORD>(bytes.size());
    return ERROR_MORE_DATA;
  }
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return ERROR_SUCCESS;
}

LONG CopyName(const std::wstring& name, LPWSTR out, LPDWORD chars) {
  if (name.size() >= *chars) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// ---- subkeys ----

struct ChildInfo {
  std::string folded;
  std::wstring name;
  std::wstring keyClass;
  int64_t written = 0;
};

std::vector<ChildInfo> ChildrenOf(int64_t node) {
  std::vector<ChildInfo> out;
  if (!node) return out;
  Stmt s("SELECT folded, name, class, written FROM keys WHERE parent = ?1 ORDER BY folded");
  s.Bind(1, node);
  while (s.Step()) out.push_back({s.Text(0), FromUtf8(s.Text(1)), FromUtf8(s.Text(2)), s.Int(3)});
  return out;
}

// The subkeys seen through a key: the union of both sides in the merged classes.
std::vector<ChildInfo> Children(const Key& k) {
  if (k.hive != Hive::Classes) return ChildrenOf(k.node);
  std::vector<ChildInfo> user = ChildrenOf(k.userNode), machine = ChildrenOf(k.node), out;
  std::merge(user.begin(), user.end(), machine.begin(), machine.end(), std::back_inserter(out),
             [](const ChildInfo& a, const ChildInfo& b) { return a.folded < b.folded; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ChildInfo& a, const ChildInfo& b) { return a.folded == b.folded; }),
            out.end());
  return out;
}

std::optional<ChildInfo> ChildAt(const Key& k, DWORD index) {
  if (k.hive == Hive::Classes) {
    auto all = Children(k);
    if (index >= all.size()) return std::nullopt;
    return all[index];
  }
  Stmt s("SELECT folded, name, class, written FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
  s.Bind(1, k.node).Bind(2, index);
  if (!s.Step()) return std::nullopt;
  return ChildInfo{s.Text(0), FromUtf8(s.Text(1)), FromUtf8(s.Text(2)), s.Int(3)};
}

bool HasChildren(int64_t node) {
  Stmt s("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  s.Bind(1, node);
  return s.Step();
}

// Keys of the tree below node (itself included or not) that refuse deletion.
bool TreeDeniesDelete(int64_t node, bool withRoot) {
  Stmt s("WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
         "SELECT 1 FROM keys WHERE id IN t AND (deny & 4) != 0 AND (?2 OR id != ?1) LIMIT 1");
  s.Bind(1, node).Bind(2, withRoot ? 1 : 0);
  return s.Step();
}

// Hive roots and the keys right below them (HKLM\SOFTWARE, HKU\<sid>) are mount points.
bool IsMountPoint(int64_t node) {
  int64_t parent = Info(node).parent;
  return parent == 0 || parent == kMachineNode || parent == kUsersNode;
}

void DeleteNode(int64_t node) {
  Stmt s("DELETE FROM keys WHERE id = ?1");
  s.Bind(1, node);
  s.Step();
}

void CopyNode(int64_t from, int64_t to, const std::set<int64_t>& source) {
  struct Row {
    std::wstring name;
    DWORD type;
    std::string data;
  };
  std::vector<Row> values;
  {
    Stmt s("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY seq");
    s.Bind(1, from);
    while (s.Step()) values.push_back({FromUtf8(s.Text(0)), static_cast<DWORD>(s.Int(1)), s.Blob(2)});
  }
  for (const auto& v : values) PutValue(to, v.name, v.type, v.data);
  std::vector<std::pair<int64_t, ChildInfo>> kids;
  {
    Stmt s("SELECT id, folded, name, class, written FROM keys WHERE parent = ?1 ORDER BY folded");
    s.Bind(1, from);
    while (s.Step()) kids.push_back({s.Int(0), {s.Text(1), FromUtf8(s.Text(2)), FromUtf8(s.Text(3)), s.Int(4)}});
  }
  bool toVolatile = Info(to).isVolatile;
  for (const auto& [id, info] : kids) {
    if (!source.count(id)) continue;  // made by this copy (destination inside the source)
    int64_t target = Child(to, info.name);
    if (!target) target = InsertNode(to, info.name, info.keyClass, toVolatile);
    CopyNode(id, target, source);
  }
}

std::set<int64_t> Subtree(int64_t node) {
  std::set<int64_t> out;
  Stmt s("WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
         "SELECT id FROM t");
  s.Bind(1, node);
  while (s.Step()) out.insert(s.Int(0));
  return out;
}

// ---- environment strings for RegGetValueW ----

// REG_EXPAND_SZ is expanded with the process's Windows environment, as Windows does.
std::wstring Expand(const std::wstring& text) {
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) return text;
  std::wstring out(needed, L'\0');
  DWORD written = ExpandEnvironmentStringsW(text.c_str(), &out[0], needed);
  if (written == 0 || written > needed) return text;
  out.resize(written - 1);
  return out;
}

DWORD TypeBit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

LONG OpenKey(HKEY key, LPCWSTR subKey, REGSAM sam, bool create, DWORD options, LPCWSTR keyClass, PHKEY result,
             LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key parent = Resolve(key);
    Path sub = SplitPath(subKey);
    Txn txn(create);
    Key k = OpenBelow(parent, sub, sam, create, options, keyClass ? keyClass : L"", disposition);
    txn.Commit();
    *result = NewHandle(k);
    return ERROR_SUCCESS;
  });
}

}  // namespace

}  // namespace winsim::registry

using namespace winsim::registry;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  (void)options;
  return OpenKey(key, subKey, desired, false, 0, nullptr, result, nullptr);
}

LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  if (result && (!subKey || !*subKey)) {
    // The same handle back, as Windows gives it.
    LONG rc = Run([&]() -> LONG {
      Resolve(key);
      return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS) *result = key;
    return rc;
  }
  return OpenKey(key, subKey, MAXIMUM_ALLOWED, false, 0, nullptr, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                     const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) {
  (void)reserved;
  (void)security;
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return OpenKey(key, subKey, desired, true, options, keyClass, result, disposition);
}

LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return OpenKey(key, subKey ? subKey : L"", MAXIMUM_ALLOWED, true, 0, nullptr, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  return Run([&]() -> LONG {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    return g_handles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

LONG RegFlushKey(HKEY key) {
  return Run([&]() -> LONG {
    Txn txn(false);
    CheckAlive(Resolve(key));
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(false);
    Need(k, KEY_QUERY_VALUE);
    auto v = GetValue(k.Primary(), valueName ? valueName : L"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    return CopyOut(CallerForm(v->type, v->stored), data, size);
  });
}

LONG RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                  LPDWORD size) {
  DWORD wanted = flags & RRF_RT_ANY;
  bool expand = !(flags & RRF_NOEXPAND);
  if (!wanted || (data && !size) || ((flags & RRF_WOW64_MASK) == RRF_WOW64_MASK) ||
      (expand && wanted == RRF_RT_REG_EXPAND_SZ))
    return ERROR_INVALID_PARAMETER;
  auto zero = [&] {
    if ((flags & RRF_ZEROONFAILURE) && data && size) std::memset(data, 0, *size);
  };
  LONG rc = Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(false);
    Path sub = SplitPath(subKey);
    if (!sub.empty()) {
      REGSAM view = (flags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY : (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : 0;
      k = OpenBelow(k, sub, KEY_QUERY_VALUE | view, false, 0, L"", nullptr);
    }
    Need(k, KEY_QUERY_VALUE);
    auto v = GetValue(k.Primary(), valueName ? valueName : L"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    DWORD t = v->type;
    std::string bytes;
    if (IsText(t)) {
      std::wstring text = StoredText(v->stored);
      if (t == REG_EXPAND_SZ && expand) {
        size_t nul = text.find(L'\0');
        text = Expand(text.substr(0, nul)) + L'\0';
        t = REG_SZ;
      }
      // Strings come back terminated; a multi-string with its closing empty string.
      if (text.empty() || text.back() != L'\0') text += L'\0';
      if (t == REG_MULTI_SZ && text.size() >= 2 && text[text.size() - 2] != L'\0') text += L'\0';
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    } else {
      bytes = v->stored;
    }
    if (!(TypeBit(t) & wanted)) return ERROR_UNSUPPORTED_TYPE;
    if ((wanted == RRF_RT_DWORD || wanted == RRF_RT_REG_DWORD) && bytes.size() != 4) return ERROR_DATATYPE_MISMATCH;
    if ((wanted == RRF_RT_QWORD || wanted == RRF_RT_REG_QWORD) && bytes.size() != 8) return ERROR_DATATYPE_MISMATCH;
    if (type) *type = t;
    return CopyOut(bytes, static_cast<LPBYTE>(data), size);
  });
  if (rc != ERROR_SUCCESS) zero();
  return rc;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  (void)reserved;
  if (!data && size) return ERROR_NOACCESS;
  if (valueName && std::wcslen(valueName) > 16383) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(true);
    Need(k, KEY_SET_VALUE);
    PutValue(k.Primary(), valueName ? valueName : L"", type, StoredForm(type, data, size));
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, LPCVOID data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(true);
    Path sub = SplitPath(subKey);
    if (!sub.empty()) k = OpenBelow(k, sub, KEY_SET_VALUE, true, 0, L"", nullptr);
    Need(k, KEY_SET_VALUE);
    PutValue(k.Primary(), valueName ? valueName : L"", type, StoredForm(type, static_cast<const BYTE*>(data), size));
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(true);
    Need(k, KEY_SET_VALUE);
    Stmt s("DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    s.Bind(1, k.Primary()).Bind(2, Folded(valueName ? valueName : L""));
    s.Step();
    if (sqlite3_changes(Store()) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(k.Primary());
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
  (void)reserved;
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key parent = Resolve(key);
    Txn txn(true);
    Path sub = SplitPath(subKey);
    Key k = sub.empty() ? parent : OpenBelow(parent, sub, DELETE | (view & KEY_WOW64_RES), false, 0, L"", nullptr);
    CheckAlive(k);
    if (k.predefined) return ERROR_ACCESS_DENIED;
    int64_t node = k.Primary();
    CheckDeny(node, DELETE);
    if (IsMountPoint(node) || HasChildren(node)) return ERROR_ACCESS_DENIED;
    DeleteNode(node);
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  return Run([&]() -> LONG {
    Key parent = Resolve(key);
    Txn txn(true);
    Path sub = SplitPath(subKey);
    bool whole = !sub.empty();
    Key k = whole ? OpenBelow(parent, sub, KEY_READ | DELETE, false, 0, L"", nullptr) : parent;
    CheckAlive(k);
    if (!whole) CheckDeny(k.Primary(), KEY_READ);
    // Both sides of a merged class key go.
    std::vector<int64_t> nodes;
    if (k.userNode) nodes.push_back(k.userNode);
    if (k.node) nodes.push_back(k.node);
    for (int64_t node : nodes) {
      if (TreeDeniesDelete(node, whole) || (whole && IsMountPoint(node))) return ERROR_ACCESS_DENIED;
    }
    for (int64_t node : nodes) {
      if (whole) {
        DeleteNode(node);
      } else {
        Stmt kids("DELETE FROM keys WHERE parent = ?1");
        kids.Bind(1, node);
        kids.Step();
        Stmt vals("DELETE FROM vals WHERE key = ?1");
        vals.Bind(1, node);
        vals.Step();
        Touch(node);
      }
    }
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegCopyTreeW(HKEY source, LPCWSTR subKey, HKEY destination) {
  return Run([&]() -> LONG {
    Key from = Resolve(source);
    Key to = Resolve(destination);
    Txn txn(true);
    Path sub = SplitPath(subKey);
    if (!sub.empty()) from = OpenBelow(from, sub, KEY_READ, false, 0, L"", nullptr);
    Need(from, KEY_READ);
    Need(to, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    CopyNode(from.Primary(), to.Primary(), Subtree(from.Primary()));
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime) {
  if (!name || !nameChars || reserved || (keyClass && !classChars)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(false);
    Need(k, KEY_ENUMERATE_SUB_KEYS);
    auto child = ChildAt(k, index);
    if (!child) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = CopyName(child->name, name, nameChars)) return rc;
    if (keyClass) {
      if (LONG rc = CopyName(child->keyClass, keyClass, classChars)) return rc;
    } else if (classChars) {
      *classChars = static_cast<DWORD>(child->keyClass.size());
    }
    if (lastWriteTime) {
      lastWriteTime->dwLowDateTime = static_cast<DWORD>(child->written);
      lastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(child->written) >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameChars) {
  return RegEnumKeyExW(key, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD size) {
  if (!name || !nameChars || reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(false);
    Need(k, KEY_QUERY_VALUE);
    Stmt s("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
    s.Bind(1, k.Primary()).Bind(2, index);
    if (!s.Step()) return ERROR_NO_MORE_ITEMS;
    std::wstring valueName = winsim::FromUtf8(s.Text(0));
    DWORD t = static_cast<DWORD>(s.Int(1));
    std::string bytes = CallerForm(t, s.Blob(2));
    if (LONG rc = CopyName(valueName, name, nameChars)) return rc;
    if (type) *type = t;
    return CopyOut(bytes, data, size);
  });
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                      LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
  if (reserved || (keyClass && !classChars)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> LONG {
    Key k = Resolve(key);
    Txn txn(false);
    Need(k, KEY_QUERY_VALUE);
    int64_t node = k.Primary();
    std::wstring ownClass;
    int64_t written = 0;
    {
      Stmt s("SELECT class, written FROM keys WHERE id = ?1");
      s.Bind(1, node);
      if (s.Step()) {
        ownClass = winsim::FromUtf8(s.Text(0));
        written = s.Int(1);
      }
    }
    if (keyClass) {
      if (LONG rc = CopyName(ownClass, keyClass, classChars)) return rc;
    } else if (classChars) {
      *classChars = static_cast<DWORD>(ownClass.size());
    }
    auto kids = Children(k);
    DWORD maxKey = 0, maxClass = 0;
    for (const auto& c : kids) {
      maxKey = std::max<DWORD>(maxKey, static_cast<DWORD>(c.name.size()));
      maxClass = std::max<DWORD>(maxClass, static_cast<DWORD>(c.keyClass.size()));
    }
    DWORD count = 0, maxName = 0, maxData = 0;
    Stmt s("SELECT length(name), type, length(data) FROM vals WHERE key = ?1");
    s.Bind(1, node);
    while (s.Step()) {
      ++count;
      maxName = std::max<DWORD>(maxName, static_cast<DWORD>(s.Int(0)));
      maxData = std::max<DWORD>(maxData, CallerSizeBound(static_cast<DWORD>(s.Int(1)), s.Int(2)));
    }
    if (subKeys) *subKeys = static_cast<DWORD>(kids.size());
    if (maxSubKeyChars) *maxSubKeyChars = maxKey;
    if (maxClassChars) *maxClassChars = maxClass;
    if (values) *values = count;
    if (maxValueNameChars) *maxValueNameChars = maxName;
    if (maxValueBytes) *maxValueBytes = maxData;
    if (securityDescriptorBytes) *securityDescriptorBytes = 0;
    if (lastWriteTime) {
      lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
      lastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) >> 32);
    }
    return ERROR_SUCCESS;
  });
}

namespace winsim {

LONG DenyRegistryKey(HKEY root, const std::wstring& subKey, DWORD what, REGSAM view) {
  return Run([&]() -> LONG {
    Key parent = Resolve(root);
    Txn txn(true);
    Key k = OpenBelow(parent, SplitPath(subKey.c_str()), view & KEY_WOW64_RES, true, 0, L"", nullptr);
    Stmt s("UPDATE keys SET deny = ?2 WHERE id = ?1");
    s.Bind(1, k.Primary()).Bind(2, what & (WINSIM_DENY_READ | WINSIM_DENY_WRITE | WINSIM_DENY_DELETE));
    s.Step();
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

void DeleteVolatileRegistryKeys() {
  Run([&]() -> LONG {
    Txn txn(true);
    Exec("DELETE FROM keys WHERE volatile != 0");
    txn.Commit();
    return ERROR_SUCCESS;
  });
}

}  // namespace winsim
