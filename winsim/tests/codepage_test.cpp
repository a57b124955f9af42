// UTF-8 and ANSI conversions with Windows' statuses.
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <string>

// Checks the code page conversions in both directions, each case pairing a returned count with the
// buffer contents or, on a 0 return, the last error. UTF-8 text goes through a size query, a
// conversion and the way back; malformed input and the ANSI page follow.
TEST(CodePage, Utf8BothWaysWithSizeQueryAndStatuses) {
  const std::wstring text = L"Gr\u00fc\u00dfe \u20ac \U0001F600";
  int need = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  // 1+1+2+2+1 bytes for the first word, a space, 3 for the euro sign, a space and 4 for the emoji
  // make 16; the explicit length leaves out the NUL.
  ASSERT_EQ(need, 16);
  std::string out(need, '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), need, nullptr, nullptr), need);
  // The literal is split because e is a hex digit and would extend the \x9f escape.
  EXPECT_EQ(out, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80");
  char small[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, small, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  wchar_t back[32];
  int n = MultiByteToWideChar(CP_UTF8, 0, out.c_str(), -1, back, 32);
  ASSERT_EQ(n, static_cast<int>(text.size()) + 1);  // -1 counts the NUL
  EXPECT_EQ(std::wstring(back), text);

  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, back, 32), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "x", 1, back, 32), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
}

TEST(CodePage, BadInputIsReplacedUnlessRefused) {
  const char bad[] = "a\xff" "b";
  wchar_t out[8];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, 3, out, 8), 3);
  EXPECT_EQ(out[1], wchar_t(0xFFFD));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, 3, out, 8), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  const wchar_t lone[] = {L'a', wchar_t(0xD800), 0};
  char mb[8];
  // The lone surrogate becomes EF BF BD, so 1 + 3 = 4 bytes.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, mb, 8, nullptr, nullptr), 4);  // 'a' + U+FFFD
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, mb, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePage, AnsiIs1252) {
  EXPECT_EQ(GetACP(), 1252u);
  wchar_t out[4];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80\xe9", 2, out, 4), 2);
  EXPECT_EQ(out[0], L'\u20ac');
  EXPECT_EQ(out[1], L'\u00e9');
  char mb[4];
  BOOL used = FALSE;
  // Code page 1252 has no U+4E2D, so the default character replaces it and sets the flag.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u20ac\u4e2d", 2, mb, 4, nullptr, &used), 2);
  EXPECT_EQ(std::string(mb, 2), "\x80?");
  EXPECT_TRUE(used);
}
