// winsim-msicheck <package>: reads every table, row and summary property of a package the way
// the installer area does, in a process of its own. libmsi can crash on a damaged package;
// the area opens a package in its own process only after this reading ended well, so bad bytes
// end this helper and never the program that asked. Exit status 0: the package reads cleanly.
#include <libmsi.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// Every row of a query, every field as text; false when the query cannot be made.
bool ReadAll(LibmsiDatabase* db, const std::string& sql, std::vector<std::string>* firstColumn) {
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(db, sql.c_str(), &error);
  g_clear_error(&error);
  if (!query) return false;
  if (libmsi_query_execute(query, nullptr, &error)) {
    LibmsiRecord* types = libmsi_query_get_column_info(query, LIBMSI_COL_INFO_TYPES, &error);
    g_clear_error(&error);
    if (types) g_object_unref(types);
    while (LibmsiRecord* row = libmsi_query_fetch(query, &error)) {
      for (guint i = 1; i <= libmsi_record_get_field_count(row); ++i) {
        gchar* text = libmsi_record_get_string(row, i);
        if (i == 1 && firstColumn && text) firstColumn->push_back(text);
        g_free(text);
      }
      g_object_unref(row);
    }
  }
  g_clear_error(&error);
  libmsi_query_close(query, nullptr);
  g_object_unref(query);
  return true;
}

}  // namespace

// In a build with the address sanitizer, a crash of the library on bad bytes and what it leaves
// allocated when it gives up are this helper's expected answer, not faults to report.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, SIG_DFL);
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(argv[1], LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  g_clear_error(&error);
  if (!db) return 1;
  LibmsiSummaryInfo* summary = libmsi_summary_info_new(db, 0, &error);
  g_clear_error(&error);
  if (summary) {
    GArray* properties = libmsi_summary_info_get_properties(summary);
    for (guint i = 0; properties && i < properties->len; ++i) {
      auto property = static_cast<LibmsiProperty>(g_array_index(properties, int, i));
      switch (libmsi_summary_info_get_property_type(summary, property, &error)) {
        case LIBMSI_PROPERTY_TYPE_STRING: libmsi_summary_info_get_string(summary, property, &error); break;
        case LIBMSI_PROPERTY_TYPE_INT: libmsi_summary_info_get_int(summary, property, &error); break;
        case LIBMSI_PROPERTY_TYPE_FILETIME: libmsi_summary_info_get_filetime(summary, property, &error); break;
        default: break;
      }
      g_clear_error(&error);
    }
    if (properties) g_array_unref(properties);
    g_object_unref(summary);
  }
  std::vector<std::string> tables;
  if (!ReadAll(db, "SELECT `Name` FROM `_Tables`", &tables)) return 1;
  ReadAll(db, "SELECT `Table`, `Number`, `Name`, `Type` FROM `_Columns`", nullptr);
  ReadAll(db, "SELECT `Name` FROM `_Streams`", nullptr);
  for (const auto& table : tables) {
    if (table.find('`') != std::string::npos) continue;
    ReadAll(db, "SELECT * FROM `" + table + "`", nullptr);
  }
  g_object_unref(db);
  return 0;
}
