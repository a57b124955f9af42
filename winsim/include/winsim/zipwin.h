// libzip's source over a file named by a wide Windows path, as libzip builds it on Windows.
#pragma once

#include <zip.h>

zip_source_t* zip_source_win32w_create(const wchar_t* path, zip_uint64_t start, zip_int64_t length,
                                       zip_error_t* error);
