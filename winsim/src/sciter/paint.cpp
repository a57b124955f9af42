// Layout and painting: litehtml lays out a serialisation of our DOM (state bits and runtime
// styles written in as attributes), a cairo/pango container paints it. Each document keeps one
// layout, rebuilt when the document's version or the view size changed.
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <litehtml/litehtml.h>
#include <pango/pangocairo.h>
// litehtml's element headers build on litehtml.h.
#include <litehtml/el_body.h>
#include <litehtml/el_div.h>
#include <litehtml/el_para.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <future>
#include <shared_mutex>
#include <strings.h>
#include <system_error>
#include <tuple>
#include <unordered_map>

namespace winsim::sciter {

namespace {

// Our user-agent sheet (litehtml ships none). Form controls are drawn by our own elements.
const char kUserAgentCss[] = R"css(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frameset, h1, h2, h3, h4, h5, h6,
ol, p, ul, center, dir, hr, menu, pre, header, footer, section, nav, article, aside, main, figure,
figcaption, winsim-frame, iframe, popup, legend { display: block; }
li { display: list-item; list-style-type: disc; }
br { display: block; }
head, style, script, title, link, meta, base, template, winsim-option, optgroup, include, datalist,
[hidden] { display: none; }
table { display: table; border-spacing: 2px; }
thead { display: table-header-group; } tbody { display: table-row-group; }
tfoot { display: table-footer-group; } tr { display: table-row; }
td, th { display: table-cell; padding: 1px; } th { font-weight: bold; }
caption { display: table-caption; text-align: center; }
body { margin: 8px; }
p { margin: 0.5em 0; }
ul, ol { margin: 0.5em 0; padding-left: 24px; }
h1 { font-size: 2em; font-weight: bold; margin: 0.4em 0; }
h2 { font-size: 1.5em; font-weight: bold; margin: 0.4em 0; }
h3 { font-size: 1.17em; font-weight: bold; margin: 0.4em 0; }
h4, h5, h6 { font-weight: bold; margin: 0.4em 0; }
b, strong { font-weight: bold; }
i, em { font-style: italic; }
u { text-decoration: underline; }
center { text-align: center; }
pre { white-space: pre; font-family: DejaVu Sans Mono; }
a { color: #0645ad; text-decoration: underline; }
hr { border-top: 1px solid #a0a0a0; margin: 0.5em 0; }
button, input, winsim-select, textarea, img, progress { display: inline-block; }
button { padding: 2px 8px; border: 1px solid #767676; background-color: #efefef; text-align: center; }
button[state-disabled] { color: #a0a0a0; border-color: #c0c0c0; }
button[type="checkbox"], button[type="radio"] { border: none; background-color: transparent; padding: 0 0 0 19px;
  text-align: left; }
progress { background-color: #e6e6e6; color: #3c78d8; }
winsim-select[winsim-list] { display: block; border: 1px solid #767676; background-color: #ffffff; overflow: auto;
  padding: 2px; text-align: left; }
winsim-select[winsim-list] winsim-option { display: block; padding: 1px 2px; }
winsim-select[winsim-list] winsim-option winsim-option { margin-left: 16px; }
winsim-caption { display: block; text-align: left; }
winsim-select[winsim-list] winsim-option[state-checked] { background-color: #cce4f7; }
winsim-select[winsim-list] winsim-option[winsim-check] { padding-left: 21px; background-color: transparent; }
winsim-select[winsim-list] winsim-option[winsim-check] winsim-option { margin-left: 0; }
[state-disabled] { color: #a0a0a0; }
)css";

// A text layout for drawing on cr with the kit's font map.
PangoLayout* CreateLayout(cairo_t* cr) {
  PangoContext* context = pango_font_map_create_context(KitFontMap());
  pango_cairo_update_context(cr, context);
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);
  return layout;
}

cairo_status_t ReadMemory(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<std::pair<const std::string*, size_t>*>(closure);
  if (src->second + length > src->first->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->first->data() + src->second, length);
  src->second += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t WriteMemory(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// SVG by its content (an <svg> or XML prologue after leading white space) or by its name.
bool LooksLikeSvg(const std::string& bytes, const std::wstring& url) {
  size_t i = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  if (bytes.compare(i, 4, "<svg") == 0 || bytes.compare(i, 5, "<?xml") == 0) return true;
  std::wstring path = url.substr(0, url.find_first_of(L"?#"));
  if (path.size() < 4) return false;
  std::wstring ext = path.substr(path.size() - 4);
  for (auto& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L".svg";
}

// The SVG drawn at its intrinsic size (its width and height, else its viewBox); null when the
// document does not parse, has no usable size or does not render.
cairo_surface_t* DecodeSvg(const std::string& bytes) {
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), nullptr);
  if (!h) return nullptr;
  double w = 0, hh = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) {
    gboolean hasW = FALSE, hasH = FALSE, hasBox = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(h, &hasW, &lw, &hasH, &lh, &hasBox, &box);
    w = hasBox ? box.width : 0;
    hh = hasBox ? box.height : 0;
  }
  cairo_surface_t* s = nullptr;
  if (w > 0 && hh > 0 && w <= 16384 && hh <= 16384) {
    s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(hh)));
    cairo_t* cr = cairo_create(s);
    RsvgRectangle viewport{0, 0, w, hh};
    bool ok = rsvg_handle_render_document(h, cr, &viewport, nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    if (!ok || cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      s = nullptr;
    }
  }
  g_object_unref(h);
  return s;
}

// A PNG, or an SVG drawn at its own size; null for anything else.
cairo_surface_t* Decode(const std::string& bytes, const std::wstring& url) {
  if (LooksLikeSvg(bytes, url)) return DecodeSvg(bytes);
  std::pair<const std::string*, size_t> closure{&bytes, 0};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadMemory, &closure);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    s = nullptr;
  }
  return s;
}

// Widths of texts by font and text, for every document: pages measure the same words in every
// layout they get, and the next page shares most of them. Fonts added (which may change what a
// description finds) drop them all; a page with an unbounded stream of texts cannot grow them
// without end.
struct TextWidths {
  unsigned generation = 0;
  std::unordered_map<std::string, int> widths;
};

TextWidths& Widths() {
  static auto* w = new TextWidths;
  if (w->generation != FontGeneration() || w->widths.size() > 50000) {
    w->widths.clear();
    w->generation = FontGeneration();
  }
  return *w;
}

// Images decoded from their bytes, by address: every document that shows the same file draws the
// same picture, decoded once. Bytes other than those decoded before are decoded anew.
struct DecodedImage {
  Bytes bytes;
  cairo_surface_t* surface = nullptr;  // null: not an image we can draw
  size_t size = 0;                     // of the bytes and the picture
};

std::unordered_map<std::wstring, DecodedImage>& DecodedImages() {
  static auto* images = new std::unordered_map<std::wstring, DecodedImage>;
  return *images;
}

size_t& DecodedBytes() {
  static size_t bytes = 0;
  return bytes;
}

// Whether these bytes of the address were decoded before; *picture is then their picture (a new
// reference), or null when they are not an image we can draw.
bool DecodedBefore(const Bytes& bytes, const std::wstring& url, cairo_surface_t** picture) {
  auto& images = DecodedImages();
  auto known = images.find(url);
  if (known == images.end() || (known->second.bytes != bytes && *known->second.bytes != *bytes)) return false;
  *picture = known->second.surface ? cairo_surface_reference(known->second.surface) : nullptr;
  return true;
}

// Keeps the picture decoded from the bytes (null: none) for every document, and returns it: the
// caller's reference.
cairo_surface_t* KeepDecoded(const Bytes& bytes, const std::wstring& url, cairo_surface_t* s) {
  auto& images = DecodedImages();
  size_t size = bytes->size();
  if (s) size += static_cast<size_t>(cairo_image_surface_get_stride(s)) * static_cast<size_t>(cairo_image_surface_get_height(s));
  // Pages carry a few small pictures; whatever goes far beyond is decoded again when asked for.
  if (DecodedBytes() + size > (64u << 20)) {
    for (auto& i : images)
      if (i.second.surface) cairo_surface_destroy(i.second.surface);
    images.clear();
    DecodedBytes() = 0;
  }
  auto& entry = images[url];
  if (entry.surface) cairo_surface_destroy(entry.surface);
  DecodedBytes() += size - entry.size;
  entry.bytes = bytes;
  entry.surface = s ? cairo_surface_reference(s) : nullptr;
  entry.size = size;
  return s;
}

// Decodes the bytes on a thread of its own: the layout that asked for the picture goes on with
// its styles and fonts, and takes the picture when it measures it. An SVG may draw text, which
// reads fontconfig's configuration: a page's fonts are not added meanwhile.
std::future<cairo_surface_t*> DecodeAside(const Bytes& bytes, const std::wstring& url) {
  return std::async(std::launch::async, [bytes, url] {
    std::shared_lock<std::shared_mutex> fonts(FontConfigurationChange());
    return Decode(*bytes, url);
  });
}

// At most this many pictures of a layout are decoded aside at once; the next is decoded on the
// layout's own thread.
constexpr size_t kDecodedAside = 6;

void SetColor(cairo_t* cr, const litehtml::web_color& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

class Container : public litehtml::document_container {
 public:
  Container(Document* doc, int width, int height) : doc_(doc), width_(width), height_(height) {}
  void Resize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  ~Container() {
    for (auto& d : decoding_)
      if (cairo_surface_t* s = Picture(d.second)) cairo_surface_destroy(s);
    for (auto& i : images_) cairo_surface_destroy(i.second);
    if (measure_) g_object_unref(measure_);
  }

  // The images a layout of the same document decoded before: its sub-resources are the same
  // files, so a page laid out anew after a change draws them without decoding them again.
  void KeepImages(Container& before) {
    before.TakeDecoded();
    images_ = std::move(before.images_);
    before.images_.clear();
  }

  std::wstring Resolve(const char* src, const char* base) const {
    std::wstring b = base && *base ? FromUtf8(base) : doc_->baseUrl;
    return CombineUrl(b, FromUtf8(src ? src : ""));
  }

  Bytes Fetch(const std::wstring& url) const { return doc_->loader ? doc_->loader(url) : nullptr; }

  struct Font {
    PangoFontDescription* desc;
    unsigned decoration;
    std::string key;  // FontKey(desc)
  };

  litehtml::uint_ptr create_font(const char* face, int size, int weight, litehtml::font_style italic,
                                 unsigned decoration, litehtml::font_metrics* fm) override {
    // A family list as it stands: parsed as a font name, "Sans Bold" would become a style.
    auto* f = new Font{pango_font_description_new(), decoration, std::string()};
    pango_font_description_set_family(f->desc, ResolveFontFamilies(face ? face : "").c_str());
    pango_font_description_set_absolute_size(f->desc, size * PANGO_SCALE);
    pango_font_description_set_weight(f->desc, static_cast<PangoWeight>(weight));
    pango_font_description_set_style(f->desc, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC
                                                                                 : PANGO_STYLE_NORMAL);
    f->key = FontKey(f->desc);
    if (fm) {
      std::tie(fm->ascent, fm->descent) = FontAscentDescent(f->desc, f->key);
      fm->height = fm->ascent + fm->descent;
      fm->x_height = fm->ascent / 2;
    }
    return reinterpret_cast<litehtml::uint_ptr>(f);
  }

  void delete_font(litehtml::uint_ptr h) override {
    auto* f = reinterpret_cast<Font*>(h);
    pango_font_description_free(f->desc);
    delete f;
  }

  PangoLayout* MakeLayout(cairo_t* cr, const char* text, litehtml::uint_ptr h) {
    PangoLayout* l = cr ? CreateLayout(cr) : pango_layout_new(Measure());
    pango_layout_set_font_description(l, reinterpret_cast<Font*>(h)->desc);
    pango_layout_set_text(l, text, -1);
    return l;
  }

  int text_width(const char* text, litehtml::uint_ptr h) override {
    const Font* font = reinterpret_cast<Font*>(h);
    std::string key;
    key.reserve(font->key.size() + 1 + std::strlen(text));
    key.append(font->key).append(1, '\n').append(text);
    auto& widths = Widths().widths;
    auto known = widths.find(key);
    if (known != widths.end()) return known->second;
    PangoLayout* l = MakeLayout(nullptr, text, h);
    int w = 0, hh = 0;
    pango_layout_get_pixel_size(l, &w, &hh);
    g_object_unref(l);
    widths.emplace(std::move(key), w);
    return w;
  }

  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr h, litehtml::web_color c,
                 const litehtml::position& pos) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    PangoLayout* l = MakeLayout(cr, text, h);
    SetColor(cr, c);
    cairo_move_to(cr, pos.x, pos.y);
    pango_cairo_show_layout(cr, l);
    unsigned deco = reinterpret_cast<Font*>(h)->decoration;
    if (deco & litehtml::font_decoration_underline) {
      cairo_rectangle(cr, pos.x, pos.bottom() - 1, pos.width, 1);
      cairo_fill(cr);
    }
    if (deco & litehtml::font_decoration_linethrough) {
      cairo_rectangle(cr, pos.x, pos.y + pos.height / 2, pos.width, 1);
      cairo_fill(cr);
    }
    g_object_unref(l);
  }

  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return kDefaultFontSize; }
  const char* get_default_font_name() const override { return kDefaultFontFamily; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& m) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    SetColor(cr, m.color);
    cairo_arc(cr, m.pos.x + m.pos.width / 2.0, m.pos.y + m.pos.height / 2.0, m.pos.width / 3.0, 0, 6.2832);
    cairo_fill(cr);
  }

