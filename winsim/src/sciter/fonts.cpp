// Fonts of @font-face rules, fetched like every other sub-resource (through the host, so from the
// UI storage; the kit never goes to the network) and handed to fontconfig for this process. A
// rule's family name stands for the family its file declares.
#include "internal/gui_start.h"
#include "internal/lazy_library.h"
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace winsim::sciter {

namespace {

constexpr size_t kMaxFontBytes = 32u << 20;

// A font file added for a page before the page itself asked for it (PrepareFontFaces): the page's
// own rule, with the same file, finds it done.
struct Prepared {
  Bytes bytes;
  int weight = -1, slant = -1;
  std::string family;  // the file's
  std::string path;    // our copy
};

struct Registry {
  std::map<std::string, std::string> families;  // declared name (lower case) -> the file's family
  std::set<std::wstring> tried;                  // addresses already fetched by a page, found or not
  std::map<std::wstring, Prepared> prepared;     // by address, until a page's rule takes them
  std::vector<std::string> files;                // our copies on disk, removed at exit
  std::string dir;
  unsigned generation = 0;                       // bumped whenever fonts are added
};

Registry& Fonts() {
  static Registry* r = new Registry;
  return *r;
}

void RemoveCopies() {
  for (auto& f : Fonts().files) g_remove(f.c_str());
  if (!Fonts().dir.empty()) g_rmdir(Fonts().dir.c_str());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return Trim(s);
}

// A rule's font-weight as fontconfig's weight; -1 when the rule gives none (or only a range).
int WeightOf(const std::string& value) {
  std::string v = Lower(Trim(value));
  if (v.empty()) return -1;
  int css = v == "normal" ? 400 : v == "bold" ? 700 : std::atoi(v.c_str());
  if (css < 1 || css > 1000 || v.find(' ') != std::string::npos) return -1;
  return FcWeightFromOpenType(css);
}

// A rule's font-style as fontconfig's slant; -1 when the rule gives none.
int SlantOf(const std::string& value) {
  std::string v = Lower(Trim(value));
  if (v == "normal") return FC_SLANT_ROMAN;
  if (v == "italic") return FC_SLANT_ITALIC;
  if (v.compare(0, 7, "oblique") == 0) return FC_SLANT_OBLIQUE;
  return -1;
}

// Each face fontconfig made of our copy at path, for this process.
template <class F>
void ForEachFaceOf(const std::string& path, F f) {
  FcFontSet* set = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file &&
        path == reinterpret_cast<const char*>(file))
      f(set->fonts[i]);
  }
}

// A copy of a font's bytes under a name, since fontconfig and FreeType open fonts by name: in
// memory, named through /proc/self/fd, where the system has that, else a file in a private
// temporary folder; "" when neither can be had. The copies live as long as the process.
std::string CopyFont(const std::string& bytes) {
  Registry& r = Fonts();
  const int fd = memfd_create("winsim-font", MFD_CLOEXEC);
  if (fd >= 0) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) return "/proc/self/fd/" + std::to_string(fd);
    close(fd);
  }
  if (r.dir.empty()) {
    gchar* dir = g_dir_make_tmp("winsim-fonts-XXXXXX", nullptr);
    if (!dir) return "";
    r.dir = dir;
    g_free(dir);
    std::atexit(RemoveCopies);
  }
  std::string path = r.dir + "/" + std::to_string(r.files.size()) + ".font";
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return "";
  r.files.push_back(path);
  return path;
}

// A font file's faces as fontconfig reads them, made before they are added to the process's
// configuration: reading a file (its tables, the characters it covers) is most of the work and
// needs neither the configuration nor Pango, so a page does it while the configuration is still
// being read at the program's start. The copy lives as long as the process.
struct ScannedFont {
  ScannedFont() = default;
  ScannedFont(ScannedFont&& other) noexcept : path(std::move(other.path)), faces(std::exchange(other.faces, nullptr)) {}
  ScannedFont& operator=(ScannedFont&& other) noexcept {
    if (this != &other) {
      Drop();
      path = std::move(other.path);
      faces = std::exchange(other.faces, nullptr);
    }
    return *this;
  }
  ~ScannedFont() { Drop(); }
  void Drop() {
    if (faces) FcFontSetDestroy(faces);
    faces = nullptr;
  }

  std::string path;            // our copy, "" when none could be made
  FcFontSet* faces = nullptr;  // owned until added; null when the file holds no font
};

