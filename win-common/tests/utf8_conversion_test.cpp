// The UTF-8 converters' statuses and the conversion holders.
#include "Utf8Conversion.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Conversion, ConverterStatuses) {
  const std::wstring text = L"h\u00e9\u20ac";  // 1 + 2 + 3 bytes
  char out[16];
  struct Case {
    const char* name;
    const wchar_t* source;
    int length;
    char* destination;
    bool nullCount;
    uint32_t capacity;
    Utf8ConvStatus status;
    uint32_t count;  // after the call
  } cases[] = {
      {"size query", text.c_str(), 3, nullptr, false, 99, Ok, 6},
      {"fits", text.c_str(), 3, out, false, 16, Ok, 6},
      {"too small", text.c_str(), 3, out, false, 5, BufferTooSmall, 5},
      {"capacity 0", text.c_str(), 3, out, false, 0, BufferTooSmall, 0},
      {"length 0", text.c_str(), 0, out, false, 16, InvalidArgument, 16},
      {"null source", nullptr, 3, out, false, 16, InvalidArgument, 16},
      {"null count", text.c_str(), 3, out, true, 16, InvalidArgument, 16},
      {"NUL-terminated", text.c_str(), -1, out, false, 16, Ok, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t count = c.capacity;
    EXPECT_EQ(WideToUtf8(c.source, c.length, c.destination, c.nullCount ? nullptr : &count), c.status);
    EXPECT_EQ(count, c.count);
  }
  uint32_t count = 16;
  ASSERT_EQ(WideToUtf8(text.c_str(), 3, out, &count), Ok);
  EXPECT_EQ(std::string(out, count), "h\xc3\xa9\xe2\x82\xac");

  wchar_t wide[8];
  count = 8;
  ASSERT_EQ(Utf8ToWide(out, 6, wide, &count), Ok);
  EXPECT_EQ(std::wstring(wide, count), text);
  count = 2;
  EXPECT_EQ(Utf8ToWide(out, 6, wide, &count), BufferTooSmall);
  // Flags 0: bad bytes are replaced, as the system does, not refused.
  count = 8;
  ASSERT_EQ(Utf8ToWide("a\xff", 2, wide, &count), Ok);
  EXPECT_EQ(wide[1], wchar_t(0xFFFD));
}

TEST(Utf8Conversion, Holders) {
  WideToUtf8Holder empty(std::wstring{});
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_STREQ(empty.get(), "");
  WideToUtf8Holder null(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(null.get(), nullptr);
  Utf8ToWideHolder nullWide(static_cast<const char*>(nullptr));
  EXPECT_EQ(nullWide.get(), nullptr);

  WideToUtf8Holder thirty(std::wstring(28, L'a') + L"\u00e9");  // 30 bytes
  EXPECT_EQ(thirty.length(), 30u);
  EXPECT_TRUE(thirty.IsInline());
  WideToUtf8Holder thirtyOne(std::wstring(31, L'a'));
  EXPECT_EQ(thirtyOne.length(), 31u);
  EXPECT_FALSE(thirtyOne.IsInline());
  EXPECT_EQ(std::string(thirtyOne.get()), std::string(31, 'a'));

  WideToUtf8Holder embedded(std::wstring(L"a\0b", 3));
  EXPECT_EQ(embedded.length(), 3u);
  EXPECT_EQ(std::string(embedded.get(), 3), std::string("a\0b", 3));

  Utf8ToWideHolder back(std::string("gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"));
  EXPECT_EQ(std::wstring(back.get()), L"gr\u00fc\u00dfe \U0001F600");
  EXPECT_EQ(back.length(), 7u);
}

TEST(Utf8Conversion, OverlongCStringFailsInsteadOfBeingCut) {
  std::wstring longText(0x1FFFFF + 1, L'x');
  WideToUtf8Holder holder(longText.c_str());
  EXPECT_EQ(holder.get(), nullptr);
  std::wstring atLimit(0x1FFFFF, L'x');
  WideToUtf8Holder fits(atLimit.c_str());
  ASSERT_NE(fits.get(), nullptr);
  EXPECT_EQ(fits.length(), 0x1FFFFFu);
  WideToUtf8Holder whole(longText);  // a standard string is taken whole
  EXPECT_EQ(whole.length(), 0x200000u);
}