  void load_image(const char* src, const char* base, bool) override {
    std::wstring url = Resolve(src, base);
    if (images_.count(url) || failed_.count(url) || decoding_.count(url)) return;
    auto bytes = Fetch(url);
    if (!bytes) {
      failed_[url] = true;
      return;
    }
    cairo_surface_t* picture = nullptr;
    if (DecodedBefore(bytes, url, &picture)) {
      Take(url, picture);
      return;
    }
    if (decoding_.size() < kDecodedAside) {
      try {
        decoding_.emplace(url, Decoding{bytes, DecodeAside(bytes, url)});
        return;
      } catch (const std::system_error&) {
        // No thread to be had: decoded here.
      }
    }
    Take(url, KeepDecoded(bytes, url, Decode(*bytes, url)));
  }

  void get_image_size(const char* src, const char* base, litehtml::size& sz) override {
    TakeDecoded();
    auto it = images_.find(Resolve(src, base));
    sz.width = it == images_.end() ? 0 : cairo_image_surface_get_width(it->second);
    sz.height = it == images_.end() ? 0 : cairo_image_surface_get_height(it->second);
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
    cairo_clip(cr);
    if (bg.color.alpha) {
      SetColor(cr, bg.color);
      cairo_rectangle(cr, bg.border_box.x, bg.border_box.y, bg.border_box.width, bg.border_box.height);
      cairo_fill(cr);
    }
    if (!bg.image.empty()) {
      TakeDecoded();
      auto it = images_.find(Resolve(bg.image.c_str(), bg.baseurl.c_str()));
      if (it != images_.end()) {
        int iw = cairo_image_surface_get_width(it->second), ih = cairo_image_surface_get_height(it->second);
        if (iw > 0 && ih > 0) {
          cairo_translate(cr, bg.position_x, bg.position_y);
          cairo_scale(cr, bg.image_size.width / double(iw), bg.image_size.height / double(ih));
          cairo_set_source_surface(cr, it->second, 0, 0);
          cairo_paint(cr);
        }
      }
    }
    cairo_restore(cr);
  }

  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b, const litehtml::position& p, bool) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    auto side = [&](const litehtml::border& bd, double x, double y, double w, double h) {
      if (bd.width <= 0 || bd.style == litehtml::border_style_none || bd.style == litehtml::border_style_hidden)
        return;
      SetColor(cr, bd.color);
      cairo_rectangle(cr, x, y, w, h);
      cairo_fill(cr);
    };
    side(b.top, p.x, p.y, p.width, b.top.width);
    side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
    side(b.left, p.x, p.y, b.left.width, p.height);
    side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
  }

  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char*, const litehtml::element::ptr&) override {}
  void set_cursor(const char*) override {}

  void transform_text(litehtml::tstring& t, litehtml::text_transform tt) override {
    gchar* out = nullptr;
    if (tt == litehtml::text_transform_uppercase) out = g_utf8_strup(t.c_str(), -1);
    if (tt == litehtml::text_transform_lowercase) out = g_utf8_strdown(t.c_str(), -1);
    if (out) {
      t = out;
      g_free(out);
    }
  }

  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override {
    std::wstring full = Resolve(url.c_str(), baseurl.c_str());
    if (Bytes bytes = Fetch(full)) {
      (doc_->preparing ? PrepareFontFaces : RegisterFontFaces)(*bytes, full, doc_->loader);
      text = RewriteStatePseudos(ApplyMediaVars(*bytes, MediaVarsOf(doc_)));
      baseurl = ToUtf8(full);
    }
  }

  // Boxes whose overflow is not visible clip what they hold: litehtml pairs these around the
  // drawing of their children, on the context being painted.
  void set_clip(const litehtml::position& p, const litehtml::border_radiuses&, bool, bool) override {
    if (!current_) return;
    cairo_save(current_);
    cairo_rectangle(current_, p.x, p.y, p.width, p.height);
    cairo_clip(current_);
    ++clips_;
  }
  void del_clip() override {
    if (!current_ || clips_ == 0) return;
    --clips_;
    cairo_restore(current_);
  }
  void SetCurrent(cairo_t* cr) {
    current_ = cr;
    clips_ = 0;
  }
  void get_client_rect(litehtml::position& c) const override { c = litehtml::position(0, 0, width_, height_); }

  std::shared_ptr<litehtml::element> create_element(const char* tag, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>& doc) override;

  void get_media_features(litehtml::media_features& m) const override {
    m.type = litehtml::media_type_screen;
    m.width = m.device_width = width_;
    m.height = m.device_height = height_;
    m.color = 8;
    m.monochrome = 0;
    m.color_index = 256;
    m.resolution = 96;
  }

  void get_language(litehtml::tstring& lang, litehtml::tstring& culture) const override {
    lang = "en";
    culture.clear();
  }

  PangoContext* Measure() {
    if (!measure_) measure_ = pango_font_map_create_context(KitFontMap());
    return measure_;
  }

 private:
  Document* doc_;
  int width_, height_;
  // A picture being decoded aside, with the bytes it is decoded from.
  struct Decoding {
    Bytes bytes;
    std::future<cairo_surface_t*> picture;
  };

  static cairo_surface_t* Picture(Decoding& d) {
    try {
      return d.picture.get();
    } catch (...) {
      return nullptr;  // the decoder ran out of memory: no picture
    }
  }

  void Take(const std::wstring& url, cairo_surface_t* picture) {
    if (picture)
      images_[url] = picture;
    else
      failed_[url] = true;  // neither a PNG nor an SVG we can draw: laid out as an empty box
  }

  // The pictures decoded aside, kept for every document and taken by this layout.
  void TakeDecoded() {
    for (auto& d : decoding_) Take(d.first, KeepDecoded(d.second.bytes, d.first, Picture(d.second)));
    decoding_.clear();
  }

  std::unordered_map<std::wstring, cairo_surface_t*> images_;
  std::unordered_map<std::wstring, bool> failed_;
  std::unordered_map<std::wstring, Decoding> decoding_;
  PangoContext* measure_ = nullptr;
  cairo_t* current_ = nullptr;
  int clips_ = 0;
};

