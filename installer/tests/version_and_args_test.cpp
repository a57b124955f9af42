/*
 * Pins down how version texts and command lines are read, building each object from literal text
 * and comparing what it reports. A version goes from text to four numbers, then to printing or
 * comparison. A command line goes from raw text to arguments, then to lookups by name, and the
 * last test sends values out through QuoteValue and back through the parser. The tests share no
 * state and can run in any order; one of them depends on the path of the running test program.
 */
#include "CommandLineArgs.h"
#include "FileVersion.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

using Config::FileVersion;

// Four numbers must start at the first character, each parted from the next by one character;
// whatever follows the fourth is ignored. A text that falls short gives all zeros rather than the
// parts it had, so "1.2.3" prints as 0.0.0.0.
TEST(FileVersion, ParsesFourNumbersWithAnySeparator) {
  struct Case {
    const wchar_t* text;
    const char* printed;
  };
  for (const Case& c : std::vector<Case>{{L"14.0.355.3101", "14.0.355.3101"},
                                         {L"1.2.3", "0.0.0.0"},
                                         {L"1.2.3.4.5", "1.2.3.4"},
                                         {L"1.2.3.4-beta", "1.2.3.4"},
                                         {L"1,2,3,4", "1.2.3.4"},
                                         {L"01.002.3.4", "1.2.3.4"},
                                         {L"v1.2.3.4", "0.0.0.0"},
                                         {L" 1.2.3.4", "0.0.0.0"},
                                         {L"", "0.0.0.0"},
                                         {L"4294967295.0.0.4294967295", "4294967295.0.0.4294967295"}}) {
    EXPECT_EQ(FileVersion(c.text).ToString(), c.printed) << c.printed;
  }
  EXPECT_EQ(FileVersion(L"14.0.355.3101").ToWString(), L"14.0.355.3101");
}

TEST(FileVersion, OrdersPartByPartNumerically) {
  // Compared as text, "1.10" would sort below "1.9", because '1' comes before '9'.
  EXPECT_TRUE(FileVersion(L"1.10.0.0") > FileVersion(L"1.9.0.0"));
  EXPECT_TRUE(FileVersion(L"2.0.0.0") > FileVersion(L"1.99.99.99"));
  EXPECT_TRUE(FileVersion(L"1.9.0.0") < FileVersion(L"1.10.0.0"));
  FileVersion a(L"1.2.3.4"), b(L"1.2.3.4");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  // The first part differs by one at the top of the 32-bit range and decides alone, although every
  // later part is larger on the right.
  EXPECT_TRUE(FileVersion(L"4294967295.0.0.0") > FileVersion(L"4294967294.9.9.9"));
  EXPECT_TRUE(FileVersion(L"bad") < FileVersion(L"0.0.0.1"));
}

TEST(CommandLineArgs, SwitchesAndValues) {
  CommandLineArgs args(L"\"C:\\Apps\\setup.exe\" /Quiet /update=Finish -Embedding /regserver "
                       L"/prevparams=partner=abc&uid=12 -name=value /x= /run_application=TRUE");
  EXPECT_TRUE(args.HasSwitch(L"/quiet"));
  EXPECT_TRUE(args.HasSwitch(L"/QUIET"));
  EXPECT_EQ(args.GetValue(L"/update"), L"finish");
  EXPECT_TRUE(args.HasSwitch(L"-embedding"));
  EXPECT_TRUE(args.HasSwitch(L"/regserver"));
  EXPECT_EQ(args.GetValue(L"/regserver"), L"");
  EXPECT_EQ(args.GetValue(L"/prevparams"), L"partner=abc&uid=12");
  // A dash argument is not split at "=": the whole text is the switch name. "/x=" with nothing
  // behind the sign is also kept whole.
  EXPECT_TRUE(args.HasSwitch(L"-name=value"));
  EXPECT_FALSE(args.HasSwitch(L"-name"));
  EXPECT_TRUE(args.HasSwitch(L"/x="));
  EXPECT_FALSE(args.HasSwitch(L"/x"));
  // "true" is not among the accepted words, so it reads the same as a switch that is absent.
  EXPECT_EQ(args.GetBool(L"/run_application"), -1);
  EXPECT_EQ(args.GetBool(L"/absent"), -1);
  EXPECT_EQ(args.GetValue(L"/absent"), L"");
}

