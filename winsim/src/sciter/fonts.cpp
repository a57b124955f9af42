// Fonts of @font-face rules, fetched like every other sub-resource (through the host, so from the
// UI storage; the kit never goes to the network) and handed to fontconfig for this process. A
// rule's family name stands for the family its file declares.
#include "internal/gui_start.h"
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <system_error>
#include <unordered_map>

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

// The family the font file declares, after handing it to fontconfig, which reads the file once;
// "" when it is no font. The faces fontconfig made of it take the rule's weight and slant, so a
// family's faces are chosen as the page's rules describe them, whatever the file claims.
std::string AddFontFile(const std::string& bytes, int weight, int slant, std::string* copy = nullptr) {
  const std::string path = CopyFont(bytes);
  if (path.empty()) return "";
  if (copy) *copy = path;
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) return "";
  std::string name;
  ForEachFaceOf(path, [&](FcPattern* face) {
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

// Whether the rule changed the fonts fontconfig has. A page's rule fetches its sources through the page's loader
// (its host sees every request, as without preparation) and takes a prepared file with the same
// bytes, weight and style as it is; preparing adds the files under the rule and leaves them to
// the page.
bool RegisterFace(const std::string& declarations, const std::wstring& base, const SharedLoader& loader, bool preparing) {
  std::string family, src, weight, style;
  size_t start = 0;
  while (start < declarations.size()) {
    size_t end = declarations.find(';', start);
    if (end == std::string::npos) end = declarations.size();
    std::string decl = declarations.substr(start, end - start);
    size_t colon = decl.find(':');
    if (colon != std::string::npos) {
      std::string name = Lower(Trim(decl.substr(0, colon)));
      if (name == "font-family") family = Lower(Unquote(decl.substr(colon + 1)));
      if (name == "src") src = decl.substr(colon + 1);
      if (name == "font-weight") weight = decl.substr(colon + 1);
      if (name == "font-style") style = decl.substr(colon + 1);
    }
    start = end + 1;
  }
  if (family.empty() || !loader) return false;
  Registry& r = Fonts();
  const int weightValue = WeightOf(weight), slantValue = SlantOf(style);
  bool retired = false;
  // The first source that loads and is a font; local() names are the system's own.
  for (size_t at = Lower(src).find("url("); at != std::string::npos; at = Lower(src).find("url(", at + 4)) {
    size_t close = src.find(')', at);
    if (close == std::string::npos) break;
    std::wstring url = CombineUrl(base, FromUtf8(Unquote(src.substr(at + 4, close - at - 4))));
    if (r.tried.count(url) || (preparing && r.prepared.count(url))) {
      if (r.families.count(family)) return retired;
      continue;
    }
    if (!preparing) r.tried.insert(url);
    Bytes bytes = loader(url);
    if (!bytes || bytes->empty() || bytes->size() > kMaxFontBytes) continue;
    if (!preparing) {
      auto ready = r.prepared.find(url);
      if (ready != r.prepared.end()) {
        Prepared p = std::move(ready->second);
        r.prepared.erase(ready);
        if ((p.bytes == bytes || *p.bytes == *bytes) && p.weight == weightValue && p.slant == slantValue) {
          r.families[family] = p.family;
          return false;  // fontconfig has it already
        }
        Retire(p);
        retired = true;
      }
    }
    std::string copy;
    std::string real = AddFontFile(*bytes, weightValue, slantValue, &copy);
    if (real.empty()) continue;
    r.families[family] = real;
    if (preparing) r.prepared[url] = Prepared{std::move(bytes), weightValue, slantValue, real, copy};
    return true;
  }
  return retired;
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
// while. A GUI program has that done on a thread of its own while it starts, long before its
// first page. The thread hands the font map over when it ends: whatever uses the map, its faces
// or fontconfig's application fonts waits for that first, so nothing is shared while it runs.
std::shared_future<void>& FontStart() {
  static std::shared_future<void> start;
  return start;
}

void WaitForFontStart() {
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

void StartFontConfiguration() {
  try {
    FontStart() = std::async(std::launch::async, PrepareFonts).share();
  } catch (const std::system_error&) {
    // No thread to be had: the first layout reads the configuration itself.
  }
}

const bool g_fontConfigurationAtStart =
    (winsim::detail::RegisterGuiStart(StartFontConfiguration, WaitForFontStart), true);

}  // namespace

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
  bool added = false, waited = false;
  for (size_t at = lower.find("@font-face"); at != std::string::npos; at = lower.find("@font-face", at + 10)) {
    size_t open = css.find('{', at), close = open == std::string::npos ? open : css.find('}', open);
    if (close == std::string::npos) break;
    if (!waited) WaitForFontStart();
    waited = true;
    added = RegisterFace(css.substr(open + 1, close - open - 1), base, loader, preparing) || added;
  }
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
