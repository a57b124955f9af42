// The engine's planning: reading a package's tables and deciding, as plain data, what an
// installation would lay down where. Nothing here changes the machine.
#include "winsim/msi_plan.h"

#include "msi_internal.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <libgcab.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <sys/stat.h>

namespace winsim::msi {

namespace {

// Only these four characters, whatever the locale says; ParseCommandLine and SplitList both
// separate by them.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

using Row = std::vector<std::wstring>;

// All rows of a query as text (integers in decimal, null as ""); a missing table gives none.
std::vector<Row> Select(LibmsiDatabase* db, const char* sql, LibmsiRecord* params = nullptr) {
  // Every field is copied into a string of its own, so no row depends on the query after it
  // closes. A row has one entry for each column the SELECT names, null ones included, which is
  // what lets callers index r[0], r[1] and so on without checking the size.
  std::vector<Row> rows;
  GError* error = nullptr;
  GRef<LibmsiQuery> q(libmsi_query_new(db, sql, &error));
  g_clear_error(&error);
  // A query that fails looks the same to callers as a table without rows. Optional tables thus
  // need no special case, and ReadPackageTables checks for itself that the one table it insists on
  // has rows.
  if (!q || !libmsi_query_execute(q.get(), params, &error)) {
    g_clear_error(&error);
    return rows;
  }
  while (LibmsiRecord* r = libmsi_query_fetch(q.get(), &error)) {
    Row row;
    for (guint i = 1; i <= libmsi_record_get_field_count(r); ++i) {
      gchar* s = libmsi_record_get_string(r, i);
      row.push_back(s ? FromUtf8(s) : std::wstring());
      g_free(s);
    }
    rows.push_back(std::move(row));
    g_object_unref(r);
  }
  g_clear_error(&error);
  libmsi_query_close(q.get(), nullptr);
  return rows;
}

// The whole text has to be a number: "12" gives 12, while "12a" and "" give the fallback.
int ToInt(const std::wstring& text, int fallback = 0) {
  if (text.empty()) return fallback;
  wchar_t* end = nullptr;
  long v = std::wcstol(text.c_str(), &end, 10);
  return end && *end == 0 ? static_cast<int>(v) : fallback;
}

// Directory paths in a plan end with a backslash, so that names can simply be appended to them.
std::wstring WithSlash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

// A path that cannot be made full is kept as it was given, apart from the closing backslash.
std::wstring Normalized(const std::wstring& path) {
  auto full = FullWindowsPath(path);
  return WithSlash(full ? *full : path);
}

// Unset, empty and "0" mean an installation for one user; any other value, such as "1" or "2",
// means one for the machine.
bool PerMachine(const PropertyMap& props) {
  auto it = props.find(L"ALLUSERS");
  return it != props.end() && !it->second.empty() && it->second != L"0";
}

// The installer's system folder properties, as this machine has them.
bool StandardFolder(const std::wstring& id, const PropertyMap& props, std::wstring* path) {
  const bool win64 = IsWindows64();
  const std::wstring windows = WithSlash(WindowsDirectory());
  const std::wstring profile = WithSlash(UserProfileDirectory());
  const std::wstring programFiles32 = win64 ? L"C:\\Program Files (x86)\\" : L"C:\\Program Files\\";
  const bool machine = PerMachine(props);
  const std::map<std::wstring, std::wstring> folders = {
      {L"ProgramFilesFolder", programFiles32},
      {L"CommonFilesFolder", programFiles32 + L"Common Files\\"},
      {L"WindowsFolder", windows},
      {L"SystemFolder", windows + (win64 ? L"SysWOW64\\" : L"System32\\")},
      {L"CommonAppDataFolder", L"C:\\ProgramData\\"},
      {L"AppDataFolder", profile + L"AppData\\Roaming\\"},
      {L"LocalAppDataFolder", profile + L"AppData\\Local\\"},
      {L"TempFolder", profile + L"AppData\\Local\\Temp\\"},
      {L"DesktopFolder", machine ? L"C:\\Users\\Public\\Desktop\\" : profile + L"Desktop\\"},
      {L"ProgramMenuFolder", (machine ? L"C:\\ProgramData\\" : profile + L"AppData\\Roaming\\") +
                                 L"Microsoft\\Windows\\Start Menu\\Programs\\"},
  };
  auto it = folders.find(id);
  if (it != folders.end()) {
    *path = it->second;
    return true;
  }
  // The 64-bit folders exist only on 64-bit Windows.
  if (win64 && id == L"ProgramFiles64Folder") *path = L"C:\\Program Files\\";
  else if (win64 && id == L"CommonFiles64Folder") *path = L"C:\\Program Files\\Common Files\\";
  else if (win64 && id == L"System64Folder") *path = windows + L"System32\\";
  else return false;
  return true;
}

// [NAME] replaced by the property's value (an unknown one by nothing), as formatted text does.
// Formatted text: [PROPERTY] is the property's value; [#file] and [!file] are the full path of a
// file of the installation (empty when the file is not installed), as in shell commands.
std::wstring Format(const std::wstring& text, const PropertyMap& props,
                    const std::map<std::wstring, std::wstring>& files = {}) {
  // One pass from left to right; inserted values are not scanned again, so a value that holds
  // brackets stays as it is and cannot cause endless replacement. With A=1, "[A]-[B" becomes
  // "1-[B", as the second bracket is never closed.
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'[') {
      size_t close = text.find(L']', i + 1);
      if (close != std::wstring::npos) {
        std::wstring name = text.substr(i + 1, close - i - 1);
        const bool file = !name.empty() && (name[0] == L'#' || name[0] == L'!');
        if (file) name.erase(0, 1);
        // Brackets around anything but letters, digits, _ and . are ordinary text. Only the
        // opening bracket is copied then and the scan goes on behind it, so with A=1 the text "[x
        // [A]]" becomes "[x 1]".
        bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](wchar_t c) {
          return std::iswalnum(c) || c == L'_' || c == L'.';
        });
        if (plain) {
          if (file) {
            auto f = files.find(name);
            if (f != files.end()) out += f->second;
          } else {
            auto it = props.find(name);
            if (it != props.end()) out += it->second;
          }
          // Jumps to the closing bracket, which the loop's own step then passes. This happens for
          // unknown names too, which is how they vanish from the output.
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

bool IsAll(const std::wstring& value) { return value == L"ALL"; }

}  // namespace

std::wstring LongName(const std::wstring& name) {
  // A name may have the form target:source, each side short|long; the installed name is the long
  // one of the target. "APP~1|My App:SRC|Source" gives "My App", and "bin" stays "bin". The colon
  // is cut off first, so that a bar in the source part is not taken for the target's.
  std::wstring target = name.substr(0, name.find(L':'));
  size_t bar = target.find(L'|');
  return bar == std::wstring::npos ? target : target.substr(bar + 1);
}

UINT ParseCommandLine(const std::wstring& text, PropertyMap* properties) {
  // Parses NAME=value pairs separated by blanks into a map of its own, so *properties keeps its
  // content when the text is invalid. An empty or blank text is valid and gives no properties.
  PropertyMap parsed;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n) break;
    size_t start = i;
    while (i < n && text[i] != L'=' && !IsBlank(text[i])) ++i;
    // Refuses a word without =, a blank before the = and an empty name: "A", "A =1" and "=1" all
    // fail.
    if (i == n || text[i] != L'=' || i == start) return ERROR_INVALID_COMMAND_LINE;
    std::wstring name = text.substr(start, i - start);
    ++i;
    std::wstring value;
    // Quotes may begin and end anywhere in a value and only protect the blanks between them: A="x
    // y"z gives "x yz", and both A= and A="" give an empty value.
    while (i < n && !IsBlank(text[i])) {
      if (text[i] != L'"') {
        value += text[i++];
        continue;
      }
      ++i;
      for (;;) {
        // The text ended inside quotes. Without this check the loop would read past the end.
        if (i == n) return ERROR_INVALID_COMMAND_LINE;
        if (text[i] == L'"') {
          // Two quotes in a row inside a quoted part stand for one: "a""b" gives a"b. A single one
          // closes the part.
          if (i + 1 < n && text[i + 1] == L'"') {
            value += L'"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text[i++];
      }
    }
    // When a name is given twice, the later value wins.
    parsed[name] = value;
  }
  *properties = std::move(parsed);
  return ERROR_SUCCESS;
}

std::vector<std::wstring> SplitList(const std::wstring& value) {
  std::vector<std::wstring> out;
  size_t start = 0;
  // The last item has no comma behind it and is ended by the text's size; start then becomes size
  // + 1, which ends the loop. "a, ,b" gives a and b, since items that are blank after trimming are
  // dropped.
  while (start <= value.size()) {
    size_t comma = value.find(L',', start);
    if (comma == std::wstring::npos) comma = value.size();
    std::wstring item = value.substr(start, comma - start);
    size_t a = 0, b = item.size();
    while (a < b && IsBlank(item[a])) ++a;
    while (b > a && IsBlank(item[b - 1])) --b;
    if (b > a) out.push_back(item.substr(a, b - a));
    start = comma + 1;
  }
  return out;
}

UINT ReadPackage(const std::wstring& windowsPath, Package* package) {
  auto host = HostPath(windowsPath);
  struct stat st;
  // A file that is not there is told apart from one that is there but cannot be opened as a
  // package, which gives ERROR_INSTALL_PACKAGE_INVALID below.
  if (!host || ::stat(host->c_str(), &st) != 0) return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  std::shared_ptr<Database> database;
  if (OpenPackage(windowsPath, &database) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  // Held until the return, because the tables are read through a shared database.
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  Package p;
  if (UINT status = ReadPackageTables(database->db.get(), &p)) return status;
  // Set here because ReadPackageTables sees only a database and cannot know where it came from.
  p.path = FullWindowsPath(windowsPath).value_or(windowsPath);
  *package = std::move(p);
  return ERROR_SUCCESS;
}

UINT ReadPackageTables(LibmsiDatabase* db, Package* package) {
  Package p;
  auto properties = Select(db, "SELECT `Property`, `Value` FROM `Property`");
  // A package without any property, or whose Property table cannot be read, is refused. The other
  // tables may be missing and then leave their lists empty.
  if (properties.empty()) return ERROR_INSTALL_PACKAGE_INVALID;
  for (auto& r : properties) p.properties[r[0]] = r[1];

  GError* error = nullptr;
  GRef<LibmsiSummaryInfo> summary(libmsi_summary_info_new(db, 0, &error));
  g_clear_error(&error);
  // A text of the summary, when it is stored as one: libmsi hands out a damaged summary's number
  // as if it were the text's address.
  auto text = [&](LibmsiProperty property) {
    std::wstring value;
    if (libmsi_summary_info_get_property_type(summary.get(), property, &error) == LIBMSI_PROPERTY_TYPE_STRING) {
      g_clear_error(&error);
      const gchar* t = libmsi_summary_info_get_string(summary.get(), property, &error);
      if (t) value = FromUtf8(t);
    }
    g_clear_error(&error);
    return value;
  };
  if (summary) {
    const std::wstring tmpl = text(LIBMSI_PROPERTY_TEMPLATE);
    // The template has the form platform;languages: "x64;1033" gives x64, and ";1033" gives Intel.
    // Without summary information the platform stays empty and the package counts as 32-bit.
    p.platform = tmpl.substr(0, tmpl.find(L';'));
    if (p.platform.empty()) p.platform = L"Intel";  // the installer's default
    p.packageCode = text(LIBMSI_PROPERTY_UUID);
  }
  p.is64Bit = p.platform == L"x64" || p.platform == L"Intel64" || p.platform == L"Arm64" || p.platform == L"AMD64";

  for (auto& r : Select(db, "SELECT `Feature`, `Feature_Parent`, `Title`, `Level`, `Display`, `Attributes` FROM `Feature`"))
    p.features.push_back({r[0], r[1], r[2], ToInt(r[3]), ToInt(r[4]), ToInt(r[5])});
  for (auto& r : Select(db, "SELECT `Feature_`, `Component_` FROM `FeatureComponents`"))
    p.featureComponents.emplace_back(r[0], r[1]);
  for (auto& r : Select(db, "SELECT `Component`, `ComponentId`, `Directory_`, `KeyPath`, `Attributes` FROM `Component`"))
    p.components.push_back({r[0], r[1], r[2], r[3], ToInt(r[4])});
  for (auto& r : Select(db, "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`"))
    p.directories.push_back({r[0], r[1], r[2]});
  // A negative or unreadable size becomes 0. Converted directly, -1 would turn into an enormous
  // unsigned size and spoil the plan's total.
  for (auto& r : Select(db, "SELECT `File`, `Component_`, `FileName`, `FileSize`, `Sequence` FROM `File`"))
    p.files.push_back({r[0], r[1], r[2], static_cast<uint64_t>(std::max(0, ToInt(r[3]))), ToInt(r[4])});
  for (auto& r : Select(db, "SELECT `Registry`, `Root`, `Key`, `Name`, `Value`, `Component_` FROM `Registry`"))
    p.registry.push_back({r[0], ToInt(r[1]), r[2], r[3], r[4], r[5]});
  // The braces fill the structure by position, and here that order differs from the query's:
  // ActionProperty (r[5]) goes before Attributes (r[4]).
  for (auto& r : Select(db, "SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Language`, `Attributes`, "
                            "`ActionProperty` FROM `Upgrade`"))
    p.upgrades.push_back({r[0], r[1], r[2], r[3], r[5], ToInt(r[4])});
  for (auto& r : Select(db, "SELECT `DiskId`, `LastSequence`, `Cabinet` FROM `Media`"))
    p.media.push_back({ToInt(r[0]), ToInt(r[1]), r[2]});
  for (auto& r : Select(db, "SELECT `Condition`, `Description` FROM `LaunchCondition`")) p.launchConditions.emplace_back(r[0], r[1]);
  *package = std::move(p);
  return ERROR_SUCCESS;
}

UINT PlanInstall(const Package& package, const PropertyMap& commandLine, const std::set<std::wstring>& installedFeatures,
                 InstallPlan* out) {
  InstallPlan plan;
  // Every failure leaves through here, so *out always carries the reason, along with whatever had
  // been planned by then. The text is taken by value, which lets a caller pass plan.error itself.
  auto fail = [&](UINT status, std::wstring why) {
    plan.error = std::move(why);
    *out = std::move(plan);
    return status;
  };
  if (package.is64Bit && !IsWindows64())
    return fail(ERROR_INSTALL_PLATFORM_UNSUPPORTED, L"a " + package.platform + L" package needs 64-bit Windows");

  plan.properties = package.properties;
  // The command line goes over the package's own values, so everything below, from the install
  // level to directory paths, sees the user's choice.
  for (auto& [name, value] : commandLine) plan.properties[name] = value;
  auto prop = [&](const wchar_t* name) {
    auto it = plan.properties.find(name);
    return it == plan.properties.end() ? std::wstring() : it->second;
  };

  // Features: the install level decides unless the command line names features itself.
  std::map<std::wstring, const PackageFeature*> features;
  // The maps by name hold pointers into the package, which stays unchanged during planning. They
  // are indexed only after count has found the name, since indexing an unknown one would add a
  // null pointer.
  for (auto& f : package.features) features[f.name] = &f;
  const int installLevel = ToInt(prop(L"INSTALLLEVEL"), 1);
  const std::wstring addLocal = prop(L"ADDLOCAL"), remove = prop(L"REMOVE"), reinstall = prop(L"REINSTALL");
  // Once any of the three lists is given, levels no longer matter and planning starts from what is
  // installed now. Otherwise a feature is chosen when its level lies from 1 to the install level:
  // with INSTALLLEVEL=3, level 3 is in, while 4 and 0 are out.
  const bool explicitSelection = !addLocal.empty() || !remove.empty() || !reinstall.empty();
  for (auto& f : package.features) {
    bool local = explicitSelection ? installedFeatures.count(f.name) > 0
                                   : f.level != 0 && f.level <= installLevel;
    plan.features[f.name] = local ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
  }
  auto named = [&](const std::wstring& list, std::vector<std::wstring>* names) -> bool {
    // ALL stands for every feature, but only as the whole list and in capitals. An unknown name
    // stops the installation instead of being skipped.
    if (IsAll(list)) {
      for (auto& f : package.features) names->push_back(f.name);
      return true;
    }
    for (auto& n : SplitList(list)) {
      if (!features.count(n)) {
        plan.error = L"unknown feature " + n;
        return false;
      }
      names->push_back(n);
    }
    return true;
  };
  std::vector<std::wstring> adds, removes, reinstalls;
  if (!named(addLocal, &adds) || !named(remove, &removes) || !named(reinstall, &reinstalls))
    return fail(ERROR_INSTALL_FAILURE, plan.error);
  // A damaged Feature table may make a feature its own ancestor: no chain of parents is longer
  // than the table.
  for (auto& f : package.features) {
    size_t steps = 0;
    // A chain ends at a parent that is empty, unknown or the feature itself. If A and B name each
    // other, the third step exceeds the table's 2 features and planning fails. This has to come
    // before the walk up the parents below, which has no limit of its own.
    for (const PackageFeature* p = &f; features.count(p->parent) && p->parent != p->name; p = features[p->parent])
      if (++steps > features.size()) return fail(ERROR_INSTALL_FAILURE, L"feature " + f.name + L" is its own ancestor");
  }
  // A feature brings its parents with it; a removed one takes its children.
  for (auto& n : adds) {
    for (const PackageFeature* f = features[n]; f;
         f = features.count(f->parent) && f->parent != f->name ? features[f->parent] : nullptr) {
      if (f->level == 0) break;  // disabled features are never installed
      plan.features[f->name] = INSTALLSTATE_LOCAL;
    }
  }
  // Applied after the additions, so a feature named in both ADDLOCAL and REMOVE is removed.
  for (auto& n : removes) plan.features[n] = INSTALLSTATE_ABSENT;
  // True when any ancestor is absent, however far up. The depth limit ends the recursion for a
  // feature that names itself as its parent, which the ancestor check above lets through.
  std::function<bool(const PackageFeature&, int)> parentAbsent = [&](const PackageFeature& f, int depth) {
    if (depth > 64 || !features.count(f.parent)) return false;
    const PackageFeature& parent = *features[f.parent];
    return plan.features[parent.name] == INSTALLSTATE_ABSENT || parentAbsent(parent, depth + 1);
  };
  for (auto& f : package.features)
    if (f.level == 0 || parentAbsent(f, 0)) plan.features[f.name] = INSTALLSTATE_ABSENT;
  // Only what was installed before and stays installed can be reinstalled; other names in
  // REINSTALL have no effect.
  for (auto& n : reinstalls)
    if (installedFeatures.count(n) && plan.features[n] == INSTALLSTATE_LOCAL) plan.reinstall.insert(n);

  // One chosen feature is enough to bring in a component it shares with others, and the set keeps
  // such a component single.
  for (auto& [feature, component] : package.featureComponents)
    if (plan.features.count(feature) && plan.features[feature] == INSTALLSTATE_LOCAL) plan.components.insert(component);

  // Directories: a property of a directory's name wins, then the system folders, then the parent's
  // path and the directory's own name.
  std::map<std::wstring, const PackageDirectory*> dirs;
  for (auto& d : package.directories) dirs[d.name] = &d;
  // Finds a directory's path, going to its parents where needed, and stores each result in
  // plan.directories, so a parent shared by many directories is worked out once. It is a
  // std::function because it calls itself.
  std::function<bool(const std::wstring&, int, std::wstring*)> resolve = [&](const std::wstring& id, int depth,
                                                                             std::wstring* path) -> bool {
    auto known = plan.directories.find(id);
    if (known != plan.directories.end()) {
      *path = known->second;
      return true;
    }
    auto it = dirs.find(id);
    // The depth limit turns a circle of parents into a failure; a parent missing from the
    // Directory table fails likewise.
    if (depth > 64 || it == dirs.end()) return false;
    const PackageDirectory& d = *it->second;
    std::wstring result;
    auto set = plan.properties.find(id);
    if (set != plan.properties.end() && !set->second.empty()) {
      result = Normalized(set->second);
    } else if (d.parent.empty() || d.parent == id) {
      std::wstring root = prop(L"ROOTDRIVE");
      result = Normalized(root.empty() ? L"C:\\" : root);
    } else if (!StandardFolder(id, plan.properties, &result)) {
      std::wstring base;
      if (!resolve(d.parent, depth + 1, &base)) return false;
      std::wstring name = LongName(d.defaultDir);
      // An empty name or "." adds no level: the directory is the same as its parent's.
      result = name.empty() || name == L"." ? base : base + name + L"\\";
    }
    plan.directories[id] = result;
    *path = result;
    return true;
  };
  for (auto& d : package.directories) {
    std::wstring path;
    if (!resolve(d.name, 0, &path)) return fail(ERROR_INSTALL_FAILURE, L"directory " + d.name + L" cannot be resolved");
  }
  // Done only after all directories are resolved, so that the lookups above see just the values
  // that were given. The registry texts below need these paths, for instance for [INSTALLDIR].
  for (auto& [id, path] : plan.directories) plan.properties[id] = path;

  std::map<std::wstring, const PackageComponent*> components;
  for (auto& c : package.components) components[c.name] = &c;
  for (auto& f : package.files) {
    // Skipped before the directory is checked, so a faulty row of a component that is not chosen
    // does not stop the installation.
    if (!plan.components.count(f.component)) continue;
    auto c = components.find(f.component);
    if (c == components.end() || !plan.directories.count(c->second->directory))
      return fail(ERROR_INSTALL_FAILURE, L"file " + f.key + L" has no directory");
    plan.files.push_back({f.key, f.component, plan.directories[c->second->directory] + LongName(f.fileName), f.size,
                          f.sequence});
    plan.totalBytes += f.size;
  }
  // Orders the files by their sequence number. Files that share a number may come in any order.
  std::sort(plan.files.begin(), plan.files.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.sequence < b.sequence; });

  // Built from the planned files only, which is why [#file] is empty for a file that is not being
  // installed.
  std::map<std::wstring, std::wstring> fileTargets;
  for (auto& f : plan.files) fileTargets[f.key] = f.target;
  for (auto& r : package.registry) {
    if (!plan.components.count(r.component)) continue;
    // A root of -1 leaves the choice to the kind of installation: 2 for the machine, 1 for a
    // single user. Other roots are taken as they are.
    int root = r.root == -1 ? (PerMachine(plan.properties) ? 2 : 1) : r.root;
    plan.registry.push_back({root, Format(r.path, plan.properties), Format(r.name, plan.properties),
                             Format(r.value, plan.properties, fileTargets), r.component});
  }
  *out = std::move(plan);
  return ERROR_SUCCESS;
}

UINT LoadEmbeddedCabinet(LibmsiDatabase* db, const std::string& stream, EmbeddedCabinet* out) {
  GError* error = nullptr;
  // The stream's name is passed as a parameter, so quotes or other signs in it cannot change the
  // query.
  GRef<LibmsiQuery> q(libmsi_query_new(db, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", &error));
  g_clear_error(&error);
  GRef<LibmsiRecord> param(libmsi_record_new(1));
  libmsi_record_set_string(param.get(), 1, stream.c_str());
  if (!q || !libmsi_query_execute(q.get(), param.get(), &error)) {
    g_clear_error(&error);
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  GRef<LibmsiRecord> row(libmsi_query_fetch(q.get(), &error));
  g_clear_error(&error);
  if (!row) return ERROR_INSTALL_PACKAGE_INVALID;
  GRef<GInputStream> in(libmsi_record_get_stream(row.get(), 1));
  if (!in) return ERROR_INSTALL_PACKAGE_INVALID;
  GRef<GCabCabinet> cab(gcab_cabinet_new());
  if (!gcab_cabinet_load(cab.get(), in.get(), nullptr, &error)) {
    g_clear_error(&error);
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  // Filled in only after the cabinet has loaded, so *out is untouched on every failure. The query
  // is handed over with the cabinet, still open, and the two are released together.
  out->cabinet = std::move(cab);
  out->query = std::move(q);
  return ERROR_SUCCESS;
}

namespace {

std::vector<std::string> EmbeddedCabinetNames(LibmsiDatabase* db) {
  std::vector<std::string> names;
  // A leading # marks a cabinet stored inside the package; the rest is its stream's name. External
  // cabinets, empty entries and a lone # are left out.
  for (auto& media : Select(db, "SELECT `Cabinet` FROM `Media`"))
    if (media[0].size() > 1 && media[0][0] == L'#') names.push_back(ToUtf8(media[0].substr(1)));
  return names;
}

}  // namespace

bool HasEmbeddedCabinets(const std::wstring& windowsPath) {
  std::shared_ptr<Database> database;
  if (OpenPackage(windowsPath, &database) != ERROR_SUCCESS) return false;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  return HasEmbeddedCabinetsIn(database->db.get());
}

bool HasEmbeddedCabinetsIn(LibmsiDatabase* db) {
  // True when each cabinet the Media table names as embedded has its stream; one missing stream or
  // failed query gives false. A package that names no embedded cabinet gives true as well.
  for (const std::string& name : EmbeddedCabinetNames(db)) {
    GError* error = nullptr;
    GRef<LibmsiQuery> q(libmsi_query_new(db, "SELECT `Name` FROM `_Streams` WHERE `Name` = ?", &error));
    g_clear_error(&error);
    GRef<LibmsiRecord> param(libmsi_record_new(1));
    libmsi_record_set_string(param.get(), 1, name.c_str());
    if (!q || !libmsi_query_execute(q.get(), param.get(), &error)) {
      g_clear_error(&error);
      return false;
    }
    GRef<LibmsiRecord> row(libmsi_query_fetch(q.get(), &error));
    g_clear_error(&error);
    libmsi_query_close(q.get(), nullptr);
    if (!row) return false;
  }
  return true;
}

bool DropEmbeddedCabinets(LibmsiDatabase* db) {
  bool dropped = true;
  // Goes on after a failed deletion, but reports it at the end. The deletions need the caller's
  // commit to reach a file, which the worker makes only when this gives true.
  for (const std::string& name : EmbeddedCabinetNames(db)) {
    GError* error = nullptr;
    GRef<LibmsiQuery> q(libmsi_query_new(db, "DELETE FROM `_Streams` WHERE `Name` = ?", &error));
    g_clear_error(&error);
    GRef<LibmsiRecord> param(libmsi_record_new(1));
    libmsi_record_set_string(param.get(), 1, name.c_str());
    const bool deleted = q && libmsi_query_execute(q.get(), param.get(), &error);
    g_clear_error(&error);
    if (q) libmsi_query_close(q.get(), nullptr);
    dropped = dropped && deleted;
  }
  return dropped;
}

namespace {

// What the extraction callback needs, handed through the library as a plain pointer; both members
// belong to the caller of ExtractEmbeddedFiles.
struct Extraction {
  const std::set<std::wstring>* wanted;
  std::map<std::wstring, std::string>* staged;
};

// Entries are extracted under numbers of our own: a cabinet's names never choose a path.
gboolean OnExtractedFile(GCabFile* file, gpointer context) {
  auto* e = static_cast<Extraction*>(context);
  std::wstring key = FromUtf8(gcab_file_get_name(file));
  // FALSE skips the entry. A key that is already staged is skipped too, so the first of several
  // entries with one name is kept.
  if (!e->wanted->count(key) || e->staged->count(key)) return FALSE;
  // The number is the count before this entry is added: f0, f1 and so on. Nothing is taken out of
  // the map during extraction, so it stays unique across cabinets.
  std::string name = "f" + std::to_string(e->staged->size());
  gcab_file_set_extract_name(file, name.c_str());
  (*e->staged)[key] = name;
  return TRUE;
}

}  // namespace

UINT ExtractEmbeddedFiles(LibmsiDatabase* db, const std::string& dir, const std::set<std::wstring>& keys,
                          std::map<std::wstring, std::string>* staged, std::wstring* cabinet) {
  // While the loop runs, *cabinet names the cabinet being worked on, so on a failure it tells
  // which one was damaged. It stays empty when the package has none.
  cabinet->clear();
  Extraction extraction{&keys, staged};
  GError* error = nullptr;
  for (auto& name : EmbeddedCabinetNames(db)) {
    *cabinet = FromUtf8(name.c_str());
    EmbeddedCabinet embedded;
    if (UINT status = LoadEmbeddedCabinet(db, name, &embedded)) return status;
    GRef<GFile> dest(g_file_new_for_path(dir.c_str()));
    // The library asks OnExtractedFile about each entry, and the callback records the chosen ones
    // in *staged. Entries recorded before a failure remain there.
    if (!gcab_cabinet_extract(embedded.cabinet.get(), dest.get(), &OnExtractedFile, nullptr, &extraction, nullptr,
                              &error)) {
      g_clear_error(&error);
      return ERROR_INSTALL_PACKAGE_INVALID;
    }
  }
  return ERROR_SUCCESS;
}

UINT ReadCabinetEntries(const std::wstring& windowsPath, std::map<std::wstring, uint64_t>* entries) {
  std::shared_ptr<Database> database;
  if (OpenPackage(windowsPath, &database) != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  LibmsiDatabase* db = database->db.get();
  // Collected apart and handed over at the end, so *entries is unchanged when one of the cabinets
  // cannot be read. If two entries share a name, the size of the later one stays.
  std::map<std::wstring, uint64_t> found;
  for (auto& media : Select(db, "SELECT `Cabinet` FROM `Media`")) {
    if (media[0].size() < 2 || media[0][0] != L'#') continue;  // external cabinets are not read here
    EmbeddedCabinet embedded;
    if (UINT status = LoadEmbeddedCabinet(db, ToUtf8(media[0].substr(1)), &embedded)) return status;
    GCabCabinet* cab = embedded.cabinet.get();
    GPtrArray* folders = gcab_cabinet_get_folders(cab);
    for (guint i = 0; folders && i < folders->len; ++i) {
      GSList* files = gcab_folder_get_files(GCAB_FOLDER(g_ptr_array_index(folders, i)));
      for (GSList* f = files; f; f = f->next) {
        auto* file = GCAB_FILE(f->data);
        found[FromUtf8(gcab_file_get_name(file))] = gcab_file_get_size(file);
      }
      // Frees the list's links only; the files themselves still belong to their folder.
      g_slist_free(files);
    }
  }
  *entries = std::move(found);
  return ERROR_SUCCESS;
}

}  // namespace winsim::msi
