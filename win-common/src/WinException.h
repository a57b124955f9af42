// Failures of the WinCommon functions. The text travels as attached error information, never in what().
#pragma once

#include <winsim/base.h>

#include <boost/current_function.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>

namespace WinCommon {

typedef boost::error_info<struct tag_error_message, std::string> error_message_;
typedef boost::error_info<struct tag_win_error, DWORD> win_error_;

struct Exception : virtual std::exception, virtual boost::exception {};
struct WinException : Exception {};

// The code's English system text with its trailing CR LF, or its decimal when there is none.
std::string FormatErrorCode(DWORD code);

}  // namespace WinCommon

// The attached text, or an empty string.
std::string GetWinCommonErrorMessage(const WinCommon::Exception& e);

#define WINCOMMON_THROW_WIN_ERROR(code)                                                                     \
  do {                                                                                                      \
    const DWORD wincommon_code_ = (code);                                                                   \
    ::boost::throw_exception(::WinCommon::WinException()                                                    \
                             << ::boost::throw_function(BOOST_CURRENT_FUNCTION)                             \
                             << ::boost::throw_file(__FILE__) << ::boost::throw_line(__LINE__)              \
                             << ::WinCommon::error_message_(::WinCommon::FormatErrorCode(wincommon_code_)) \
                             << ::WinCommon::win_error_(wincommon_code_));                                  \
  } while (0)

#define WINCOMMON_THROW_MESSAGE(text)                                                                  \
  ::boost::throw_exception(::WinCommon::Exception() << ::boost::throw_function(BOOST_CURRENT_FUNCTION) \
                                                    << ::boost::throw_file(__FILE__)                   \
                                                    << ::boost::throw_line(__LINE__)                   \
                                                    << ::WinCommon::error_message_(std::string(text)))
