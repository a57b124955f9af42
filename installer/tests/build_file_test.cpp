#include "BuildFile.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <vector>

using VeldInstaller::DownloadParametersToJson;
using VeldInstaller::GetDownloadParametersText;

namespace {

// Splits as the build run does, from the same line the slicing reads.
std::vector<std::wstring> Split(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  return args;
}

std::string ParametersOf(const std::wstring& line, const std::wstring& errorLog = L"") {
  return DownloadParametersToJson(GetDownloadParametersText(Split(line), line, errorLog));
}

const std::wstring kHead = L"\"C:\\Setup\\TarnPDFDesktop14.exe\" -build C:\\Out\\t.exe -jc C:\\Build\\s.json x y ";

}  // namespace

TEST(DownloadParametersTest, TokensBecomeTheDownloadDocument) {
  struct Case {
    std::wstring tokens;
    std::string json;
  } cases[] = {
      {L"\"partner=abc\" \"uid=123\"", "{\n  \"partner\": \"abc\",\n  \"uid\": \"123\"\n}"},
      {L"\"uid=123\" \"partner=abc\"", "{\n  \"partner\": \"abc\",\n  \"uid\": \"123\"\n}"},
      {L"\"params=partner=abc&uid=123\"", "{\n  \"params\": \"partner=abc&uid=123\"\n}"},
      {L"cmp=summer \"DOWNLOAD_LINK=dl.example.test/\"", "{\n  \"DOWNLOAD_LINK\": \"dl.example.test/\"\n}"},
      {L"\"uid=1\" \"uid=2\"", "{\n  \"uid\": \"2\"\n}"},
      {L"\"ref=https://example.test/page?a=b\"", "{\n  \"ref\": \"https://example.test/page?a=b\"\n}"},
      {L"\"cmp=caf\u00e9\"", "{\n  \"cmp\": \"caf\xc3\xa9\"\n}"},
      // A key of other characters is no parameter, not a cut key with a shifted value.
      {L"\"a.b=c\" \"partner=abc\"", "{\n  \"partner\": \"abc\"\n}"},
      {L"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParametersOf(kHead + c.tokens), c.json) << c.tokens.size();
}

TEST(DownloadParametersTest, ErrorLogSwitchIsNoParameter) {
  EXPECT_EQ(ParametersOf(kHead + L"\"partner=abc\" \"/js-err-log=C:\\Build\\err.txt\"", L"c:\\build\\err.txt\""),
            "{\n  \"partner\": \"abc\"\n}");
  EXPECT_EQ(ParametersOf(kHead + L"\"partner=abc\" /js-err-log=C:\\err.txt", L"c:\\err.txt"),
            "{\n  \"partner\": \"abc\"\n}");
}

TEST(DownloadParametersTest, TokensStartAfterTheSixthArgumentItself) {
  // "x" and "y" also occur in the program and target paths, and the quoted settings path holds
  // an "=": only what follows the sixth argument is read.
  const std::wstring line =
      L"\"C:\\Setup\\TarnPDFDesktop14.exe\" -build \"C:\\Out\\my.exe\" -jc \"C:\\Build\\a=b.json\" x y \"partner=abc\"";
  EXPECT_EQ(ParametersOf(line), "{\n  \"partner\": \"abc\"\n}");
  // A quoted sixth argument: its closing quote is not read as the start of a token.
  EXPECT_EQ(ParametersOf(L"p.exe -build t -jc s \"a b\" \"c d\" \"uid=7\""), "{\n  \"uid\": \"7\"\n}");
  EXPECT_EQ(GetDownloadParametersText(Split(L"p.exe -build t -jc s x"), L"p.exe -build t -jc s x", L""), L"");
}