ScannedFont ScanFont(const std::string& bytes) {
  ScannedFont scan;
  scan.path = CopyFont(bytes);
  if (scan.path.empty()) return scan;
  scan.faces = FcFontSetCreate();
  if (scan.faces &&
      FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(scan.path.c_str()), static_cast<unsigned>(-1), nullptr,
                         nullptr, scan.faces) == 0)
    scan.Drop();
  return scan;
}

// The configuration's set of the program's own fonts, made when it has none yet: adding a file
// that is not there makes the set and adds nothing.
FcFontSet* ApplicationFonts(FcConfig* config) {
  if (FcFontSet* set = FcConfigGetFonts(config, FcSetApplication)) return set;
  FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>("/dev/null/winsim-no-font"));
  return FcConfigGetFonts(config, FcSetApplication);
}

// Hands the scanned faces to fontconfig for this process, as adding the file would (its scan
// rules applied), and returns the family the file declares; "" when it holds no font. The faces
// take the rule's weight and slant, so a family's faces are chosen as the page's rules describe
// them, whatever the file claims. Needs the configuration read (WaitForFontStart).
std::string AddScannedFont(ScannedFont& scan, int weight, int slant) {
  if (!scan.faces) return "";
  FcConfig* config = FcConfigGetCurrent();
  FcFontSet* app = ApplicationFonts(config);
  if (!app) {
    // No set to add to after all: fontconfig reads the file again itself.
    scan.Drop();
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(scan.path.c_str()))) return "";
  } else {
    FcFontSet* faces = scan.faces;
    scan.faces = nullptr;
    for (int i = 0; i < faces->nfont; ++i) {
      FcPattern* face = faces->fonts[i];
      faces->fonts[i] = nullptr;
      FcConfigSubstitute(config, face, FcMatchScan);
      if (!FcFontSetAdd(app, face)) FcPatternDestroy(face);
    }
    faces->nfont = 0;
    FcFontSetDestroy(faces);
  }
  std::string name;
  ForEachFaceOf(scan.path, [&](FcPattern* face) {
    FcChar8* family = nullptr;
    if (name.empty() && FcPatternGetString(face, FC_FAMILY, 0, &family) == FcResultMatch && family)
      name = reinterpret_cast<const char*>(family);
    if (weight >= 0) {
      FcPatternDel(face, FC_WEIGHT);
      FcPatternAddInteger(face, FC_WEIGHT, weight);
    }
    if (slant >= 0) {
      FcPatternDel(face, FC_SLANT);
      FcPatternAddInteger(face, FC_SLANT, slant);
    }
  });
  return name;
}

// A prepared file that no page took as it was: its faces keep a family no page names, so that
// they are found no more.
void Retire(const Prepared& p) {
  ForEachFaceOf(p.path, [](FcPattern* face) {
    FcPatternDel(face, FC_FAMILY);
    FcPatternAddString(face, FC_FAMILY, reinterpret_cast<const FcChar8*>("winsim retired font"));
  });
}

// One @font-face rule of a sheet. Its sources are taken through the page's loader (so its host
// sees every request, as without preparation) and their files read before anything is added;
// Apply then adds the faces once fontconfig's configuration is read. A page's rule takes a
// prepared file with the same bytes, weight and style as it is; preparing adds the files under
// the rule and leaves them to the page.
struct FaceRule {
  std::string family;  // declared, lower case
  int weight = -1, slant = -1;
  std::string src, lowerSrc;
  size_t next = 0;     // where the next source is looked for in src
  std::wstring url;    // the source taken
  Bytes bytes;
  bool known = false;          // the family is there already: nothing to add
  bool takesPrepared = false;  // the prepared file of the taken source, as it is
  std::string preparedFamily;  // that file's family
  std::vector<Prepared> stale;  // prepared files of its sources that the rule does not take
  ScannedFont scan;
};

FaceRule ReadRule(const std::string& declarations) {
  FaceRule rule;
  std::string weight, style;
  size_t start = 0;
  while (start < declarations.size()) {
    size_t end = declarations.find(';', start);
    if (end == std::string::npos) end = declarations.size();
    std::string decl = declarations.substr(start, end - start);
    size_t colon = decl.find(':');
    if (colon != std::string::npos) {
      std::string name = Lower(Trim(decl.substr(0, colon)));
      if (name == "font-family") rule.family = Lower(Unquote(decl.substr(colon + 1)));
      if (name == "src") rule.src = decl.substr(colon + 1);
      if (name == "font-weight") weight = decl.substr(colon + 1);
      if (name == "font-style") style = decl.substr(colon + 1);
    }
    start = end + 1;
  }
  rule.lowerSrc = Lower(rule.src);
  rule.weight = WeightOf(weight);
  rule.slant = SlantOf(style);
  return rule;
}

