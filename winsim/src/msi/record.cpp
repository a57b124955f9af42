// Records: our own field store, converted to and from libmsi's at the edges of a view.
#include "msi_internal.h"

#include "winsim/strings.h"

#include <climits>
#include <cstring>

namespace winsim::msi {

namespace {

std::shared_ptr<Record> FindRecord(MSIHANDLE handle) { return LookupHandleAs<Record>(handle); }

Field* FieldOf(Record& record, UINT field) {
  return field < record.fields.size() ? &record.fields[field] : nullptr;
}

std::vector<unsigned char> ReadAll(GInputStream* in) {
  std::vector<unsigned char> out;
  if (!in) return out;
  unsigned char chunk[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// Whole-text integers only, as the installer converts a text field.
bool ParseInteger(const std::wstring& text, int* value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == L'-' || text[0] == L'+') {
    negative = text[0] == L'-';
    i = 1;
  }
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    v = v * 10 + (text[i] - L'0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v < INT_MIN || v > INT_MAX || v == MSI_NULL_INTEGER) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

MSIHANDLE NewRecordHandle(std::shared_ptr<Record> record) { return InsertHandle(std::move(record)); }

std::wstring FieldText(const Field& field) {
  switch (field.kind) {
    case Field::Int: return std::to_wstring(field.number);
    case Field::Text: return field.text;
    default: return std::wstring();
  }
}

std::shared_ptr<Record> FromLibmsi(LibmsiRecord* rec, const std::string& kinds) {
  const guint count = libmsi_record_get_field_count(rec);
  auto record = std::make_shared<Record>(count);
  for (guint i = 1; i <= count; ++i) {
    Field& f = record->fields[i];
    const char kind = i - 1 < kinds.size() ? static_cast<char>(kinds[i - 1] | 0x20) : '?';
    if (kind == 'v') {
      GInputStream* in = libmsi_record_get_stream(rec, i);
      if (in) {
        f.kind = Field::Stream;
        f.bytes = ReadAll(in);
        g_object_unref(in);
      }
      continue;
    }
    if (libmsi_record_is_null(rec, i)) continue;
    if (kind == 'i' || kind == 'j') {
      f.kind = Field::Int;
      f.number = libmsi_record_get_int(rec, i);
      if (f.number == MSI_NULL_INTEGER) f.kind = Field::Null;
      continue;
    }
    gchar* s = libmsi_record_get_string(rec, i);
    if (s && *s) {
      f.kind = Field::Text;
      f.text = FromUtf8(s);
    }
    g_free(s);
  }
  return record;
}

GRef<LibmsiRecord> ToLibmsi(const Record& record) {
  const guint count = static_cast<guint>(record.fields.size() - 1);
  GRef<LibmsiRecord> rec(libmsi_record_new(count));
  for (guint i = 1; i <= count; ++i) {
    const Field& f = record.fields[i];
    switch (f.kind) {
      case Field::Int: libmsi_record_set_int(rec.get(), i, f.number); break;
      case Field::Text: libmsi_record_set_string(rec.get(), i, ToUtf8(f.text).c_str()); break;
      case Field::Stream: {
        GBytes* bytes = g_bytes_new(f.bytes.data(), f.bytes.size());
        GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
        libmsi_record_set_stream(rec.get(), i, in, f.bytes.size(), nullptr, nullptr);
        g_object_unref(in);
        g_bytes_unref(bytes);
        break;
      }
      case Field::Null: break;
    }
  }
  return rec;
}

}  // namespace winsim::msi

using namespace winsim::msi;

MSIHANDLE WINAPI MsiCreateRecord(UINT count) {
  if (count > 65535) return 0;
  return NewRecordHandle(std::make_shared<Record>(count));
}

UINT WINAPI MsiRecordGetFieldCount(MSIHANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  return record ? static_cast<UINT>(record->fields.size() - 1) : static_cast<UINT>(-1);
}

BOOL WINAPI MsiRecordIsNull(MSIHANDLE handle, UINT field) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return TRUE;
  Field* f = FieldOf(*record, field);
  return !f || f->kind == Field::Null;
}

UINT WINAPI MsiRecordDataSize(MSIHANDLE handle, UINT field) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return 0;
  Field* f = FieldOf(*record, field);
  if (!f) return 0;
  switch (f->kind) {
    case Field::Int: return sizeof(int);
    case Field::Text: return static_cast<UINT>(f->text.size());
    case Field::Stream: return static_cast<UINT>(f->bytes.size());
    case Field::Null: return 0;
  }
  return 0;
}

UINT WINAPI MsiRecordSetStringW(MSIHANDLE handle, UINT field, LPCWSTR value) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return ERROR_INVALID_HANDLE;
  Field* f = FieldOf(*record, field);
  if (!f) return ERROR_INVALID_PARAMETER;
  *f = Field();
  if (value && *value) {
    f->kind = Field::Text;
    f->text = value;
  }
  return ERROR_SUCCESS;
}

UINT WINAPI MsiRecordSetStringA(MSIHANDLE handle, UINT field, LPCSTR value) {
  std::wstring wide = FromAnsi(value);
  return MsiRecordSetStringW(handle, field, value ? wide.c_str() : nullptr);
}

UINT WINAPI MsiRecordGetStringW(MSIHANDLE handle, UINT field, LPWSTR buffer, DWORD* size) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return ERROR_INVALID_HANDLE;
  Field* f = FieldOf(*record, field);
  return CopyOut(f ? FieldText(*f) : std::wstring(), buffer, size);
}

