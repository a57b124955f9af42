// Summary information stream of a package (title, template, package code, schema...).
#include "msi_internal.h"

#include "winsim/strings.h"

namespace winsim::msi {

namespace {

struct Summary : Object {
  std::shared_ptr<Database> db;
  GRef<LibmsiSummaryInfo> info;
};

// The type each property has in a package; 0 for ids the installer does not keep.
UINT ExpectedType(UINT property) {
  switch (property) {
    case PID_CODEPAGE: return VT_I2;
    case PID_TITLE: case PID_SUBJECT: case PID_AUTHOR: case PID_KEYWORDS: case PID_COMMENTS:
    case PID_TEMPLATE: case PID_LASTAUTHOR: case PID_REVNUMBER: case PID_APPNAME:
      return VT_LPSTR;
    case PID_EDITTIME: case PID_LASTPRINTED: case PID_CREATE_DTM: case PID_LASTSAVE_DTM:
      return VT_FILETIME;
    case PID_PAGECOUNT: case PID_WORDCOUNT: case PID_CHARCOUNT: case PID_SECURITY:
      return VT_I4;
    default: return 0;
  }
}

}  // namespace

}  // namespace winsim::msi

using namespace winsim::msi;

UINT WINAPI MsiGetSummaryInformationW(MSIHANDLE database, LPCWSTR databasePath, UINT updateCount,
                                      MSIHANDLE* summaryInfo) {
  if (!summaryInfo) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Database> db;
  if (database) {
    db = LookupHandleAs<Database>(database);
    if (!db) return ERROR_INVALID_HANDLE;
  } else {
    if (!databasePath) return ERROR_INVALID_PARAMETER;
    UINT status = OpenDatabase(databasePath, updateCount ? MSIDBOPEN_DIRECT : MSIDBOPEN_READONLY, &db);
    if (status != ERROR_SUCCESS) return ERROR_INSTALL_PACKAGE_INVALID;
  }
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  GError* error = nullptr;
  LibmsiSummaryInfo* info = libmsi_summary_info_new(db->db.get(), db->readOnly ? 0 : updateCount, &error);
  if (!info) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  auto summary = std::make_shared<Summary>();
  summary->db = db;
  summary->info.reset(info);
  *summaryInfo = InsertHandle(std::move(summary));
  return ERROR_SUCCESS;
}

UINT WINAPI MsiSummaryInfoGetPropertyCount(MSIHANDLE handle, UINT* count) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto summary = LookupHandleAs<Summary>(handle);
  if (!summary) return ERROR_INVALID_HANDLE;
  if (!count) return ERROR_INVALID_PARAMETER;
  GArray* props = libmsi_summary_info_get_properties(summary->info.get());
  *count = props ? props->len : 0;
  if (props) g_array_unref(props);
  return ERROR_SUCCESS;
}

UINT WINAPI MsiSummaryInfoGetPropertyW(MSIHANDLE handle, UINT property, UINT* dataType, INT* intValue,
                                       FILETIME* timeValue, LPWSTR buffer, DWORD* size) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto summary = LookupHandleAs<Summary>(handle);
  if (!summary) return ERROR_INVALID_HANDLE;
  if (property > PID_SECURITY) return ERROR_UNKNOWN_PROPERTY;
  auto* si = summary->info.get();
  const auto prop = static_cast<LibmsiProperty>(property);
  GError* error = nullptr;
  LibmsiPropertyType type = libmsi_summary_info_get_property_type(si, prop, &error);
  if (error) return TakeStatus(&error, ERROR_UNKNOWN_PROPERTY);
  UINT status = ERROR_SUCCESS;
  UINT vt = VT_EMPTY;
  switch (type) {
    case LIBMSI_PROPERTY_TYPE_INT: {
      vt = property == PID_CODEPAGE ? VT_I2 : VT_I4;
      gint v = libmsi_summary_info_get_int(si, prop, &error);
      if (intValue) *intValue = v;
      break;
    }
    case LIBMSI_PROPERTY_TYPE_FILETIME: {
      vt = VT_FILETIME;
      guint64 v = libmsi_summary_info_get_filetime(si, prop, &error);
      if (timeValue) {
        timeValue->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
        timeValue->dwHighDateTime = static_cast<DWORD>(v >> 32);
      }
      break;
    }
    case LIBMSI_PROPERTY_TYPE_STRING: {
      vt = VT_LPSTR;
      const gchar* s = libmsi_summary_info_get_string(si, prop, &error);
      status = CopyOut(winsim::FromUtf8(s ? s : ""), buffer, size);
      break;
    }
    default: break;
  }
  g_clear_error(&error);
  if (dataType) *dataType = vt;
  return status;
}

UINT WINAPI MsiSummaryInfoSetPropertyW(MSIHANDLE handle, UINT property, UINT dataType, INT intValue,
                                       FILETIME* timeValue, LPCWSTR text) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto summary = LookupHandleAs<Summary>(handle);
  if (!summary) return ERROR_INVALID_HANDLE;
  const UINT expected = ExpectedType(property);
  if (!expected) return ERROR_UNKNOWN_PROPERTY;
  if (dataType != expected) return ERROR_DATATYPE_MISMATCH;
  auto* si = summary->info.get();
  const auto prop = static_cast<LibmsiProperty>(property);
  GError* error = nullptr;
  gboolean ok = FALSE;
  if (expected == VT_LPSTR) {
    if (!text) return ERROR_INVALID_PARAMETER;
    ok = libmsi_summary_info_set_string(si, prop, winsim::ToUtf8(text).c_str(), &error);
  } else if (expected == VT_FILETIME) {
    if (!timeValue) return ERROR_INVALID_PARAMETER;
    guint64 v = (static_cast<guint64>(timeValue->dwHighDateTime) << 32) | timeValue->dwLowDateTime;
    ok = libmsi_summary_info_set_filetime(si, prop, v, &error);
  } else {
    ok = libmsi_summary_info_set_int(si, prop, intValue, &error);
  }
  if (!ok) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  return ERROR_SUCCESS;
}

UINT WINAPI MsiSummaryInfoPersist(MSIHANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto summary = LookupHandleAs<Summary>(handle);
  if (!summary) return ERROR_INVALID_HANDLE;
  GError* error = nullptr;
  if (!libmsi_summary_info_persist(summary->info.get(), &error)) return TakeStatus(&error, ERROR_FUNCTION_FAILED);
  g_clear_error(&error);
  return ERROR_SUCCESS;
}