struct Layout {
  uint64_t version = 0;
  int width = 0, height = 0;
  std::unique_ptr<Container> container;  // outlives doc, which points at it
  litehtml::document::ptr doc;
  std::unordered_map<uint32_t, litehtml::element::ptr> byUid;
  ~Layout() {
    byUid.clear();
    doc.reset();
  }
};

litehtml::context& Context() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context;
    c->load_master_stylesheet(kUserAgentCss);
    return c;
  }();
  return *ctx;
}

void IndexElements(Layout& l, const litehtml::element::ptr& e) {
  if (const char* uid = e->get_attr("winsim-uid")) l.byUid[static_cast<uint32_t>(std::strtoul(uid, nullptr, 10))] = e;
  for (size_t i = 0; i < e->get_children_count(); ++i) IndexElements(l, e->get_child(static_cast<int>(i)));
}

Layout* EnsureLayout(Document* d, int width, int height) {
  Guard g(Lock());  // the font map is shared
  if (!d->root || width <= 0 || height <= 0) return nullptr;
  auto l = std::static_pointer_cast<Layout>(d->layout);
  if (l && l->version == d->version && l->width == width && l->height == height) return l.get();
  if (l && l->version == d->version && l->doc) {
    // The same page at another size (a window being sized to its content, then shown at that
    // size): laid out again as it is, without parsing its markup and styles anew.
    l->container->Resize(width, height);
    l->width = width;
    l->height = height;
    l->doc->media_changed();
    l->doc->render(width);
    return l.get();
  }
  auto before = l;
  l = std::make_shared<Layout>();
  l->version = d->version;
  l->width = width;
  l->height = height;
  l->container = std::make_unique<Container>(d, width, height);
  if (before && before->container) l->container->KeepImages(*before->container);
  std::vector<const Node*> stack{d->root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->tag == "style") (d->preparing ? PrepareFontFaces : RegisterFontFaces)(TextContent(n), d->baseUrl, d->loader);
    for (const Node* c : n->children)
      if (c->IsElement()) stack.push_back(c);
  }
  MediaVarMap media = MediaVarsOf(d);
  SerializeOptions o;
  o.forLayout = true;
  o.media = &media;
  std::string html = "<!DOCTYPE html>" + OuterHtml(d->root, o);
  d->layout = l;  // set before rendering: frames inside look their holder's layout up
  l->doc = litehtml::document::createFromUTF8(html.c_str(), l->container.get(), &Context());
  l->doc->render(width);
  IndexElements(*l, l->doc->root());
  return l.get();
}

