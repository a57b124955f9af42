// CSS selection in the HTML kit: the selector table, frames as a boundary, element-matches,
// enumeration control and refused selectors.
#include "sciter_helpers.h"

#include <gtest/gtest.h>

using namespace sciter_test;

namespace {

const char kPage[] = R"(<html><head><title>T</title></head><body>
<div #main .main-container .wide caption-area>
  <h1 #h .localize localize>Title</h1>
  <p #p1 .subtitle data-key=intro>one</p>
  <p #p2 data-key="x y">two</p>
  <a #close .close-btn href="#">x</a>
  <select #sel><option #o1 module="a">A</option><option #o2 feature>B</option></select>
</div>
<ul #list .errors-list><li #l1>1</li><li #l2 .odd>2</li><li #l3>3</li></ul>
<input #cb type=checkbox checked><input #cb2 type=checkbox>
<frame #fr guid="uuid-1" src="inner.htm">
</body></html>)";

DocumentPtr Page() {
  static Files* f = [] {
    auto* files = new Files;
    files->files[L"app://base/ui/inner.htm"] = "<body><p #inner .subtitle>in</p><div #main>frame main</div></body>";
    return files;
  }();
  return Load(kPage, f->Loader());
}

}  // namespace

TEST(SciterCss, SelectorTable) {
  auto doc = Page();
  struct Case {
    const char* selector;
    std::vector<std::string> ids;
  } cases[] = {
      {"h1", {"h"}},
      {"H1", {"h"}},
      {"#p2", {"p2"}},
      {".subtitle", {"p1"}},
      {".main-container.wide", {"main"}},
      {"div.wide#main", {"main"}},
      {"[localize]", {"h"}},
      {"[caption-area]", {"main"}},
      {"option[module]", {"o1"}},
      {"option[feature]", {"o2"}},
      {"[data-key=intro]", {"p1"}},
      {"[data-key='intro']", {"p1"}},
      {"[data-key=\"x y\"]", {"p2"}},
      {"[data-key~=y]", {"p2"}},
      {"[data-key^=in]", {"p1"}},
      {"[data-key$=tro]", {"p1"}},
      {"[data-key*=ntr]", {"p1"}},
      {"[DATA-KEY='INTRO' i]", {"p1"}},
      {"frame[guid='uuid-1']", {"fr"}},
      {"frame", {"fr"}},
      {"body > div p", {"p1", "p2"}},
      {".main-container .close-btn", {"close"}},
      {"select > option", {"o1", "o2"}},
      {".errors-list > li", {"l1", "l2", "l3"}},
      {"body > p", {}},
      {"li + li", {"l2", "l3"}},
      {"#l1 ~ li", {"l2", "l3"}},
      {"h1 + p", {"p1"}},
      {"li:first-child", {"l1"}},
      {"li:last-child", {"l3"}},
      {"li:not(.odd)", {"l1", "l3"}},
      {"input:checked", {"cb"}},
      {"input:not(:checked)", {"cb2"}},
      {".close-btn,#close", {"close"}},
      {"#l3, #h , #l1", {"h", "l1", "l3"}},
      {"ul *", {"l1", "l2", "l3"}},
      {"nothing-here", {}},
  };
  for (auto& c : cases) {
    SCDOM_RESULT r = SCDOM_OPERATION_FAILED;
    auto found = Select(Root(doc), c.selector, &r);
    EXPECT_EQ(r, SCDOM_OK) << c.selector;
    EXPECT_EQ(Ids(found), c.ids) << c.selector;
  }
  std::vector<HELEMENT> wide;
  SciterSelectElementsW(
      Root(doc), L"li.odd",
      [](HELEMENT e, LPVOID p) -> BOOL {
        static_cast<std::vector<HELEMENT>*>(p)->push_back(e);
        return FALSE;
      },
      &wide);
  EXPECT_EQ(Ids(wide), std::vector<std::string>{"l2"});
}

