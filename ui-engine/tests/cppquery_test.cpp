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
    "<frame #f src='inner.htm'></frame></body></html>";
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
  EXPECT_THROW(empty.HasState(1), std::out_of_range);
  EXPECT_TRUE(empty.Find("div").Empty());
  EXPECT_TRUE(cppQuery::ElementSet(nullptr).Empty());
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
