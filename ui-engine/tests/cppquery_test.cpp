// Element sets over a page in a kit window: selection, changes on every element, reads of the
// first, the search that enters frames, and the text conversions.
#include "cppQuery.h"
#include "ui_test_support.h"

#include <winsim/sciter_host.h>
#include <winsim/sciter_window.h>

namespace {

LRESULT CALLBACK KitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  BOOL handled = FALSE;
  LRESULT r = SciterProcND(hwnd, msg, wParam, lParam, &handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wParam, lParam);
}

const char* const Page =
    "<html><body><div #a .item>one</div><div #b .item>two</div>"
    "<frame #f src='inner.htm'></frame>"
    "<form #form><input #name value='old'><input #agree type=checkbox checked>"
    "<select #lang><option value=0>English</option><option value=2>Deutsch</option></select>"
    "<p #count>42</p></form></body></html>";
const char* const Inner = "<html><body><p .item #inner>three</p></body></html>";

UINT SC_CALLBACK ServeInner(LPSCITER_CALLBACK_NOTIFICATION n, LPVOID) {
  if (n->code != SC_LOAD_DATA) return 0;
  auto* ld = reinterpret_cast<LPSCN_LOAD_DATA>(n);
  if (std::wstring(ld->uri) == L"app://base/ui/inner.htm")
    SciterDataReady(n->hwnd, ld->uri, reinterpret_cast<LPCBYTE>(Inner), static_cast<UINT>(strlen(Inner)));
  return LOAD_DISCARD;
}

class ElementSetTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    WNDCLASSEXW wc{}, existing{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = KitProc;
    wc.lpszClassName = L"CppQueryHost";
    if (!GetClassInfoExW(nullptr, L"CppQueryHost", &existing)) RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, L"CppQueryHost", L"", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    SciterSetCallback(hwnd_, ServeInner, nullptr);
    SciterLoadHtml(hwnd_, reinterpret_cast<LPCBYTE>(Page), static_cast<UINT>(strlen(Page)), L"app://base/ui/page.htm");
    host_.SetHostWindow(hwnd_);
  }
  void TearDown() override {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    UiTest::TearDown();
  }
  HWND hwnd_ = nullptr;
  cppQuery::host host_;
};

std::wstring Style(HELEMENT he, const char* name) {
  std::wstring out;
  SciterGetStyleAttributeCB(he, name, [](LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }, &out);
  return out;
}

TEST_F(ElementSetTest, SelectAndFindEnterFramesOnly) {
  EXPECT_TRUE(host_.Select("").Empty());
  auto items = host_.Select(".item");
  ASSERT_EQ(items.Size(), 2u);  // selection stays in the window's own document
  EXPECT_EQ(items.GetText(), L"one");
  auto inFrame = host_.Select("frame").Find(".item");
  ASSERT_EQ(inFrame.Size(), 1u);
  EXPECT_EQ(inFrame.GetAttribute("id"), L"inner");
  // Matches of several elements follow one another, duplicates kept.
  cppQuery::ElementSet twice(host_.Select("body")[0]);
  twice.Add(host_.Select("body")[0]);
  EXPECT_EQ(twice.Find("#a").Size(), 2u);
}

TEST_F(ElementSetTest, FindSkipsElementsOfDestroyedWindows) {
  auto body = host_.Select("body");
  DestroyWindow(hwnd_);
  EXPECT_TRUE(body.Find(".item").Empty());
}

TEST_F(ElementSetTest, ChangesApplyToEveryElement) {
  auto items = host_.Select(".item");
  items.Hide();
  for (HELEMENT he : items.Elements()) EXPECT_EQ(Style(he, "visibility"), L"collapse");
  items.Show();
  for (HELEMENT he : items.Elements()) EXPECT_EQ(Style(he, "visibility"), L"visible");

  items.SetState(STATE_CHECKED | STATE_DISABLED, true);
  items.SetState(STATE_DISABLED, false);
  EXPECT_TRUE(items.HasState(STATE_CHECKED));
  EXPECT_FALSE(items.HasState(STATE_DISABLED));

  items.SetAttribute("data-x", L"1");
  EXPECT_EQ(items.GetAttribute("data-x"), L"1");
  items.RemoveAttribute("data-x");
  EXPECT_EQ(items.GetAttribute("data-x"), L"");

  items.SetText(L"<b>bold</b>");
  EXPECT_EQ(items.GetHtml(), L"<div id=\"a\" class=\"item\"><b>bold</b></div>");
  items.AppendText(L"<i>more</i>");
  EXPECT_EQ(items.GetText(), L"boldmore");
  items.SetText(L"");
  EXPECT_EQ(items.GetText(), L"");
  items.AppendText(L"x");
  items.AppendText(L"");
  EXPECT_EQ(items.GetText(), L"");

  items.Detach();
  EXPECT_TRUE(host_.Select(".item").Empty());
}

TEST_F(ElementSetTest, OutsideTextShownAsTextNotMarkup) {
  auto a = host_.Select("#a");
  a.SetPlainText(L"<img src=x> & co");
  EXPECT_EQ(a.GetText(), L"<img src=x> & co");
  EXPECT_TRUE(a.Find("img").Empty());
  EXPECT_EQ(cppQuery::EscapeHtml(L"<b>&\""), L"&lt;b&gt;&amp;&quot;");
}

