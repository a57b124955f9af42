#include "WinException.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

TEST(FormatErrorCode, TextsAndDecimals) {
  EXPECT_EQ(WinCommon::FormatErrorCode(0), "0");
  EXPECT_EQ(WinCommon::FormatErrorCode(2), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(WinCommon::FormatErrorCode(77777), "77777");
  EXPECT_EQ(WinCommon::FormatErrorCode(0x80070005u), "2147942405");
}

TEST(WinException, CarriesTextAndCodeOutsideWhat) {
  try {
    WINCOMMON_THROW_WIN_ERROR(5);
    FAIL();
  } catch (const WinCommon::Exception& e) {
    EXPECT_EQ(GetWinCommonErrorMessage(e), "Access is denied.\r\n");
    EXPECT_EQ(std::string(e.what()).find("Access"), std::string::npos);
    const DWORD* code = boost::get_error_info<WinCommon::win_error_>(e);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 5u);
    EXPECT_TRUE(dynamic_cast<const WinCommon::WinException*>(&e));
  }
  try {
    WINCOMMON_THROW_MESSAGE("PathHelpers::GetModuleFileName failed");
  } catch (const WinCommon::WinException&) {
    FAIL() << "a fixed text is not a Windows failure";
  } catch (const std::exception& e) {
    auto* wc = dynamic_cast<const WinCommon::Exception*>(&e);
    ASSERT_TRUE(wc);
    EXPECT_EQ(GetWinCommonErrorMessage(*wc), "PathHelpers::GetModuleFileName failed");
  }
  try {
    boost::throw_exception(WinCommon::Exception());
  } catch (const WinCommon::Exception& e) {
    EXPECT_EQ(GetWinCommonErrorMessage(e), "");
  }
}