UINT WINAPI MsiRecordGetStringA(MSIHANDLE handle, UINT field, LPSTR buffer, DWORD* size) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return ERROR_INVALID_HANDLE;
  Field* f = FieldOf(*record, field);
  return CopyOut(ToAnsi(f ? FieldText(*f) : std::wstring()), buffer, size);
}

int WINAPI MsiRecordGetInteger(MSIHANDLE handle, UINT field) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return MSI_NULL_INTEGER;
  Field* f = FieldOf(*record, field);
  if (!f) return MSI_NULL_INTEGER;
  int value = MSI_NULL_INTEGER;
  if (f->kind == Field::Int) value = f->number;
  if (f->kind == Field::Text && !ParseInteger(f->text, &value)) value = MSI_NULL_INTEGER;
  return value;
}

UINT WINAPI MsiRecordSetInteger(MSIHANDLE handle, UINT field, int value) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return ERROR_INVALID_HANDLE;
  Field* f = FieldOf(*record, field);
  if (!f) return ERROR_INVALID_PARAMETER;
  *f = Field();
  if (value != MSI_NULL_INTEGER) {
    f->kind = Field::Int;
    f->number = value;
  }
  return ERROR_SUCCESS;
}

UINT WINAPI MsiRecordReadStream(MSIHANDLE handle, UINT field, char* buffer, DWORD* size) {
  std::lock_guard<std::recursive_mutex> lock(AreaLock());
  auto record = FindRecord(handle);
  if (!record) return ERROR_INVALID_HANDLE;
  if (!size) return ERROR_INVALID_PARAMETER;
  Field* f = FieldOf(*record, field);
  if (!f) return ERROR_INVALID_PARAMETER;
  if (f->kind == Field::Null) {
    *size = 0;
    return ERROR_SUCCESS;
  }
  if (f->kind != Field::Stream) return ERROR_DATATYPE_MISMATCH;
  const size_t remaining = f->bytes.size() - f->readPos;
  if (!buffer) {
    *size = static_cast<DWORD>(remaining);
    return ERROR_SUCCESS;
  }
  const size_t n = std::min<size_t>(*size, remaining);
  if (n) std::memcpy(buffer, f->bytes.data() + f->readPos, n);
  f->readPos += n;
  *size = static_cast<DWORD>(n);
  return ERROR_SUCCESS;
}