TEST_F(ElementSetTest, ReadsOfAnEmptySetAreOutOfRange) {
  cppQuery::ElementSet empty;
  EXPECT_THROW(empty.GetText(), std::out_of_range);
  EXPECT_THROW(empty.GetAttribute("id"), std::out_of_range);
  EXPECT_THROW(empty.GetIntValue(), std::out_of_range);
  // The value setters act on the first element like the reads, whatever the value's type;
  // callers of optional controls test the set first.
  EXPECT_THROW(empty.SetValue(L"x"), std::out_of_range);
  EXPECT_THROW(empty.SetValue(2), std::out_of_range);
  EXPECT_THROW(empty.Parent(), std::out_of_range);
  // Tests of optional controls answer no instead.
  EXPECT_FALSE(empty.HasState(STATE_CHECKED));
  EXPECT_FALSE(empty.Matches("*"));
  EXPECT_TRUE(empty.Find("div").Empty());
  EXPECT_TRUE(cppQuery::ElementSet(nullptr).Empty());
}

TEST_F(ElementSetTest, ValuesOfInputsSelectsAndTexts) {
  auto name = host_.Select("#name");
  name.SetValue(L"Jos\u00E9");
  EXPECT_EQ(name.GetText(), L"Jos\u00E9");
  name.SetValue(std::string("Z\xC3\xBCrich"));  // narrow texts are UTF-8
  EXPECT_EQ(name.GetText(), L"Z\u00FCrich");
  name.SetValue("");
  EXPECT_EQ(name.GetText(), L"");

  auto agree = host_.Select("#agree");
  EXPECT_EQ(agree.GetIntValue(), 1);
  agree.SetValue(0);
  EXPECT_EQ(agree.GetIntValue(), 0);
  EXPECT_FALSE(agree.HasState(STATE_CHECKED));

  auto lang = host_.Select("#lang");
  EXPECT_EQ(lang.GetIntValue(), 0);
  lang.SetValue(2);  // chooses the option with that value
  EXPECT_EQ(lang.GetIntValue(), 2);
  EXPECT_TRUE(lang.Find("option[value='2']").HasState(STATE_CHECKED));

  auto count = host_.Select("#count");
  EXPECT_EQ(count.GetIntValue(), 42);
  count.SetValue(L"<b>7</b>");  // a text element's value is text, not markup
  EXPECT_TRUE(count.Find("b").Empty());
  count.SetValue(L"none");
  EXPECT_EQ(count.GetIntValue(), 0);
}

TEST_F(ElementSetTest, ParentsMatchesAndNarrowAttributes) {
  auto lang = host_.Select("#lang");
  EXPECT_EQ(lang.Parent().GetAttribute("id"), L"form");
  EXPECT_EQ(lang.Parent().Parent().Parent().Parent().Size(), 0u);  // above the root
  struct Case {
    const char* selector;
    bool matches;
  } cases[] = {{"#lang", true}, {"select", true}, {"form > select", true}, {"#cancel, #lang", true},
               {"form", false},  {"#lang option", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(host_.Matches(lang[0], c.selector), c.matches) << c.selector;
    EXPECT_EQ(lang.Matches(c.selector), c.matches) << c.selector;
  }
  EXPECT_FALSE(host_.Matches(nullptr, "*"));

  auto a = host_.Select("#a");
  a.SetAttribute("title", "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(a.GetAttribute("title"), L"Gr\u00FC\u00DFe");
  a.SetAttribute("title", std::string("x"));
  EXPECT_EQ(a.GetAttribute("title"), L"x");
  a.AppendHtml(L"<i>!</i>");
  EXPECT_EQ(a.GetOuterHtml(), L"<div id=\"a\" class=\"item\" title=\"x\">one<i>!</i></div>");
}

TEST_F(ElementSetTest, CopyKeepsItsOwnReferences) {
  cppQuery::ElementSet copy;
  {
    auto items = host_.Select(".item");
    copy = items;
  }
  DestroyWindow(hwnd_);  // the document goes; held elements stay readable
  EXPECT_EQ(copy.GetText(), L"one");
  EXPECT_EQ(copy.Size(), 2u);
}

TEST_F(ElementSetTest, SurrogatePairsTravelAsOneSequence) {
  std::wstring clef = L"\U0001D11E";  // one wchar_t here
  std::wstring pair = {static_cast<wchar_t>(0xD834), static_cast<wchar_t>(0xDD1E)};
  EXPECT_EQ(cppQuery::WideToUtf8(clef), "\xF0\x9D\x84\x9E");
  EXPECT_EQ(cppQuery::WideToUtf8(pair), "\xF0\x9D\x84\x9E");
  auto a = host_.Select("#a");
  a.SetText(clef);
  EXPECT_EQ(a.GetText(), clef);
}

TEST(Utf8ToWide, DecodingRules) {
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"\xEF\xBB\xBF" "abc", L"abc"},
      {std::string("ab\0cd", 5), L"ab"},
      {"a\xFF" "b", L"a?b"},
      {"a\xE2\x82", L"a?"},
      {"\xE2\x82\xAC", L"\u20AC"},
      {"\xF0\x9D\x84\x9E", L"\U0001D11E"},
  };
  for (const auto& c : cases) EXPECT_EQ(cppQuery::Utf8ToWide(c.in.data(), c.in.size()), c.out) << c.in;
}

}  // namespace