TEST(SciterCss, SelectionStaysOutOfFramesAndIsScopedBelowTheElement) {
  auto doc = Page();
  EXPECT_EQ(Ids(Select(Root(doc), ".subtitle")), std::vector<std::string>{"p1"});
  EXPECT_EQ(Ids(Select(Root(doc), "#main")), std::vector<std::string>{"main"});
  HELEMENT frameRoot = nullptr;
  SciterGetNthChild(One(doc, "#fr"), 0, &frameRoot);
  EXPECT_EQ(Ids(Select(frameRoot, ".subtitle")), std::vector<std::string>{"inner"});
  EXPECT_EQ(Ids(Select(frameRoot, "body > #main")), std::vector<std::string>{"main"});
  EXPECT_TRUE(Select(One(doc, "#fr"), "p").empty()) << "the frame element itself has no element children";
  // Below an element: only its descendants, never the element itself.
  HELEMENT list = One(doc, "#list");
  EXPECT_EQ(Ids(Select(list, "li")).size(), 3u);
  EXPECT_TRUE(Select(list, "ul").empty());
  EXPECT_EQ(Ids(Select(list, "body li.odd")), std::vector<std::string>{"l2"}) << "ancestors may lie above the scope";
}

TEST(SciterCss, ElementMatchesAndSelectParent) {
  auto doc = Page();
  HELEMENT found = reinterpret_cast<HELEMENT>(1);
  HELEMENT frame = One(doc, "#fr");
  ASSERT_EQ(SciterSelectParent(frame, "frame", 1, &found), SCDOM_OK);
  EXPECT_EQ(found, frame);
  HELEMENT h = One(doc, "#h");
  SciterSelectParent(h, "[caption-area]", 1, &found);
  EXPECT_EQ(found, nullptr) << "depth 1 looks at the element only";
  SciterSelectParent(h, "[caption-area]", 0, &found);
  EXPECT_EQ(Id(found), "main");
  SciterSelectParent(h, "[caption-area]", 2, &found);
  EXPECT_EQ(Id(found), "main");
  SciterSelectParentW(h, L"ul", 0, &found);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(SciterSelectParent(h, "[", 0, &found), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSelectParent(h, "div", 0, nullptr), SCDOM_INVALID_PARAMETER);
}

TEST(SciterCss, CallbackStopsOnTrueAndMayChangeTheTree) {
  auto doc = Page();
  int calls = 0;
  SciterSelectElements(
      Root(doc), "li",
      [](HELEMENT, LPVOID p) -> BOOL {
        ++*static_cast<int*>(p);
        return TRUE;
      },
      &calls);
  EXPECT_EQ(calls, 1);
  // Detaching the matches while they are reported: the rest are still reported, nothing breaks.
  calls = 0;
  SciterSelectElements(
      Root(doc), "ul, li",
      [](HELEMENT e, LPVOID p) -> BOOL {
        ++*static_cast<int*>(p);
        SciterDetachElement(e);
        return FALSE;
      },
      &calls);
  EXPECT_EQ(calls, 1) << "the items went with their list";
  EXPECT_TRUE(Select(Root(doc), "li").empty());
}

TEST(SciterCss, InvalidSelectorsAreRefused) {
  auto doc = Page();
  const char* bad[] = {"", "   ", "div[", "[a=", "[a='x]", "#", ".", "a >", "> a", ",a", "a,,b", ":unknown-thing",
                       "li:not(", "a $ b", "[=x]", "[a!=x]"};
  for (const char* s : bad) {
    SCDOM_RESULT r = SCDOM_OK;
    auto found = Select(Root(doc), s, &r);
    EXPECT_EQ(r, SCDOM_INVALID_PARAMETER) << "'" << s << "'";
    EXPECT_TRUE(found.empty()) << s;
  }
  EXPECT_EQ(SciterSelectElements(Root(doc), nullptr, nullptr, nullptr), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSelectElements(Root(doc), "li", nullptr, nullptr), SCDOM_INVALID_PARAMETER);
}