Node* NodeOfLayoutElement(const litehtml::element* e) {
  const char* uid = e->get_attr("winsim-uid");
  return uid ? ByUid(static_cast<uint32_t>(std::strtoul(uid, nullptr, 10))) : nullptr;
}

int CssPixels(const litehtml::css_length& len, int base, int fallback) {
  if (len.is_predefined()) return fallback;
  int v = len.calc_percent(base);
  return v > 0 ? v : fallback;
}

// A check box or radio glyph in a size x size square at (x, y); mixed draws a filled square.
void DrawCheckGlyph(cairo_t* cr, double x, double y, double size, bool radio, bool checked, bool mixed, bool disabled) {
  cairo_save(cr);
  cairo_new_path(cr);  // text drawn before leaves a current point an arc would join
  double cx = x + size / 2.0, cy = y + size / 2.0, r = size / 2.0 - 0.5;
  if (radio)
    cairo_arc(cr, cx, cy, r, 0, 6.2832);
  else
    cairo_rectangle(cr, x + 0.5, y + 0.5, size - 1, size - 1);
  double face = disabled ? 0.92 : 1;
  cairo_set_source_rgb(cr, face, face, face);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.33, 0.33, 0.33);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  double ink = disabled ? 0.6 : 0.1;
  cairo_set_source_rgb(cr, ink, ink, ink);
  if (checked && radio) {
    cairo_arc(cr, cx, cy, r / 2, 0, 6.2832);
    cairo_fill(cr);
  } else if (checked) {
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, x + 2.5, y + size * 0.5);
    cairo_line_to(cr, x + size * 0.42, y + size - 3);
    cairo_line_to(cr, x + size - 2.5, y + 2.5);
    cairo_stroke(cr);
  } else if (mixed) {
    cairo_rectangle(cr, x + 3, y + 3, size - 6, size - 6);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

double AttrNumber(const litehtml::element* e, const char* name, double fallback) {
  const char* v = e->get_attr(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return end != v && std::isfinite(d) ? d : fallback;
}

// Form controls: litehtml draws none; these draw from the state and value attributes.
class ControlElement : public litehtml::html_tag {
 public:
  explicit ControlElement(const std::shared_ptr<litehtml::document>& d) : html_tag(d) {}
  bool is_replaced() const override { return true; }

  int render(int x, int y, int max_width, bool) override {
    calc_outlines(max_width);
    m_pos.move_to(x + content_margins_left(), y + content_margins_top());
    litehtml::font_metrics fm;
    get_font(&fm);
    int lineHeight = fm.height > 0 ? fm.height : 16;
    int w = 160, h = lineHeight + 6;
    if (IsCheck()) {
      w = h = 13;
    } else if (!std::strcmp(get_tagName(), "textarea")) {
      w = 220;
      h = lineHeight * 3 + 6;
    } else if (!std::strcmp(get_tagName(), "progress")) {
      h = 12;
    }
    m_pos.width = CssPixels(get_css_width(), max_width, w);
    m_pos.height = CssPixels(get_css_height(), 0, h);
    return m_pos.width + content_margins_left() + content_margins_right();
  }

  // Distance from the bottom of the box to the text's baseline, so labels line up with the value.
  int get_base_line() override {
    if (IsCheck()) return 1 + content_margins_bottom();
    litehtml::font_metrics fm;
    get_font(&fm);
    return std::max(0, m_pos.height - 3 - fm.ascent) + content_margins_bottom();
  }

  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position*) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    litehtml::position p = m_pos;
    p.x += x;
    p.y += y;
    bool disabled = get_attr("state-disabled") != nullptr;
    bool checked = get_attr("state-checked") != nullptr;
    cairo_save(cr);
    cairo_new_path(cr);  // text drawn before leaves a current point an arc would join
    if (IsCheck()) {
      DrawCheckGlyph(cr, p.x, p.y, std::min(p.width, p.height), !std::strcmp(get_attr("type", ""), "radio"), checked,
                     get_attr("state-incomplete") != nullptr, disabled);
      cairo_restore(cr);
      return;
    }
    if (!std::strcmp(get_tagName(), "progress")) {
      DrawProgress(cr, p);
      cairo_restore(cr);
      return;
    }
    cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.width - 1, p.height - 1);
    cairo_set_source_rgb(cr, disabled ? 0.94 : 1, disabled ? 0.94 : 1, disabled ? 0.94 : 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.46, 0.46, 0.46);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    std::string text = get_attr("winsim-value", "");
    litehtml::web_color color = disabled ? litehtml::web_color(160, 160, 160) : get_color("color", true);
    if (text.empty() && get_attr("placeholder") && std::strcmp(get_attr("type", ""), "masked")) {
      text = get_attr("placeholder");
      color = litehtml::web_color(150, 150, 150);
    }
    if (!std::strcmp(get_tagName(), "winsim-select")) {
      cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
      double ax = p.right() - 12, ay = p.y + p.height / 2.0 - 2;
      cairo_move_to(cr, ax, ay);
      cairo_line_to(cr, ax + 7, ay);
      cairo_line_to(cr, ax + 3.5, ay + 4);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    if (!text.empty()) {
      cairo_rectangle(cr, p.x + 2, p.y + 1, p.width - 4, p.height - 2);
      cairo_clip(cr);
      litehtml::position tp(p.x + 4, p.y + 3, p.width - 8, p.height - 6);
      get_document()->container()->draw_text(hdc, text.c_str(), get_font(), color, tp);
    }
    cairo_restore(cr);
  }

 private:
  // The track in the background colour, the done part in the text colour; without a value the
  // bar is indeterminate: a quarter of the track at its start.
  void DrawProgress(cairo_t* cr, const litehtml::position& p) {
    litehtml::web_color track = get_color("background-color", false, litehtml::web_color(230, 230, 230));
    litehtml::web_color bar = get_color("color", true);
    SetColor(cr, track);
    cairo_rectangle(cr, p.x, p.y, p.width, p.height);
    cairo_fill(cr);
    const char* shown = get_attr("winsim-value");
    double max = AttrNumber(this, "max", 1);
    double fraction = 0.25;
    if (shown && *shown) {
      double v = AttrNumber(this, "winsim-value", 0);
      fraction = max > 0 ? std::max(0.0, std::min(1.0, v / max)) : 0;
    }
    SetColor(cr, bar);
    cairo_rectangle(cr, p.x, p.y, p.width * fraction, p.height);
    cairo_fill(cr);
  }

  bool IsCheck() const {
    if (std::strcmp(get_tagName(), "input")) return false;
    const char* t = get_attr("type", "text");
    return !std::strcmp(t, "checkbox") || !std::strcmp(t, "radio");
  }
};

