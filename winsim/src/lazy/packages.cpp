// libmsi and libgcab at their first call: a program reads packages and cabinets long after its
// start, if ever. Only the functions our programs call are here.
#include <libgcab.h>
#include <libmsi.h>

#include "internal/lazy_library.h"

namespace {
// Separate from g_gcab, so a program that reads a package's tables without unpacking a cabinet
// does not open libgcab through this file. The functions exchange GLib objects with their callers,
// such as GInputStream, GError and GArray. GLib's own functions for using and releasing them are
// not forwarded here and have to come from the program's normal linking. Both sides work on the
// same GLib, because the loader reuses a library already present under the same soname when it
// resolves the dependencies of libmsi.
winsim::detail::LazyLibrary g_msi("libmsi.so.0");
// The two get_type functions listed for this library are what the GCAB_FILE() and GCAB_FOLDER()
// casts call, so they are needed even where no caller writes their names. GCabCabinet has no such
// entry: gcab_cabinet_new already returns the right type, and code that starts to use the
// GCAB_CABINET() cast needs a line for gcab_cabinet_get_type as well. The same holds for any
// further function of either library, since a name without a line here is not forwarded and would
// have to be linked directly.
winsim::detail::LazyLibrary g_gcab("libgcab-1.0.so.0");
}  // namespace

// This one is reached through the LIBMSI_RESULT_ERROR macro, so merely comparing an error's domain
// with it can open the library. A function without parameters takes (void) to match the C
// prototype and () as its empty argument list. The GError pointers in the entries that follow are
// passed on untouched, so failures inside the library reach the caller in the usual way. A library
// or function that cannot be found does not: no GError is set and no FALSE or NULL comes back,
// because Missing ends the process. Callers therefore cannot use the error argument to test
// whether libmsi is installed.
WINSIM_LAZY_FUNCTION(g_msi, GQuark, libmsi_result_error_quark, (void), ())
WINSIM_LAZY_FUNCTION(g_msi, LibmsiDatabase*, libmsi_database_new,
                     (const gchar* path, guint flags, const char* persist, GError** error),
                     (path, flags, persist, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_database_commit, (LibmsiDatabase * db, GError** error), (db, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiRecord*, libmsi_database_get_primary_keys,
                     (LibmsiDatabase * db, const char* table, GError** error), (db, table, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiQuery*, libmsi_query_new,
                     (LibmsiDatabase * database, const gchar* query, GError** error), (database, query, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_query_execute, (LibmsiQuery * query, LibmsiRecord* rec, GError** error),
                     (query, rec, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiRecord*, libmsi_query_fetch, (LibmsiQuery * query, GError** error), (query, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_query_close, (LibmsiQuery * query, GError** error), (query, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiRecord*, libmsi_query_get_column_info,
                     (LibmsiQuery * query, LibmsiColInfo info, GError** error), (query, info, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiRecord*, libmsi_record_new, (guint count), (count))
WINSIM_LAZY_FUNCTION(g_msi, guint, libmsi_record_get_field_count, (const LibmsiRecord* record), (record))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_record_is_null, (const LibmsiRecord* record, guint field),
                     (record, field))
WINSIM_LAZY_FUNCTION(g_msi, gint, libmsi_record_get_int, (const LibmsiRecord* record, guint field), (record, field))
WINSIM_LAZY_FUNCTION(g_msi, gchar*, libmsi_record_get_string, (const LibmsiRecord* record, guint field),
                     (record, field))
WINSIM_LAZY_FUNCTION(g_msi, GInputStream*, libmsi_record_get_stream, (LibmsiRecord * record, guint field),
                     (record, field))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_record_set_int, (LibmsiRecord * record, guint field, gint val),
                     (record, field, val))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_record_set_string, (LibmsiRecord * record, guint field, const gchar* val),
                     (record, field, val))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_record_set_stream,
                     (LibmsiRecord * record, guint field, GInputStream* input, gsize count, GCancellable* cancellable,
                      GError** error),
                     (record, field, input, count, cancellable, error))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiSummaryInfo*, libmsi_summary_info_new,
                     (LibmsiDatabase * database, unsigned update_count, GError** error),
                     (database, update_count, error))
WINSIM_LAZY_FUNCTION(g_msi, GArray*, libmsi_summary_info_get_properties, (LibmsiSummaryInfo * si), (si))
WINSIM_LAZY_FUNCTION(g_msi, LibmsiPropertyType, libmsi_summary_info_get_property_type,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, GError** error), (si, prop, error))
WINSIM_LAZY_FUNCTION(g_msi, gint, libmsi_summary_info_get_int, (LibmsiSummaryInfo * si, LibmsiProperty prop, GError** error),
                     (si, prop, error))
WINSIM_LAZY_FUNCTION(g_msi, guint64, libmsi_summary_info_get_filetime,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, GError** error), (si, prop, error))
WINSIM_LAZY_FUNCTION(g_msi, const gchar*, libmsi_summary_info_get_string,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, GError** error), (si, prop, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_summary_info_set_string,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, const gchar* value, GError** error),
                     (si, prop, value, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_summary_info_set_int,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, gint value, GError** error), (si, prop, value, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_summary_info_set_filetime,
                     (LibmsiSummaryInfo * si, LibmsiProperty prop, guint64 value, GError** error),
                     (si, prop, value, error))
WINSIM_LAZY_FUNCTION(g_msi, gboolean, libmsi_summary_info_persist, (LibmsiSummaryInfo * si, GError** error), (si, error))

WINSIM_LAZY_FUNCTION(g_gcab, GType, gcab_file_get_type, (void), ())
WINSIM_LAZY_FUNCTION(g_gcab, GType, gcab_folder_get_type, (void), ())
WINSIM_LAZY_FUNCTION(g_gcab, GCabCabinet*, gcab_cabinet_new, (void), ())
WINSIM_LAZY_FUNCTION(g_gcab, gboolean, gcab_cabinet_load,
                     (GCabCabinet * cabinet, GInputStream* stream, GCancellable* cancellable, GError** error),
                     (cabinet, stream, cancellable, error))
WINSIM_LAZY_FUNCTION(g_gcab, GPtrArray*, gcab_cabinet_get_folders, (GCabCabinet * cabinet), (cabinet))
WINSIM_LAZY_FUNCTION(g_gcab, gboolean, gcab_cabinet_extract,
                     (GCabCabinet * cabinet, GFile* path, GCabFileCallback file_callback,
                      GFileProgressCallback progress_callback, gpointer user_data, GCancellable* cancellable,
                      GError** error),
                     (cabinet, path, file_callback, progress_callback, user_data, cancellable, error))
WINSIM_LAZY_FUNCTION(g_gcab, GSList*, gcab_folder_get_files, (GCabFolder * cabfolder), (cabfolder))
WINSIM_LAZY_FUNCTION(g_gcab, const gchar*, gcab_file_get_name, (GCabFile * file), (file))
WINSIM_LAZY_FUNCTION(g_gcab, guint32, gcab_file_get_size, (GCabFile * file), (file))
WINSIM_LAZY_FUNCTION(g_gcab, void, gcab_file_set_extract_name, (GCabFile * file, const gchar* name), (file, name))