// The sources and families the rules of one sheet took so far, before any of them is added.
struct Batch {
  std::set<std::wstring> urls;
  std::set<std::string> families;
};

// Takes the rule's next source that loads (its bytes), in the order the rule gives them; false
// when none is left or the rule needs none. local() names are the system's own.
bool NextSource(FaceRule& rule, const std::wstring& base, const SharedLoader& loader, bool preparing, Batch& batch) {
  if (rule.family.empty() || !loader) return false;
  Registry& r = Fonts();
  rule.bytes = nullptr;
  for (size_t at = rule.lowerSrc.find("url(", rule.next); at != std::string::npos;
       at = rule.lowerSrc.find("url(", at + 4)) {
    size_t close = rule.src.find(')', at);
    if (close == std::string::npos) break;
    rule.next = at + 4;
    std::wstring url = CombineUrl(base, FromUtf8(Unquote(rule.src.substr(at + 4, close - at - 4))));
    if (r.tried.count(url) || batch.urls.count(url) || (preparing && r.prepared.count(url))) {
      if (r.families.count(rule.family) || batch.families.count(rule.family)) {
        rule.known = true;
        return false;
      }
      continue;
    }
    if (!preparing) r.tried.insert(url);
    Bytes bytes = loader(url);
    if (!bytes || bytes->empty() || bytes->size() > kMaxFontBytes) continue;
    batch.urls.insert(url);
    rule.url = url;
    if (!preparing) {
      auto ready = r.prepared.find(url);
      if (ready != r.prepared.end()) {
        Prepared p = std::move(ready->second);
        r.prepared.erase(ready);
        if ((p.bytes == bytes || *p.bytes == *bytes) && p.weight == rule.weight && p.slant == rule.slant) {
          rule.takesPrepared = true;
          rule.preparedFamily = p.family;
          batch.families.insert(rule.family);
          return false;
        }
        rule.stale.push_back(std::move(p));
      }
    }
    rule.bytes = std::move(bytes);
    return true;
  }
  return false;
}

// Reads the files of the rules' sources, each rule's first that is a font, in the rules' order
// (a page's host sees the requests as the rules make them).
void ScanSources(std::vector<FaceRule>& rules, const std::wstring& base, const SharedLoader& loader, bool preparing,
                 Batch& batch) {
  for (auto& rule : rules)
    while (NextSource(rule, base, loader, preparing, batch)) {
      rule.scan = ScanFont(*rule.bytes);
      if (rule.scan.faces) {
        batch.families.insert(rule.family);
        break;
      }
    }
}

// Whether the rule changed the fonts fontconfig has. Needs the configuration read.
bool Apply(FaceRule& rule, bool preparing) {
  Registry& r = Fonts();
  bool retired = false;
  for (const Prepared& p : rule.stale) {
    Retire(p);
    retired = true;
  }
  if (rule.known) return retired;
  if (rule.takesPrepared) {
    r.families[rule.family] = rule.preparedFamily;
    return retired;  // fontconfig has it already
  }
  if (!rule.scan.faces) return retired;
  const std::string real = AddScannedFont(rule.scan, rule.weight, rule.slant);
  if (real.empty()) return retired;
  r.families[rule.family] = real;
  if (preparing) r.prepared[rule.url] = Prepared{std::move(rule.bytes), rule.weight, rule.slant, real, rule.scan.path};
  return true;
}

PangoFontMap* FontMap() {
  static PangoFontMap* map = pango_cairo_font_map_new();
  return map;
}

// What a font measures, per description (every document asks for the same few fonts); dropped
// when a page adds font files, which may change the faces a description finds.
std::unordered_map<std::string, std::pair<int, int>>& Extents() {
  static auto* known = new std::unordered_map<std::string, std::pair<int, int>>;
  return *known;
}

std::pair<int, int> Measure(const PangoFontDescription* desc, const std::string& key) {
  auto known = Extents().find(key);
  if (known != Extents().end()) return known->second;
  static PangoContext* context = pango_font_map_create_context(FontMap());
  PangoFontMetrics* m = pango_context_get_metrics(context, desc, nullptr);
  std::pair<int, int> extents{PANGO_PIXELS(pango_font_metrics_get_ascent(m)), PANGO_PIXELS(pango_font_metrics_get_descent(m))};
  pango_font_metrics_unref(m);
  Extents().emplace(std::move(key), extents);
  return extents;
}

// Fontconfig's configuration and font caches, and the face, shaping and metrics of the kit's
// default font, which every page's first layout needs, are read once per process, which takes a
// while. A program has that done on a thread of its own from its first document on, well before
// that page's first layout. The thread hands the font map over when it ends: whatever uses the
// map, its faces or fontconfig's application fonts waits for that first, so nothing is shared
// while it runs.
std::shared_future<void>& FontStart() {
  static std::shared_future<void> start;
  return start;
}
std::once_flag g_fontStartOnce;
std::atomic<bool> g_fontStarted{false};