// Scrolling boxes: an element whose overflow is not visible shows its content moved by its
// node's scroll position, which is kept within what the content allows.
struct Scroll {
  int maxY = 0;
  POINT pos{0, 0};
  bool wheel = false;  // overflow auto or scroll
};

Scroll ScrollOf(const litehtml::html_tag* e, int viewHeight, int contentBottom) {
  Scroll s;
  auto of = e->get_overflow();
  if (of == litehtml::overflow_visible) return s;
  s.wheel = of == litehtml::overflow_scroll || of == litehtml::overflow_auto;
  s.maxY = std::max(0, contentBottom - viewHeight);
  if (Node* n = NodeOfLayoutElement(e)) s.pos = POINT{0, std::max(0, std::min(n->scrollY, s.maxY))};
  return s;
}

struct ScrollingBox {
  virtual ~ScrollingBox() = default;
  virtual Scroll ScrollState() const = 0;
};

// Top margins of block boxes collapse as CSS has them. litehtml moves a block's first child up by
// the child's top margin so that the margin passes to the block, but it hands the margin over only
// when the child's own top could collapse with its first child: a child with top padding or a top
// border lost its margin. And a child whose margin grew while it was laid out (taken over from its
// own first child) was moved up by the margin it had before, which put the grown part in twice.
struct TopMarginGrowth {
  int grown = 0;  // by how much the last layout raised the element's top margin
};

template <class Base>
class CollapsingBlock : public Base, public TopMarginGrowth, public ScrollingBox {
 public:
  explicit CollapsingBlock(const std::shared_ptr<litehtml::document>& d) : Base(d) {}

  int render(int x, int y, int max_width, bool second_pass) override {
    int before = this->margin_top();
    int width = Base::render(x, y, max_width, second_pass);
    if (InFlowBlock() && this->collapse_top_margin() && !this->m_boxes.empty()) {
      litehtml::element::ptr first = BlockOf(*this->m_boxes.front());
      int lost = first && !first->collapse_top_margin() ? first->margin_top() - this->m_margins.top : 0;
      if (lost > 0) {
        this->m_margins.top += lost;
        this->m_pos.y += lost;
        this->update_floats(lost, this->shared_from_this());
      }
    }
    grown = this->margin_top() - before;
    return width;
  }

  int place_element(const litehtml::element::ptr& el, int max_width) override {
    int width = Base::place_element(el, max_width);
    auto* growth = dynamic_cast<TopMarginGrowth*>(el.get());
    auto& boxes = this->m_boxes;
    if (!InFlowBlock() || !growth || growth->grown <= 0 || boxes.empty() || BlockOf(*boxes.back()) != el) return width;
    // The child was moved up by the margin it had before its layout; move it by the one it has now.
    int now = el->margin_top(), was = now - growth->grown, shift = 0;
    if (boxes.size() == 1) {
      if (this->collapse_top_margin()) shift = growth->grown;
    } else {
      int previous = boxes[boxes.size() - 2]->bottom_margin();
      shift = std::min(previous, now) - std::min(previous, was);
    }
    if (shift > 0) boxes.back()->y_shift(-shift);
    return width;
  }

  Scroll ScrollState() const override {
    return ScrollOf(this, this->m_pos.height, this->m_boxes.empty() ? 0 : this->m_boxes.back()->bottom());
  }

  // The content moved by the scroll position, clipped to the padding box; a thumb at the right
  // when the wheel scrolls it and there is more than fits.
  void draw_children(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip, litehtml::draw_flag flag,
                     int zindex) override {
    Scroll s = ScrollState();
    if (this->m_overflow == litehtml::overflow_visible) {
      Base::draw_children(hdc, x, y, clip, flag, zindex);
      return;
    }
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    litehtml::position box = this->m_pos;
    box.x += x - this->m_padding.left;
    box.y += y - this->m_padding.top;
    box.width += this->m_padding.left + this->m_padding.right;
    box.height += this->m_padding.top + this->m_padding.bottom;
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    auto overflow = this->m_overflow;
    this->m_overflow = litehtml::overflow_visible;  // clipped here, at the unmoved box
    Base::draw_children(hdc, x - s.pos.x, y - s.pos.y, clip, flag, zindex);
    this->m_overflow = overflow;
    if (flag == litehtml::draw_inlines && s.wheel && s.maxY > 0) {
      double track = box.height, total = track + s.maxY;
      double thumb = std::max(16.0, track * track / total), top = (track - thumb) * s.pos.y / s.maxY;
      cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, 0.7);
      cairo_rectangle(cr, box.right() - 6, box.y + top, 4, thumb);
      cairo_fill(cr);
    }
    cairo_restore(cr);
  }

  // Points inside the box find the moved content; points outside a clipping box find nothing.
  litehtml::element::ptr get_child_by_point(int x, int y, int client_x, int client_y, litehtml::draw_flag flag,
                                            int zindex) override {
    if (this->m_overflow == litehtml::overflow_visible)
      return Base::get_child_by_point(x, y, client_x, client_y, flag, zindex);
    litehtml::position box = this->m_pos;
    box.x -= this->m_padding.left;
    box.y -= this->m_padding.top;
    box.width += this->m_padding.left + this->m_padding.right;
    box.height += this->m_padding.top + this->m_padding.bottom;
    if (!box.is_point_inside(x, y)) return nullptr;
    Scroll s = ScrollState();
    auto overflow = this->m_overflow;
    this->m_overflow = litehtml::overflow_visible;  // checked here, at the unmoved box
    litehtml::element::ptr found = Base::get_child_by_point(x + s.pos.x, y + s.pos.y, client_x, client_y, flag, zindex);
    this->m_overflow = overflow;
    return found;
  }

 private:
  bool InFlowBlock() const {
    auto d = this->get_display();
    return d == litehtml::display_block || d == litehtml::display_list_item;
  }

  static litehtml::element::ptr BlockOf(litehtml::box& box) {
    if (box.get_type() != litehtml::box_block) return nullptr;
    litehtml::elements_vector els;
    box.get_elements(els);
    return els.empty() ? nullptr : els.front();
  }
};

// An option of a check-box list draws its check box in its left padding, on its first line (its
// caption's, when it holds more options).
class OptionElement : public CollapsingBlock<litehtml::html_tag> {
 public:
  explicit OptionElement(const std::shared_ptr<litehtml::document>& d) : CollapsingBlock(d) {}

  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip) override {
    CollapsingBlock::draw(hdc, x, y, clip);
    if (!get_attr("winsim-check")) return;
    litehtml::position p = m_pos;
    p.x += x;
    p.y += y;
    litehtml::font_metrics fm;
    get_font(&fm);
    int top = m_boxes.empty() ? 0 : m_boxes.front()->top();
    int line = m_boxes.empty() ? fm.height : m_boxes.front()->bottom() - top;
    const double size = 13;
    DrawCheckGlyph(reinterpret_cast<cairo_t*>(hdc), p.x - m_padding.left + 3, p.y + top + (line - size) / 2, size, false,
                   get_attr("state-checked") != nullptr, get_attr("state-incomplete") != nullptr,
                   get_attr("state-disabled") != nullptr);
  }
};

