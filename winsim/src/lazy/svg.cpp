// librsvg at its first call: the SVG renderer (librsvg, gdk-pixbuf and their libraries) stays out
// of a program's start; a page draws its first picture well after it, and a program without a
// window never does. Only the functions our programs call are here.
#include <librsvg/rsvg.h>

#include "internal/lazy_library.h"

namespace {
winsim::detail::LazyLibrary g_rsvg("librsvg-2.so.2");
}  // namespace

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
