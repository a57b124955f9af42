// The floor of the first-page figure: a plain program of ours, on the page kit's libraries alone
// (litehtml, cairo, pango, librsvg, fontconfig), that lays out the installer's first page from
// the same files: the main page, and the welcome page at the size of the main page's frame, with
// their style sheets, the program's fonts and the pictures they show. It stops where the
// installer's figure stops, at the page laid out with its texts measured and its pictures
// decoded; neither side paints (headless windows never do).
//
//   first_page_floor           reads the UI files from the folder "ui" beside the program
//   first_page_floor --fonts   the same, then prints each font the pages asked for and the family
//                              Pango gives it ("<CSS family list> -> <family>")
//
// Exit code 0 when both pages were laid out with their fonts and pictures, 1 otherwise.
#include <litehtml/litehtml.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

std::string g_folder;  // the UI folder, ending in '/'

// litehtml ships no user-agent sheet: the HTML defaults of the elements these pages use.
const char kUserAgentCss[] = R"css(
html, body, div, p, h1, h2, h3, ul, li, form, header, footer, section { display: block; }
head, style, script, title, link, meta { display: none; }
body { margin: 8px; }
p { margin: 0.5em 0; }
h1 { font-size: 2em; font-weight: bold; margin: 0.4em 0; }
h2 { font-size: 1.5em; font-weight: bold; margin: 0.4em 0; }
b, strong { font-weight: bold; }
a { text-decoration: underline; }
button, input, img { display: inline-block; }
button { padding: 2px 8px; border: 1px solid #767676; text-align: center; }
)css";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A reference relative to the page's own folder, as the pages write them ("styles/x.css",
// "../fonts/x.ttf"); query and fragment dropped.
std::string Resolve(const std::string& reference, const std::string& base) {
  std::string path = reference.substr(0, reference.find_first_of("?#"));
  std::string folder = base.substr(0, base.rfind('/') + 1);
  while (path.compare(0, 3, "../") == 0) {
    path.erase(0, 3);
    if (folder.size() > 1) folder.erase(folder.rfind('/', folder.size() - 2) + 1);
  }
  return folder + path;
}

// A CSS family list as Pango takes one: the names without their quotes, comma-separated
// ("\"Roboto\", sans-serif" gives "Roboto,sans-serif"). Pango keeps quotes as part of a name,
// which then names no font at all, and every text would be measured in the fallback font.
std::string FamilyList(const char* css) {
  std::string out, name;
  auto flush = [&] {
    const size_t b = name.find_first_not_of(" \t\"'"), e = name.find_last_not_of(" \t\"'");
    if (b != std::string::npos) out += (out.empty() ? "" : ",") + name.substr(b, e - b + 1);
    name.clear();
  };
  for (const char* c = css; *c; ++c) {
    if (*c == ',') flush();
    else name += *c;
  }
  flush();
  return out.empty() ? "sans-serif" : out;
}

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* source = static_cast<std::pair<const std::string*, size_t>*>(closure);
  if (source->second + length > source->first->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, source->first->data() + source->second, length);
  source->second += length;
  return CAIRO_STATUS_SUCCESS;
}

// The picture at its own size: an SVG drawn by librsvg, a PNG decoded by cairo.
cairo_surface_t* Decode(const std::string& bytes, const std::string& path) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0) {
    RsvgHandle* svg = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), nullptr);
    if (!svg) return nullptr;
    double w = 0, h = 0;
    cairo_surface_t* surface = nullptr;
    if (rsvg_handle_get_intrinsic_size_in_pixels(svg, &w, &h) && w > 0 && h > 0) {
      surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(w)),
                                           static_cast<int>(std::ceil(h)));
      cairo_t* cr = cairo_create(surface);
      RsvgRectangle viewport{0, 0, w, h};
      rsvg_handle_render_document(svg, cr, &viewport, nullptr);
      cairo_destroy(cr);
    }
    g_object_unref(svg);
    return surface;
  }
  std::pair<const std::string*, size_t> source{&bytes, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(ReadPng, &source);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_destroy(surface);
  return nullptr;
}

