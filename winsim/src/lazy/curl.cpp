// libcurl at its first call: the network stack (libcurl and its TLS, SSH, LDAP and Kerberos
// libraries) stays out of a program's start. Only the functions our programs call are here.
#define CURL_DISABLE_TYPECHECK  // the header's checking macros would stand for our definitions
#include <curl/curl.h>

#include "internal/lazy_library.h"

#include <cstdarg>

namespace {
winsim::detail::LazyLibrary g_curl("libcurl.so.4");
}  // namespace

WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_global_init, (long flags), (flags))
WINSIM_LAZY_FUNCTION(g_curl, CURL*, curl_easy_init, (void), ())
WINSIM_LAZY_FUNCTION(g_curl, CURLSH*, curl_share_init, (void), ())
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_easy_perform, (CURL * curl), (curl))
WINSIM_LAZY_FUNCTION(g_curl, void, curl_easy_cleanup, (CURL * curl), (curl))
WINSIM_LAZY_FUNCTION(g_curl, void, curl_easy_reset, (CURL * curl), (curl))
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask))
WINSIM_LAZY_FUNCTION(g_curl, const char*, curl_easy_strerror, (CURLcode code), (code))
WINSIM_LAZY_FUNCTION(g_curl, curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data))
WINSIM_LAZY_FUNCTION(g_curl, void, curl_slist_free_all, (curl_slist * list), (list))
WINSIM_LAZY_FUNCTION(g_curl, curl_mime*, curl_mime_init, (CURL * easy), (easy))
WINSIM_LAZY_FUNCTION(g_curl, void, curl_mime_free, (curl_mime * mime), (mime))
WINSIM_LAZY_FUNCTION(g_curl, curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime))
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name))
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_mime_filename, (curl_mimepart * part, const char* filename),
                     (part, filename))
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_mime_type, (curl_mimepart * part, const char* mimetype), (part, mimetype))
WINSIM_LAZY_FUNCTION(g_curl, CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t datasize),
                     (part, data, datasize))

WINSIM_LAZY_SYMBOL(g_curl, curl_global_cleanup)
WINSIM_LAZY_SYMBOL(g_curl, curl_easy_setopt)
WINSIM_LAZY_SYMBOL(g_curl, curl_easy_getinfo)
WINSIM_LAZY_SYMBOL(g_curl, curl_share_setopt)

// A library never loaded has nothing to clean up: the process's end does not load it for that.
extern "C" void curl_global_cleanup(void) {
  if (!g_curl.Loaded()) return;
  const auto real = winsim::detail::LazyFunction(lazy_symbol_curl_global_cleanup, &::curl_global_cleanup);
  real();
}

// The option's number says what its value is: a long, a pointer (data, a callback, a blob) or a
// curl_off_t.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto real = winsim::detail::LazyFunction(lazy_symbol_curl_easy_setopt, &::curl_easy_setopt);
  va_list values;
  va_start(values, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(values, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(values, curl_off_t));
  } else {
    code = real(curl, option, va_arg(values, void*));
  }
  va_end(values);
  return code;
}

// Every piece of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto real = winsim::detail::LazyFunction(lazy_symbol_curl_easy_getinfo, &::curl_easy_getinfo);
  va_list values;
  va_start(values, info);
  const CURLcode code = real(curl, info, va_arg(values, void*));
  va_end(values);
  return code;
}

// A share's option is a kind of data (an int) or a pointer (a lock function, the user data).
extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto real = winsim::detail::LazyFunction(lazy_symbol_curl_share_setopt, &::curl_share_setopt);
  va_list values;
  va_start(values, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    code = real(share, option, va_arg(values, int));
  else
    code = real(share, option, va_arg(values, void*));
  va_end(values);
  return code;
}