// Tags that litehtml makes elements of its own for; every other tag is a plain block or inline.
bool HasOwnElement(const char* tag) {
  static const char* const kOwn[] = {"br", "img", "table", "td", "th", "link", "title",
                                     "a",  "tr",  "style", "base", "script", "font", "li"};
  for (const char* own : kOwn)
    if (!std::strcmp(tag, own)) return true;
  return false;
}

// A button taller than its label (a height or min-height in the page) centres the label
// vertically, as buttons are drawn everywhere; other blocks keep their lines at the top.
class ButtonElement : public litehtml::html_tag {
 public:
  explicit ButtonElement(const std::shared_ptr<litehtml::document>& d) : html_tag(d) {}

  int render(int x, int y, int max_width, bool second_pass) override {
    int width = html_tag::render(x, y, max_width, second_pass);
    // A layout kept from an earlier pass is already centred: the shift is to the centred place.
    if (!m_boxes.empty()) {
      int top = m_boxes.front()->top(), lines = m_boxes.back()->bottom() - top;
      int shift = m_pos.height > lines ? (m_pos.height - lines) / 2 - top : 0;
      if (shift)
        for (auto& box : m_boxes) box->y_shift(shift);
    }
    return width;
  }

  // Buttons of type checkbox or radio draw their glyph in the left padding, on the first line.
  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip) override {
    html_tag::draw(hdc, x, y, clip);
    const char* type = get_attr("type", "");
    bool radio = !strcasecmp(type, "radio");
    if (!radio && strcasecmp(type, "checkbox")) return;
    litehtml::position p = m_pos;
    p.x += x;
    p.y += y;
    litehtml::font_metrics fm;
    get_font(&fm);
    int line = m_boxes.empty() ? std::max(fm.height, 13) : m_boxes.front()->bottom() - m_boxes.front()->top();
    int top = m_boxes.empty() ? 0 : m_boxes.front()->top();
    const double size = 13;
    DrawCheckGlyph(reinterpret_cast<cairo_t*>(hdc), p.x - m_padding.left + 1, p.y + top + (line - size) / 2, size,
                   radio, get_attr("state-checked") != nullptr, get_attr("state-incomplete") != nullptr,
                   get_attr("state-disabled") != nullptr);
  }
};

void DrawPopups(Document* d, cairo_t* cr, LONG originX, LONG originY);

// A frame shows its own document, laid out at the frame's size.
class FrameElement : public litehtml::html_tag {
 public:
  explicit FrameElement(const std::shared_ptr<litehtml::document>& d) : html_tag(d) {}
  bool is_replaced() const override { return true; }

  int render(int x, int y, int max_width, bool) override {
    calc_outlines(max_width);
    m_pos.move_to(x + content_margins_left(), y + content_margins_top());
    m_pos.width = CssPixels(get_css_width(), max_width, max_width - content_margins_left() - content_margins_right());
    int height = CssPixels(get_css_height(), 0, 0);
    if (Document* child = Child()) {
      Layout* l = EnsureLayout(child, std::max(m_pos.width, 1), std::max(height, 1));
      if (height <= 0 && l) height = l->doc->height();
    }
    m_pos.height = std::max(height, 0);
    return m_pos.width + content_margins_left() + content_margins_right();
  }

  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position*) override {
    Document* child = Child();
    if (!child) return;
    auto l = std::static_pointer_cast<Layout>(child->layout);
    if (!l || !l->doc) return;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    litehtml::position p = m_pos;
    p.x += x;
    p.y += y;
    cairo_save(cr);
    cairo_rectangle(cr, p.x, p.y, p.width, p.height);
    cairo_clip(cr);
    litehtml::position clip(0, 0, p.width, p.height);
    cairo_translate(cr, p.x, p.y);
    l->container->SetCurrent(cr);
    l->doc->draw(hdc, 0, 0, &clip);
    l->container->SetCurrent(nullptr);
    if (Node* self = NodeOfLayoutElement(this)) {
      Boxes b{};
      if (LayoutBoxes(self, &b)) DrawPopups(child, cr, b.content.left, b.content.top);
    }
    cairo_restore(cr);
  }

 private:
  Document* Child() const {
    Node* n = NodeOfLayoutElement(this);
    return n && n->frameDoc ? n->frameDoc.get() : nullptr;
  }
};

std::shared_ptr<litehtml::element> Container::create_element(const char* tag, const litehtml::string_map& attrs,
                                                             const std::shared_ptr<litehtml::document>& doc) {
  if (!std::strcmp(tag, "winsim-select") && attrs.count("winsim-list"))
    return std::make_shared<CollapsingBlock<litehtml::html_tag>>(doc);
  if (!std::strcmp(tag, "winsim-option")) return std::make_shared<OptionElement>(doc);
  if (!std::strcmp(tag, "input") || !std::strcmp(tag, "winsim-select") || !std::strcmp(tag, "textarea") ||
      !std::strcmp(tag, "progress"))
    return std::make_shared<ControlElement>(doc);
  if (!std::strcmp(tag, "winsim-frame") || !std::strcmp(tag, "iframe")) return std::make_shared<FrameElement>(doc);
  if (!std::strcmp(tag, "button")) return std::make_shared<ButtonElement>(doc);
  if (!std::strcmp(tag, "body")) return std::make_shared<CollapsingBlock<litehtml::el_body>>(doc);
  if (!std::strcmp(tag, "div")) return std::make_shared<CollapsingBlock<litehtml::el_div>>(doc);
  if (!std::strcmp(tag, "p")) return std::make_shared<CollapsingBlock<litehtml::el_para>>(doc);
  if (!HasOwnElement(tag)) return std::make_shared<CollapsingBlock<litehtml::html_tag>>(doc);
  return nullptr;
}

RECT Grow(const RECT& r, const litehtml::margins& m) {
  return RECT{r.left - m.left, r.top - m.top, r.right + m.right, r.bottom + m.bottom};
}

bool Shown(litehtml::element::ptr e) {
  for (; e; e = e->parent())
    if (e->get_display() == litehtml::display_none) return false;
  return true;
}

