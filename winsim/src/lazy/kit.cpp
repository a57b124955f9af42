// The page kit's drawing libraries at their first call: cairo, pango and fontconfig (with
// harfbuzz, freetype and pixman), librsvg (with gdk-pixbuf) and Xlib stay out of a program's
// start, and out of a program that never draws a page or opens a display, as Windows loads a
// delay-loaded library. litehtml, which needs none of them, stays linked. Only the functions our
// programs call are here.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "internal/lazy_library.h"

#include <initializer_list>

namespace {
winsim::detail::LazyLibrary g_cairo("libcairo.so.2");
// Text layout without drawing: font descriptions, contexts, layouts and metrics. dlsym on a handle
// also searches the dependencies of that library, so these names could be found through
// g_pangocairo too. Tying each name to the library that defines it keeps the lookup independent of
// how pangocairo was linked, and lets text be measured before that library is opened through its
// own object.
winsim::detail::LazyLibrary g_pango("libpango-1.0.so.0");
// The bridge between the two libraries before it: its functions take a cairo_t made through
// g_cairo together with a layout or context made through g_pango. That works although each is
// opened by a separate dlopen, because the dynamic loader keeps one copy of a library per soname.
// The cairo that pangocairo depends on is therefore the same one that g_cairo opens, with the same
// types and the same state.
winsim::detail::LazyLibrary g_pangocairo("libpangocairo-1.0.so.0");
// Two functions are enough here, and one is easy to take for unused: pango_fc_font_map_get_type is
// what the PANGO_FC_FONT_MAP() cast expands to, so a caller needs it without ever writing its
// name. The other tells a font map that fontconfig's configuration has changed. A map caches what
// it has looked up, so fonts added later through FcConfigAppFontAddFile may not be seen until it
// is told.
winsim::detail::LazyLibrary g_pangoft2("libpangoft2-1.0.so.0");
// Fontconfig keeps its current configuration inside the library, as state of the whole process.
// Pango reads that same state, because its own dependency on libfontconfig.so.1 resolves to the
// copy opened here and not to a second one. A font file added through this object is therefore
// added for pango's lookups as well. A different soname here could bring in a second copy, with a
// configuration of its own that pango never reads.
winsim::detail::LazyLibrary g_fontconfig("libfontconfig.so.1");
// A soname stays the same when a release adds functions, so an older librsvg can open without
// trouble and still lack a name listed for it. LazySymbol::Find then leaves that address unset,
// and the other functions go on working. The process ends, with status 127, when the absent
// function is first called and not when the library is loaded.
winsim::detail::LazyLibrary g_rsvg("librsvg-2.so.2");
// Kept apart from the drawing libraries, as a page can be drawn into an image surface with no
// display at all. Loaded() on this object tells whether it has opened libX11 itself: it stays
// false even if cairo has already brought the same library in as a dependency. A Display from
// XOpenDisplay can be handed to cairo_xlib_surface_create, since both sides then use that one
// copy.
winsim::detail::LazyLibrary g_x11("libX11.so.6");
}  // namespace

namespace winsim::detail {

// Brings the loading cost forward, so that it does not fall in the middle of the first drawing.
// Calling it is optional, because a function whose library is still closed opens it on demand, and
// calling it again is cheap, because LazyLibrary::Handle skips dlopen once the library is loaded.
// Handle does not report failure to its caller: a library that cannot be opened ends the process,
// so this belongs in programs that really are going to draw.
void LoadKitLibraries() {
  // The list holds pointers because the loaded state has to land in the objects that the functions
  // in this file refer to; copies would be filled in and thrown away. The order is free, since
  // dlopen brings in the dependencies of each library itself. The list is kept by hand: a drawing
  // library added to this file but not here still works, but is loaded at its first call. g_x11 is
  // left out, so a program without a display does not ask for it.
  for (LazyLibrary* library : {&g_cairo, &g_pango, &g_pangocairo, &g_pangoft2, &g_fontconfig, &g_rsvg})
    library->Load();
}

}  // namespace winsim::detail