class Container : public litehtml::document_container {
 public:
  Container(std::string page, int width, int height)
      : page_(std::move(page)), width_(width), height_(height),
        context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}
  ~Container() {
    for (auto& image : images_)
      if (image.second) cairo_surface_destroy(image.second);
    g_object_unref(context_);
  }
  int Pictures() const {
    int decoded = 0;
    for (const auto& image : images_) decoded += image.second != nullptr;
    return decoded;
  }
  bool MissedFiles() const { return missed_; }
  // The family lists the page's fonts gave Pango.
  const std::set<std::string>& Families() const { return families_; }

  litehtml::uint_ptr create_font(const char* face, int size, int weight, litehtml::font_style italic, unsigned,
                                 litehtml::font_metrics* fm) override {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, FamilyList(face ? face : "").c_str());
    families_.insert(pango_font_description_get_family(font));
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
    pango_font_description_set_style(font, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    if (fm) {
      PangoFontMetrics* metrics = pango_context_get_metrics(context_, font, nullptr);
      fm->ascent = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics));
      fm->descent = PANGO_PIXELS(pango_font_metrics_get_descent(metrics));
      fm->height = fm->ascent + fm->descent;
      fm->x_height = fm->ascent / 2;
      pango_font_metrics_unref(metrics);
    }
    return reinterpret_cast<litehtml::uint_ptr>(font);
  }
  void delete_font(litehtml::uint_ptr font) override {
    pango_font_description_free(reinterpret_cast<PangoFontDescription*>(font));
  }
  int text_width(const char* text, litehtml::uint_ptr font) override {
    const std::string key = std::to_string(font) + '\n' + text;
    auto known = widths_.find(key);
    if (known != widths_.end()) return known->second;
    PangoLayout* layout = pango_layout_new(context_);
    pango_layout_set_font_description(layout, reinterpret_cast<PangoFontDescription*>(font));
    pango_layout_set_text(layout, text, -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    widths_.emplace(key, w);
    return w;
  }
  void draw_text(litehtml::uint_ptr, const char*, litehtml::uint_ptr, litehtml::web_color,
                 const litehtml::position&) override {}
  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 13; }
  const char* get_default_font_name() const override { return "sans-serif"; }
  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker&) override {}
  void load_image(const char* src, const char* base, bool) override {
    const std::string path = Resolve(src ? src : "", base && *base ? base : page_);
    if (images_.count(path)) return;
    std::string bytes;
    cairo_surface_t* picture = nullptr;
    if (ReadFile(path, &bytes))
      picture = Decode(bytes, path);
    else
      missed_ = true;
    images_[path] = picture;
  }
  void get_image_size(const char* src, const char* base, litehtml::size& size) override {
    auto image = images_.find(Resolve(src ? src : "", base && *base ? base : page_));
    const bool known = image != images_.end() && image->second;
    size.width = known ? cairo_image_surface_get_width(image->second) : 0;
    size.height = known ? cairo_image_surface_get_height(image->second) : 0;
  }
  void draw_background(litehtml::uint_ptr, const litehtml::background_paint&) override {}
  void draw_borders(litehtml::uint_ptr, const litehtml::borders&, const litehtml::position&, bool) override {}
  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char*, const litehtml::element::ptr&) override {}
  void set_cursor(const char*) override {}
  void transform_text(litehtml::tstring&, litehtml::text_transform) override {}
  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override {
    const std::string path = Resolve(url, baseurl.empty() ? page_ : baseurl);
    if (!ReadFile(path, &text)) missed_ = true;
    baseurl = path;
  }
  void set_clip(const litehtml::position&, const litehtml::border_radiuses&, bool, bool) override {}
  void del_clip() override {}
  void get_client_rect(litehtml::position& client) const override { client = litehtml::position(0, 0, width_, height_); }
  std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }
  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = width_;
    media.height = media.device_height = height_;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

 private:
  std::string page_;
  int width_, height_;
  PangoContext* context_;
  std::map<std::string, cairo_surface_t*> images_;
  std::unordered_map<std::string, int> widths_;
  bool missed_ = false;
  std::set<std::string> families_;
};

// The page laid out at the given size; the number of pictures it decoded, -1 when a file was
// missing. families gets the family lists its fonts named.
int LayOut(litehtml::context& context, const std::string& name, int width, int height,
           std::set<std::string>* families) {
  std::string html;
  if (!ReadFile(g_folder + name, &html)) return -1;
  Container container(g_folder + name, width, height);
  litehtml::document::ptr document = litehtml::document::createFromUTF8(html.c_str(), &container, &context);
  document->render(width);
  const int pictures = container.Pictures();
  document.reset();
  families->insert(container.Families().begin(), container.Families().end());
  return container.MissedFiles() ? -1 : pictures;
}

// Each family list and the family of the font Pango gives it.
void PrintFonts(const std::set<std::string>& families) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  for (const std::string& list : families) {
    PangoFontDescription* wanted = pango_font_description_from_string("13px");
    pango_font_description_set_family(wanted, list.c_str());
    PangoFont* font = pango_font_map_load_font(map, context, wanted);
    PangoFontDescription* got = font ? pango_font_describe(font) : nullptr;
    std::printf("%s -> %s\n", list.c_str(), got ? pango_font_description_get_family(got) : "(none)");
    if (got) pango_font_description_free(got);
    if (font) g_object_unref(font);
    pango_font_description_free(wanted);
  }
  g_object_unref(context);
}

// The program's own fonts, for this process, as a program adds the fonts it carries.
int AddFonts() {
  int added = 0;
  const std::string folder = g_folder + "fonts/";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ttf") == 0 &&
          FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>((folder + name).c_str())))
        ++added;
    }
    closedir(dir);
  }
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  g_folder = std::string(self, std::strrchr(self, '/') + 1) + "ui/";
  FcInit();
  if (AddFonts() == 0) return 1;
  litehtml::context context;
  context.load_master_stylesheet(kUserAgentCss);
  // The main page with its logo and buttons, then the welcome page in its 640 x 400 frame.
  std::set<std::string> families;
  const int main = LayOut(context, "main.htm", 640, 480, &families);
  const int welcome = LayOut(context, "welcome.htm", 640, 400, &families);
  if (argc > 1 && std::strcmp(argv[1], "--fonts") == 0) PrintFonts(families);
  return main > 0 && welcome > 0 ? 0 : 1;
}