TEST(CommandLineArgs, FirstValueWinsAndPlainSwitchClearsIt) {
  EXPECT_EQ(CommandLineArgs(L"p /a=1 /a=2").GetValue(L"/a"), L"1");
  // A plain occurrence clears the value whether it comes before or after the one with a value.
  // GetBool then reports 2, which sets "given without a value" apart from yes (1), no (0) and
  // unknown or absent (-1).
  for (const wchar_t* line : {L"p /a=1 /a", L"p /a /a=1"}) {
    CommandLineArgs args(line);
    EXPECT_EQ(args.GetValue(L"/a"), L"");
    EXPECT_EQ(args.GetBool(L"/a"), 2);
  }
  struct Case {
    const wchar_t* value;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{L"yes", 1}, {L"YES", 1}, {L"1", 1}, {L"no", 0}, {L"0", 0}, {L"maybe", -1}}) {
    EXPECT_EQ(CommandLineArgs(std::wstring(L"p /desktop_shortcut=") + c.value).GetBool(L"/Desktop_Shortcut"),
              c.expected);
  }
}

TEST(CommandLineArgs, ArgumentsAfterTheProgramPath) {
  // GetArguments cuts off the path of the running program, so the lines have to be built from this
  // test's own path.
  wchar_t module[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring path(module, n);
  EXPECT_EQ(CommandLineArgs(L"\"" + path + L"\"  /quiet /log=C:\\R.txt").GetArguments(), L"/quiet /log=C:\\R.txt");
  EXPECT_EQ(CommandLineArgs(L"\"" + path + L"\"").GetArguments(), L"");
  EXPECT_EQ(CommandLineArgs(L"").GetArguments(), L"");
  std::wstring other = path;
  for (auto& c : other) c = towupper(c);
  if (other != path) {
    // The path is matched with its letter case here: in capitals it is not recognised, and only
    // the opening quote is dropped from the line.
    EXPECT_EQ(CommandLineArgs(L"\"" + other + L"\" /quiet").GetArguments(), other + L"\" /quiet");
  }
}

// Arguments are split as Windows splits them: a quoted value arrives whole and without its
// quotes, and what QuoteValue writes for the next process comes back as it was.
TEST(CommandLineArgs, QuotedValuesArriveAsTheyWereMeant) {
  struct Case {
    const wchar_t* line;
    const wchar_t* name;
    const wchar_t* value;
  };
  const Case cases[] = {
      {L"p /install-modules=\"ocr-tess\"", L"/install-modules", L"ocr-tess"},
      {L"p \"/log=C:\\My Logs\\q.log\" /quiet", L"/log", L"c:\\my logs\\q.log"},
      {L"p /log=\"C:\\My Logs\\q.log\" /quiet", L"/log", L"c:\\my logs\\q.log"},
      {L"p /prevparams=\"partner=abc&uid=12\"", L"/prevparams", L"partner=abc&uid=12"},
      {L"p /name=\"say \\\"hi\\\"\"", L"/name", L"say \"hi\""},
      // Unquoted, a blank still ends the value, and a backslash is an ordinary character.
      {L"p /log=C:\\My Logs\\q.log", L"/log", L"c:\\my"},
      {L"p /folder=C:\\Out\\", L"/folder", L"c:\\out\\"},
  };
  for (const Case& c : cases) {
    CommandLineArgs args(c.line);
    EXPECT_EQ(args.GetValue(c.name), c.value) << c.line;
  }
  // Text inside a quoted value is no switch of its own.
  CommandLineArgs inner(L"p /install-modules=\"edit /uninstall\"");
  EXPECT_EQ(inner.GetValue(L"/install-modules"), L"edit /uninstall");
  EXPECT_FALSE(inner.HasSwitch(L"/uninstall"));

  // Written in lower case: the reader lower-cases every value.
  for (const std::wstring value : {L"ocr-tess", L"edit, ocr", L"c:\\my logs\\", L"a\"b", L"a\\\"b", L"\\\\"}) {
    // With false, quotes are added only where needed, yet a value with a blank must still come
    // back whole.
    for (bool always : {true, false}) {
      const std::wstring quoted = CommandLineArgs::QuoteValue(value, always);
      // A value ending in a backslash is the hard case: left single before the closing quote, it
      // would escape that quote and the value would run on into " /next".
      EXPECT_EQ(CommandLineArgs(L"p /v=" + quoted + L" /next").GetValue(L"/v"), value) << quoted;
    }
  }
  EXPECT_EQ(CommandLineArgs::QuoteValue(L"edit"), L"\"edit\"");
  EXPECT_EQ(CommandLineArgs::QuoteValue(L"2", false), L"2");
}