// Each entry gives the library, the return type, the name, the parameters and then the same
// parameters as call arguments. The two lists must agree in order, and the compiler cannot catch a
// swap between equal types: with (cr, yc, xc, ...) a call for centre 10, 20 would compile and draw
// the arc around 20, 10. The program's function has the same name as the library's, yet does not
// find itself, because dlsym on a library's handle searches that library and its dependencies, not
// the program.
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_arc,
                     (cairo_t * cr, double xc, double yc, double radius, double angle1, double angle2),
                     (cr, xc, yc, radius, angle1, angle2))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_clip, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_close_path, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_t*, cairo_create, (cairo_surface_t * target), (target))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_destroy, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_fill, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_fill_preserve, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, int, cairo_format_stride_for_width, (cairo_format_t format, int width), (format, width))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_surface_t*, cairo_image_surface_create,
                     (cairo_format_t format, int width, int height), (format, width, height))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_surface_t*, cairo_image_surface_create_for_data,
                     (unsigned char* data, cairo_format_t format, int width, int height, int stride),
                     (data, format, width, height, stride))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_surface_t*, cairo_image_surface_create_from_png_stream,
                     (cairo_read_func_t read_func, void* closure), (read_func, closure))
WINSIM_LAZY_FUNCTION(g_cairo, unsigned char*, cairo_image_surface_get_data, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, int, cairo_image_surface_get_height, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, int, cairo_image_surface_get_stride, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, int, cairo_image_surface_get_width, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_line_to, (cairo_t * cr, double x, double y), (cr, x, y))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_move_to, (cairo_t * cr, double x, double y), (cr, x, y))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_new_path, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_paint, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_rectangle, (cairo_t * cr, double x, double y, double width, double height),
                     (cr, x, y, width, height))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_restore, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_save, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_scale, (cairo_t * cr, double sx, double sy), (cr, sx, sy))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_set_line_width, (cairo_t * cr, double width), (cr, width))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_set_operator, (cairo_t * cr, cairo_operator_t op), (cr, op))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_set_source_rgb, (cairo_t * cr, double red, double green, double blue),
                     (cr, red, green, blue))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_set_source_rgba,
                     (cairo_t * cr, double red, double green, double blue, double alpha), (cr, red, green, blue, alpha))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_set_source_surface,
                     (cairo_t * cr, cairo_surface_t* surface, double x, double y), (cr, surface, x, y))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_stroke, (cairo_t * cr), (cr))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_surface_destroy, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_surface_flush, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_surface_t*, cairo_surface_reference, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_status_t, cairo_surface_status, (cairo_surface_t * surface), (surface))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_status_t, cairo_surface_write_to_png_stream,
                     (cairo_surface_t * surface, cairo_write_func_t write_func, void* closure),
                     (surface, write_func, closure))
WINSIM_LAZY_FUNCTION(g_cairo, void, cairo_translate, (cairo_t * cr, double tx, double ty), (cr, tx, ty))
WINSIM_LAZY_FUNCTION(g_cairo, cairo_surface_t*, cairo_xlib_surface_create,
                     (Display * dpy, Drawable drawable, Visual* visual, int width, int height),
                     (dpy, drawable, visual, width, height))

WINSIM_LAZY_FUNCTION(g_pango, PangoFontMetrics*, pango_context_get_metrics,
                     (PangoContext * context, const PangoFontDescription* desc, PangoLanguage* language),
                     (context, desc, language))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_description_free, (PangoFontDescription * desc), (desc))
WINSIM_LAZY_FUNCTION(g_pango, PangoFontDescription*, pango_font_description_new, (void), ())
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_description_set_absolute_size,
                     (PangoFontDescription * desc, double size), (desc, size))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_description_set_family,
                     (PangoFontDescription * desc, const char* family), (desc, family))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_description_set_style, (PangoFontDescription * desc, PangoStyle style),
                     (desc, style))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_description_set_weight,
                     (PangoFontDescription * desc, PangoWeight weight), (desc, weight))
