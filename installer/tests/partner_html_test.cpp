// What of the partner's legal markup reaches the offer page, and which of its links may open.
#include "PartnerHtml.h"

#include <gtest/gtest.h>

#include <chrono>

using VeldInstaller::IsWebAddress;
using VeldInstaller::SanitizePartnerHtml;

TEST(PartnerHtml, OnlyWordsFormattingAndWebLinksRemain) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"I accept the <a href=\"https://lumen.example/terms\">terms</a>.",
       L"I accept the <a href=\"https://lumen.example/terms\">terms</a>."},
      {L"<a href='file:///C:/Windows/System32/cmd.exe'>policy</a>", L"<a>policy</a>"},
      {L"<a href=\"javascript:alert(1)\" onclick=\"x()\">x</a>", L"<a>x</a>"},
      {L"<a href=\"\\\\host\\share\\run.exe\">share</a>", L"<a>share</a>"},
      {L"<a HREF=HTTP://lumen.example/a?b=1&amp;c=2 target=_blank>q</a>",
       L"<a href=\"HTTP://lumen.example/a?b=1&amp;c=2\">q</a>"},
      {L"<b>bold</b> <i>it</i><br/>next", L"<b>bold</b> <i>it</i><br>next"},
      {L"text<script>alert(1)</script> more<style>p{}</style>", L"text more"},
      {L"<img src=x onerror=alert(2)><div class=x>in</div>", L"in"},
      {L"1 < 2 & \"quoted\"", L"1 &lt; 2 &amp; &quot;quoted&quot;"},
      {L"<a href=\"https://a.example/\">open", L"<a href=\"https://a.example/\">open</a>"},
      {L"broken <a href=", L"broken &lt;a href="},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizePartnerHtml(c.in), c.out) << std::wstring(c.in).size();
}

// A text full of scripts is read once (it took minutes when each tag read the whole text again),
// and what lies past the bound is not shown.
TEST(PartnerHtml, ALongTextIsReadOnceAndCutAtTheBound) {
  std::wstring scripts;
  while (scripts.size() + 40 < VeldInstaller::kMaxPartnerHtmlLength) scripts += L"<script>x</script>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SanitizePartnerHtml(scripts + L"shown"), L"shown");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const std::wstring words(VeldInstaller::kMaxPartnerHtmlLength - 2, L'w');
  EXPECT_EQ(SanitizePartnerHtml(words + L"<b>past the bound</b>"), words + L"&lt;b");
}

TEST(PartnerHtml, WebAddressesAreHttpOrHttpsWithAHost) {
  EXPECT_TRUE(IsWebAddress(L"https://lumen.example/terms"));
  EXPECT_TRUE(IsWebAddress(L"HTTP://lumen.example"));
  for (const wchar_t* bad : {L"file:///C:/x.exe", L"C:\\Windows\\notepad.exe", L"\\\\host\\share", L"https:///path",
                             L"https://a.example/x y", L"mailto:a@b.example", L"javascript:alert(1)", L"https://"})
    EXPECT_FALSE(IsWebAddress(bad)) << std::wstring(bad).size();
}
