// The wide-path file source of libzip over the machine's drives.
#include "winsim/zipwin.h"

#include "winsim/machine.h"

zip_source_t* zip_source_win32w_create(const wchar_t* path, zip_uint64_t start, zip_int64_t length,
                                       zip_error_t* error) {
  if (!path) {
    zip_error_set(error, ZIP_ER_INVAL, 0);
    return nullptr;
  }
  const auto host = winsim::HostPath(path);
  if (!host) {
    zip_error_set(error, ZIP_ER_OPEN, 0);
    return nullptr;
  }
  return zip_source_file_create(host->c_str(), start, length, error);
}