// Paints the document into a new image surface, null for a size we refuse.
cairo_surface_t* Paint(Document* d, int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  d->viewWidth = width;
  d->viewHeight = height;
  Layout* l = EnsureLayout(d, width, height);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (l) {
    litehtml::position clip(0, 0, width, height);
    l->container->SetCurrent(cr);
    l->doc->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
    l->container->SetCurrent(nullptr);
    DrawPopups(d, cr, 0, 0);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

}  // namespace

bool LayoutBoxes(Node* n, Boxes* boxes) {
  Document* d = n->doc;
  if (!d) return false;
  LONG dx = 0, dy = 0;
  Layout* l = nullptr;
  if (d->frameOwner) {
    Boxes owner{};
    if (!LayoutBoxes(d->frameOwner, &owner)) return false;
    dx = owner.content.left;
    dy = owner.content.top;
    l = EnsureLayout(d, std::max<LONG>(owner.content.right - owner.content.left, 1),
                     std::max<LONG>(owner.content.bottom - owner.content.top, 1));
  } else {
    l = EnsureLayout(d, d->viewWidth, d->viewHeight);
  }
  if (!l) return false;
  auto it = l->byUid.find(n->id);
  if (it == l->byUid.end() || !Shown(it->second)) return false;
  litehtml::position p = it->second->get_placement();
  for (auto a = it->second->parent(); a; a = a->parent())
    if (auto* scrolling = dynamic_cast<ScrollingBox*>(a.get())) {
      Scroll s = scrolling->ScrollState();
      dx -= s.pos.x;
      dy -= s.pos.y;
    }
  // An inline element (a link in a sentence) has no box of its own: its boxes are the pieces of
  // the lines it runs through, placed from where it starts, borders and paddings included.
  litehtml::position::vector pieces;
  if (it->second->get_display() == litehtml::display_inline) it->second->get_inline_boxes(pieces);
  if (!pieces.empty()) {
    auto place = [&](const litehtml::position& piece) {
      return RECT{p.x + piece.left() + dx, p.y + piece.top() + dy, p.x + piece.right() + dx, p.y + piece.bottom() + dy};
    };
    boxes->first = boxes->border = place(pieces.front());
    for (auto& piece : pieces) {
      const RECT r = place(piece);
      boxes->border = RECT{std::min(boxes->border.left, r.left), std::min(boxes->border.top, r.top),
                           std::max(boxes->border.right, r.right), std::max(boxes->border.bottom, r.bottom)};
    }
    boxes->content = boxes->padding = boxes->border;
  } else {
    boxes->content = RECT{p.left() + dx, p.top() + dy, p.right() + dx, p.bottom() + dy};
    boxes->padding = Grow(boxes->content, it->second->get_paddings());
    boxes->border = Grow(boxes->padding, it->second->get_borders());
    boxes->first = boxes->border;
  }
  litehtml::margins m;
  m.left = it->second->margin_left();
  m.right = it->second->margin_right();
  m.top = it->second->margin_top();
  m.bottom = it->second->margin_bottom();
  boxes->margin = Grow(boxes->border, m);
  return true;
}

bool ScrollInfoOf(Node* n, ScrollInfo* info) {
  Boxes b{};
  if (!LayoutBoxes(n, &b)) return false;  // lays the document out
  auto l = std::static_pointer_cast<Layout>(n->doc->layout);
  if (!l) return false;
  auto it = l->byUid.find(n->id);
  if (it == l->byUid.end()) return false;
  auto* box = dynamic_cast<ScrollingBox*>(it->second.get());
  if (!box || it->second->get_overflow() == litehtml::overflow_visible) return false;
  Scroll s = box->ScrollState();
  info->pos = s.pos;
  info->view = SIZE{b.padding.right - b.padding.left, b.padding.bottom - b.padding.top};
  info->content = SIZE{info->view.cx, info->view.cy + s.maxY};
  info->wheel = s.wheel;
  return true;
}

namespace {

bool Hidden(const Node* n) {
  for (auto& st : n->styles)
    if ((st.first == "visibility" && (st.second == L"collapse" || st.second == L"hidden")) ||
        (st.first == "display" && st.second == L"none"))
      return true;
  return n->Attr("hidden") != nullptr;
}

litehtml::element::ptr LayoutElement(Node* n) {
  auto l = n->doc ? std::static_pointer_cast<Layout>(n->doc->layout) : nullptr;
  if (!l) return nullptr;
  auto it = l->byUid.find(n->id);
  return it == l->byUid.end() ? nullptr : it->second;
}

std::string OptionLabel(const Node* option) {
  std::string text;
  for (const Node* c : option->children)
    if (!c->IsElement() || c->tag != "option") text += TextContent(c);
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

void CollectOpenSelects(Node* n, std::vector<Node*>& out) {
  if (!n->IsElement()) return;
  if (n->tag == "select" && (n->state & STATE_OWNS_POPUP) && !IsListSelect(n)) out.push_back(n);
  for (Node* c : n->children) CollectOpenSelects(c, out);
  if (n->frameDoc && n->frameDoc->root) CollectOpenSelects(n->frameDoc->root, out);
}

// Open lists are drawn over the page, in the document's own coordinates (origin: where the
// document starts in the top one).
void DrawPopups(Document* d, cairo_t* cr, LONG originX, LONG originY) {
  std::vector<Node*> open;
  if (d->root) CollectOpenSelects(d->root, open);
  for (Node* select : open) {
    if (select->doc != d) continue;  // a frame draws its own
    auto rows = PopupRows(select);
    if (rows.empty()) continue;
    auto e = LayoutElement(select);
    auto* font = e ? reinterpret_cast<Container::Font*>(e->get_font()) : nullptr;
    RECT all{rows.front().second.left, rows.front().second.top, rows.back().second.right, rows.back().second.bottom};
    cairo_save(cr);
    cairo_translate(cr, -originX, -originY);
    cairo_rectangle(cr, all.left + 0.5, all.top + 0.5, all.right - all.left - 1, all.bottom - all.top - 1);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.46, 0.46, 0.46);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    for (auto& [option, row] : rows) {
      if (option->state & STATE_CHECKED) {
        cairo_set_source_rgb(cr, 0.8, 0.894, 0.969);
        cairo_rectangle(cr, row.left + 1, row.top, row.right - row.left - 2, row.bottom - row.top);
        cairo_fill(cr);
      }
      PangoLayout* layout = CreateLayout(cr);
      if (font) pango_layout_set_font_description(layout, font->desc);
      std::string label = OptionLabel(option);
      pango_layout_set_text(layout, label.c_str(), -1);
      double ink = (option->state & STATE_DISABLED) ? 0.63 : 0;
      cairo_set_source_rgb(cr, ink, ink, ink);
      cairo_move_to(cr, row.left + 4, row.top + 3);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
    }
    cairo_restore(cr);
  }
}

}  // namespace

std::vector<std::pair<Node*, RECT>> PopupRows(Node* select) {
  std::vector<std::pair<Node*, RECT>> rows;
  if (!(select->state & STATE_OWNS_POPUP) || IsListSelect(select)) return rows;
  Boxes b{};
  if (!LayoutBoxes(select, &b)) return rows;
  auto e = LayoutElement(select);
  litehtml::font_metrics fm;
  if (e) e->get_font(&fm);
  LONG height = (fm.height > 0 ? fm.height : 16) + 6;
  std::vector<Node*> shown;
  for (Node* o : OptionsOf(select))
    if (!Hidden(o)) shown.push_back(o);
  // Below the select, or above it when only there it fits in the view.
  Document* top = select->doc;
  while (top->frameOwner && top->frameOwner->doc) top = top->frameOwner->doc;
  LONG total = height * static_cast<LONG>(shown.size());
  LONG y = b.border.bottom;
  if (y + total > top->viewHeight && b.border.top - total >= 0) y = b.border.top - total;
  for (Node* o : shown) {
    rows.emplace_back(o, RECT{b.border.left, y, b.border.right, y + height});
    y += height;
  }
  return rows;
}

bool ElementShown(Node* n) {
  // An option of a drop-down list is shown while its list is open.
  if (n->tag == "option")
    if (Node* select = SelectOfOption(n); select && !IsListSelect(select)) {
      for (auto& row : PopupRows(select))
        if (row.first == n) return ElementShown(select);
      return false;
    }
  Boxes b{};
  if (!LayoutBoxes(n, &b)) return false;  // not laid out, or it or a parent is not displayed
  // Visibility is inherited and may be undone below a hidden box; a frame hides what it shows.
  for (Node* a = n; a; a = a->doc ? a->doc->frameOwner : nullptr) {
    auto e = LayoutElement(a);
    if (!e || e->get_visibility() != litehtml::visibility_visible) return false;
  }
  return true;
}

namespace {

void CollectLaidOut(Document* d, bool visible, std::vector<uint32_t>* all, std::vector<uint32_t>* shown) {
  auto l = std::static_pointer_cast<Layout>(d->layout);
  if (!l || !l->doc) return;
  for (auto& [uid, e] : l->byUid) {
    bool on = visible && Shown(e) && e->get_visibility() == litehtml::visibility_visible;
    all->push_back(uid);
    if (on) shown->push_back(uid);
    Node* n = ByUid(uid);
    if (n && n->frameDoc && n->frameDoc->root) CollectLaidOut(n->frameDoc.get(), on, all, shown);
  }
}

}  // namespace

void LayOut(Document* d) { EnsureLayout(d, d->viewWidth, d->viewHeight); }

bool LaidOutAsItStands(Document* d) {
  Guard g(Lock());
  auto l = std::static_pointer_cast<Layout>(d->layout);
  if (!d->root || !l || !l->doc || l->version != d->version) return false;
  if (!d->frameOwner && (l->width != d->viewWidth || l->height != d->viewHeight)) return false;
  for (auto& [uid, e] : l->byUid) {
    Node* n = ByUid(uid);
    if (n && n->frameDoc && n->frameDoc->root && Shown(e) && !LaidOutAsItStands(n->frameDoc.get())) return false;
  }
  return true;
}

void LaidOutElements(Document* d, std::vector<uint32_t>* all, std::vector<uint32_t>* shown) {
  all->clear();
  shown->clear();
  if (!EnsureLayout(d, d->viewWidth, d->viewHeight)) return;
  CollectLaidOut(d, true, all, shown);
  std::sort(all->begin(), all->end());
  std::sort(shown->begin(), shown->end());
}

SCDOM_RESULT RenderToPngBytes(const DocumentPtr& doc, int width, int height, std::string* png) {
  Guard g(Lock());
  if (!doc || !png) return SCDOM_INVALID_PARAMETER;
  png->clear();
  cairo_surface_t* s = Paint(doc.get(), width, height);
  if (!s) return SCDOM_INVALID_PARAMETER;
  cairo_status_t st = cairo_surface_write_to_png_stream(s, WriteMemory, png);
  cairo_surface_destroy(s);
  return st == CAIRO_STATUS_SUCCESS ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

SCDOM_RESULT RenderToPixels(const DocumentPtr& doc, int width, int height, std::vector<uint32_t>* argb) {
  Guard g(Lock());
  if (!doc || !argb) return SCDOM_INVALID_PARAMETER;
  cairo_surface_t* s = Paint(doc.get(), width, height);
  if (!s) return SCDOM_INVALID_PARAMETER;
  argb->resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y)
    std::memcpy(&(*argb)[static_cast<size_t>(y) * static_cast<size_t>(width)], data + static_cast<size_t>(y) * static_cast<size_t>(stride),
                static_cast<size_t>(width) * 4);
  cairo_surface_destroy(s);
  return SCDOM_OK;
}

SCDOM_RESULT RenderToPng(const DocumentPtr& doc, int width, int height, const std::string& pngPath) {
  std::string png;
  SCDOM_RESULT r = RenderToPngBytes(doc, width, height, &png);
  if (r != SCDOM_OK) return r;
  FILE* f = std::fopen(pngPath.c_str(), "wb");
  if (!f) return SCDOM_OPERATION_FAILED;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

namespace {

Node* HitTest(Document* d, int x, int y) {
  auto l = std::static_pointer_cast<Layout>(d->layout);
  if (!l || !l->doc) return nullptr;
  litehtml::element::ptr e = l->doc->root()->get_element_by_point(x, y, x, y);
  for (; e; e = e->parent()) {
    Node* n = NodeOfLayoutElement(e.get());
    if (!n) continue;  // text runs carry no id: their element does
    if (n->frameDoc) {
      Boxes b{};
      if (LayoutBoxes(n, &b)) {
        RECT c = b.content;
        if (Node* inner = HitTest(n->frameDoc.get(), x - c.left, y - c.top)) return inner;
      }
    }
    return n;
  }
  return nullptr;
}

bool Contains(const RECT& r, POINT pt) { return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom; }

// The deepest shown element below n whose box holds the view point, later ones first, looking
// through boxes that are laid out but hidden.
Node* ShownBelowAt(Node* n, POINT pt, int depth) {
  if (depth > 256) return nullptr;
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
    Node* c = *it;
    Boxes b{};
    if (!c->IsElement() || !LayoutBoxes(c, &b)) continue;
    const bool shown = ElementShown(c);
    if (!shown || Contains(b.border, pt))
      if (Node* deeper = ShownBelowAt(c, pt, depth + 1)) return deeper;
    if (shown && Contains(b.border, pt)) return c;
  }
  return nullptr;
}

// litehtml's search does not go into a box whose visibility is hidden, but a child of it that is
// made visible again takes the mouse as any box does (CSS 2.1, 11.2): it is looked for there.
Node* VisibleInsideHidden(Node* found, POINT pt) {
  for (auto it = found->children.rbegin(); it != found->children.rend(); ++it) {
    Node* c = *it;
    Boxes b{};
    if (!c->IsElement() || ElementShown(c) || !LayoutBoxes(c, &b)) continue;
    if (Node* shown = ShownBelowAt(c, pt, 0)) return shown;
  }
  return found;
}

}  // namespace

SCDOM_RESULT ElementAtPoint(const DocumentPtr& doc, POINT pt, HELEMENT* phe) {
  Guard g(Lock());
  if (!doc || !phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  if (!EnsureLayout(doc.get(), doc->viewWidth, doc->viewHeight)) return SCDOM_OK;
  if (pt.x < 0 || pt.y < 0 || pt.x >= doc->viewWidth || pt.y >= doc->viewHeight) return SCDOM_OK;
  // An open drop-down list lies over everything else.
  std::vector<Node*> open;
  if (doc->root) CollectOpenSelects(doc->root, open);
  for (Node* select : open)
    for (auto& [option, row] : PopupRows(select))
      if (pt.x >= row.left && pt.x < row.right && pt.y >= row.top && pt.y < row.bottom) {
        *phe = HandleOf(option);
        return SCDOM_OK;
      }
  if (Node* n = HitTest(doc.get(), pt.x, pt.y)) *phe = HandleOf(VisibleInsideHidden(n, pt));
  return SCDOM_OK;
}

int ContentHeight(const DocumentPtr& doc, int width) {
  Guard g(Lock());
  if (!doc) return 0;
  Layout* l = EnsureLayout(doc.get(), width, doc->viewHeight);
  return l ? l->doc->height() : 0;
}

}  // namespace winsim::sciter

namespace winsim::sciter {

int MinContentWidth(const DocumentPtr& doc) {
  Guard g(Lock());
  if (!doc) return 0;
  // Laid out at the narrowest width, the document is as wide as its widest unbreakable part.
  Layout* l = EnsureLayout(doc.get(), 1, std::max(doc->viewHeight, 1));
  return l ? l->doc->width() : 0;
}

}  // namespace winsim::sciter