// What uses the fonts: the configuration is read first, here if no document has started it.
void WaitForFontStart() {
  StartFontConfiguration();
  const std::shared_future<void>& start = FontStart();
  if (start.valid()) start.wait();
}

// At the program's exit: only a configuration that was started is waited for.
void FinishFontStart() {
  if (!g_fontStarted) return;
  const std::shared_future<void>& start = FontStart();
  if (start.valid()) start.wait();
}

void PrepareFonts() {
  FcInit();
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, kDefaultFontFamily);
  pango_font_description_set_absolute_size(desc, kDefaultFontSize * PANGO_SCALE);
  Measure(desc, FontKey(desc));
  pango_font_description_free(desc);
}

const bool g_fontConfigurationFinish = (winsim::detail::RegisterGuiStart(nullptr, FinishFontStart), true);

}  // namespace

void StartKit() { StartFontConfiguration(); }

void StartFontConfiguration() {
  std::call_once(g_fontStartOnce, [] {
    try {
      // The kit's libraries first, on the same thread: what lays a page out meanwhile needs none
      // of them until it waits for the fonts.
      FontStart() = std::async(std::launch::async, [] {
                      winsim::detail::LoadKitLibraries();
                      PrepareFonts();
                    }).share();
    } catch (const std::system_error&) {
      // No thread to be had: the first layout reads the configuration itself.
    }
    g_fontStarted = true;
  });
}

PangoFontMap* KitFontMap() {
  WaitForFontStart();
  return FontMap();
}

std::string FontKey(const PangoFontDescription* desc) {
  char* text = pango_font_description_to_string(desc);
  std::string key = text;
  g_free(text);
  return key;
}

std::pair<int, int> FontAscentDescent(const PangoFontDescription* desc, const std::string& key) {
  WaitForFontStart();
  return Measure(desc, key);
}

namespace {

void AddFontFaces(const std::string& css, const std::wstring& base, const SharedLoader& loader, bool preparing) {
  std::string lower = Lower(css);
  std::vector<FaceRule> rules;
  Batch batch;
  for (size_t at = lower.find("@font-face"); at != std::string::npos; at = lower.find("@font-face", at + 10)) {
    size_t open = css.find('{', at), close = open == std::string::npos ? open : css.find('}', open);
    if (close == std::string::npos) break;
    rules.push_back(ReadRule(css.substr(open + 1, close - open - 1)));
  }
  if (rules.empty()) return;
  ScanSources(rules, base, loader, preparing, batch);
  // The files are read; adding them changes the configuration, which the start may still be
  // reading.
  WaitForFontStart();
  std::unique_lock<std::shared_mutex> change(FontConfigurationChange());
  bool added = false;
  for (auto& rule : rules) added = Apply(rule, preparing) || added;
  if (!added) return;
  // Once for the sheet's faces: Pango drops what it made before and finds them next time.
  PangoFontMap* map = FontMap();
  if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
  Extents().clear();
  ++Fonts().generation;
}

}  // namespace

void RegisterFontFaces(const std::string& css, const std::wstring& base, const SharedLoader& loader) {
  AddFontFaces(css, base, loader, false);
}

void PrepareFontFaces(const std::string& css, const std::wstring& base, const SharedLoader& loader) {
  AddFontFaces(css, base, loader, true);
}

Bytes PreparedFontBytes(const char* data, size_t size) {
  for (auto& [url, p] : Fonts().prepared)
    if (p.bytes->size() == size && std::memcmp(p.bytes->data(), data, size) == 0) return p.bytes;
  return nullptr;
}

unsigned FontGeneration() { return Fonts().generation; }

std::shared_mutex& FontConfigurationChange() {
  static auto* change = new std::shared_mutex;
  return *change;
}

std::string ResolveFontFamilies(const std::string& faces) {
  const auto& families = Fonts().families;
  std::string out;
  size_t start = 0;
  while (start <= faces.size()) {
    size_t comma = faces.find(',', start);
    if (comma == std::string::npos) comma = faces.size();
    std::string name = Unquote(faces.substr(start, comma - start));
    auto it = families.find(Lower(name));
    if (it != families.end()) name = it->second;
    if (!name.empty()) out += (out.empty() ? "" : ",") + name;
    start = comma + 1;
  }
  return out.empty() ? "DejaVu Sans" : out;
}

}  // namespace winsim::sciter