WINSIM_LAZY_FUNCTION(g_pango, char*, pango_font_description_to_string, (const PangoFontDescription* desc), (desc))
WINSIM_LAZY_FUNCTION(g_pango, PangoContext*, pango_font_map_create_context, (PangoFontMap * fontmap), (fontmap))
WINSIM_LAZY_FUNCTION(g_pango, int, pango_font_metrics_get_ascent, (PangoFontMetrics * metrics), (metrics))
WINSIM_LAZY_FUNCTION(g_pango, int, pango_font_metrics_get_descent, (PangoFontMetrics * metrics), (metrics))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_font_metrics_unref, (PangoFontMetrics * metrics), (metrics))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_layout_get_pixel_size, (PangoLayout * layout, int* width, int* height),
                     (layout, width, height))
WINSIM_LAZY_FUNCTION(g_pango, PangoLayout*, pango_layout_new, (PangoContext * context), (context))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_layout_set_font_description,
                     (PangoLayout * layout, const PangoFontDescription* desc), (layout, desc))
WINSIM_LAZY_FUNCTION(g_pango, void, pango_layout_set_text, (PangoLayout * layout, const char* text, int length),
                     (layout, text, length))

WINSIM_LAZY_FUNCTION(g_pangocairo, PangoFontMap*, pango_cairo_font_map_new, (void), ())
WINSIM_LAZY_FUNCTION(g_pangocairo, void, pango_cairo_show_layout, (cairo_t * cr, PangoLayout* layout), (cr, layout))
WINSIM_LAZY_FUNCTION(g_pangocairo, void, pango_cairo_update_context, (cairo_t * cr, PangoContext* context),
                     (cr, context))

WINSIM_LAZY_FUNCTION(g_pangoft2, void, pango_fc_font_map_config_changed, (PangoFcFontMap * fcfontmap), (fcfontmap))
WINSIM_LAZY_FUNCTION(g_pangoft2, GType, pango_fc_font_map_get_type, (void), ())

WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcConfigAppFontAddFile, (FcConfig * config, const FcChar8* file),
                     (config, file))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcConfig*, FcConfigGetCurrent, (void), ())
WINSIM_LAZY_FUNCTION(g_fontconfig, FcFontSet*, FcConfigGetFonts, (FcConfig * config, FcSetName set), (config, set))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcConfigSubstitute, (FcConfig * config, FcPattern* p, FcMatchKind kind),
                     (config, p, kind))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcFontSetAdd, (FcFontSet * s, FcPattern* font), (s, font))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcFontSet*, FcFontSetCreate, (void), ())
WINSIM_LAZY_FUNCTION(g_fontconfig, void, FcFontSetDestroy, (FcFontSet * s), (s))
WINSIM_LAZY_FUNCTION(g_fontconfig, unsigned int, FcFreeTypeQueryAll,
                     (const FcChar8* file, unsigned int id, FcBlanks* blanks, int* count, FcFontSet* set),
                     (file, id, blanks, count, set))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcInit, (void), ())
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcPatternAddInteger, (FcPattern * p, const char* object, int i),
                     (p, object, i))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcPatternAddString, (FcPattern * p, const char* object, const FcChar8* s),
                     (p, object, s))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcBool, FcPatternDel, (FcPattern * p, const char* object), (p, object))
WINSIM_LAZY_FUNCTION(g_fontconfig, void, FcPatternDestroy, (FcPattern * p), (p))
WINSIM_LAZY_FUNCTION(g_fontconfig, FcResult, FcPatternGetString,
                     (const FcPattern* p, const char* object, int n, FcChar8** s), (p, object, n, s))
WINSIM_LAZY_FUNCTION(g_fontconfig, int, FcWeightFromOpenType, (int ot_weight), (ot_weight))

WINSIM_LAZY_FUNCTION(g_rsvg, RsvgHandle*, rsvg_handle_new_from_data, (const guint8* data, gsize length, GError** error),
                     (data, length, error))
WINSIM_LAZY_FUNCTION(g_rsvg, gboolean, rsvg_handle_get_intrinsic_size_in_pixels,
                     (RsvgHandle * handle, gdouble* width, gdouble* height), (handle, width, height))
WINSIM_LAZY_FUNCTION(g_rsvg, void, rsvg_handle_get_intrinsic_dimensions,
                     (RsvgHandle * handle, gboolean* hasWidth, RsvgLength* width, gboolean* hasHeight,
                      RsvgLength* height, gboolean* hasViewbox, RsvgRectangle* viewbox),
                     (handle, hasWidth, width, hasHeight, height, hasViewbox, viewbox))
WINSIM_LAZY_FUNCTION(g_rsvg, gboolean, rsvg_handle_render_document,
                     (RsvgHandle * handle, cairo_t* cr, const RsvgRectangle* viewport, GError** error),
                     (handle, cr, viewport, error))

WINSIM_LAZY_FUNCTION(g_x11, int, XChangeProperty,
                     (Display * a0, Window a1, Atom a2, Atom a3, int a4, int a5, const unsigned char* a6, int a7),
                     (a0, a1, a2, a3, a4, a5, a6, a7))
WINSIM_LAZY_FUNCTION(g_x11, int, XCloseDisplay, (Display * a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, Window, XCreateSimpleWindow,
                     (Display * a0, Window a1, int a2, int a3, unsigned int a4, unsigned int a5, unsigned int a6,
                      unsigned long a7, unsigned long a8),
                     (a0, a1, a2, a3, a4, a5, a6, a7, a8))
WINSIM_LAZY_FUNCTION(g_x11, int, XDestroyWindow, (Display * a0, Window a1), (a0, a1))
WINSIM_LAZY_FUNCTION(g_x11, int, XFlush, (Display * a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, Atom, XInternAtom, (Display * a0, const char* a1, int a2), (a0, a1, a2))
WINSIM_LAZY_FUNCTION(g_x11, int, XMapWindow, (Display * a0, Window a1), (a0, a1))
WINSIM_LAZY_FUNCTION(g_x11, int, XMoveResizeWindow,
                     (Display * a0, Window a1, int a2, int a3, unsigned int a4, unsigned int a5),
                     (a0, a1, a2, a3, a4, a5))
WINSIM_LAZY_FUNCTION(g_x11, int, XNextEvent, (Display * a0, XEvent* a1), (a0, a1))
WINSIM_LAZY_FUNCTION(g_x11, Display*, XOpenDisplay, (const char* a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, int, XPending, (Display * a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, int, XSelectInput, (Display * a0, Window a1, long a2), (a0, a1, a2))
WINSIM_LAZY_FUNCTION(g_x11, XErrorHandler, XSetErrorHandler, (XErrorHandler a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, void, XSetIOErrorExitHandler, (Display * a0, XIOErrorExitHandler a1, void* a2),
                     (a0, a1, a2))
WINSIM_LAZY_FUNCTION(g_x11, XIOErrorHandler, XSetIOErrorHandler, (XIOErrorHandler a0), (a0))
WINSIM_LAZY_FUNCTION(g_x11, void, XSetWMNormalHints, (Display * a0, Window a1, XSizeHints* a2), (a0, a1, a2))
WINSIM_LAZY_FUNCTION(g_x11, int, XSetWMProtocols, (Display * a0, Window a1, Atom* a2, int a3), (a0, a1, a2, a3))
WINSIM_LAZY_FUNCTION(g_x11, int, XStoreName, (Display * a0, Window a1, const char* a2), (a0, a1, a2))
WINSIM_LAZY_FUNCTION(g_x11, int, XUnmapWindow, (Display * a0, Window a1), (a0, a1))
