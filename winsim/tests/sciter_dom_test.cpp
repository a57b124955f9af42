// The HTML kit's document model: parsing with the kit's shorthand, includes, frames, handles,
// HTML text, attributes, styles, states and the values of inputs.
#include "sciter_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sciter_test;
using winsim::sciter::FrameDocument;
using winsim::sciter::LiveElementCount;

TEST(SciterDom, ShorthandAttributesBecomeClassIdTypeAndName) {
  auto doc = Load("<body><div .main-container.Wide #first class=extra>x</div><input|text(user) #u>"
                  "<input|checkbox #c checked></body>");
  HELEMENT div = One(doc, "div");
  EXPECT_EQ(Attr(div, "class"), L"main-container Wide extra");
  EXPECT_EQ(Attr(div, "id"), L"first");
  HELEMENT u = One(doc, "#u");
  EXPECT_EQ(Attr(u, "type"), L"text");
  EXPECT_EQ(Attr(u, "name"), L"user");
  // A shorthand input is void like any input: what follows is not its child.
  EXPECT_EQ(Html(One(doc, "body"), false),
            "<div class=\"main-container Wide extra\" id=\"first\">x</div><input type=\"text\" name=\"user\" id=\"u\">"
            "<input type=\"checkbox\" id=\"c\" checked>");
  EXPECT_TRUE(State(One(doc, "#c")) & STATE_CHECKED);
}

TEST(SciterDom, DuplicateIdsAreAllFoundInDocumentOrder) {
  auto doc = Load("<p #d>1</p><div><p #d>2</p><span><b #d>3</b></span></div><p #d>4</p>");
  auto found = Select(Root(doc), "#d");
  ASSERT_EQ(found.size(), 4u);
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(Text(found[i]), std::to_wstring(i + 1));
}

TEST(SciterDom, IncludesExpandThroughTheLoaderRelativeToTheirFile) {
  Files f;
  f.files[L"app://base/ui/parts/head.htm"] = "<h1 #title>Hi</h1><include src=\"../parts/more.htm\"/>";
  f.files[L"app://base/ui/parts/more.htm"] = "<p #more>more</p>";
  f.files[L"app://base/ui/loop.htm"] = "<i>x</i><include src=\"loop.htm\"/>";
  auto doc = Load("<body><include src=\"parts/head.htm\"/><p #after>after</p><include src=\"missing.htm\"></include>"
                  "<div #loop><include src=\"loop.htm\"/></div></body>",
                  f.Loader());
  EXPECT_EQ(Ids(Select(Root(doc), "body > h1, body > p")), (std::vector<std::string>{"title", "more", "after"}));
  EXPECT_TRUE(Select(Root(doc), "include").empty());
  // A file including itself stops after a bounded depth instead of recursing for ever.
  size_t italics = Select(One(doc, "#loop"), "i").size();
  EXPECT_GT(italics, 0u);
  EXPECT_LT(italics, 20u);
  EXPECT_EQ(f.requests[0], L"app://base/ui/parts/head.htm");
  EXPECT_EQ(f.requests[1], L"app://base/ui/parts/more.htm");
  EXPECT_EQ(f.requests[2], L"app://base/ui/missing.htm");
}

TEST(SciterDom, FrameHoldsItsDocumentAsOnlyChild) {
  Files f;
  f.files[L"app://base/ui/pages/inner.htm"] = "<html><body><p #inner>inside</p></body></html>";
  auto doc = Load("<body><frame #fr src=\"pages/inner.htm\"><p #after>after</p></body>", f.Loader());
  HELEMENT frame = One(doc, "#fr");
  ASSERT_NE(frame, nullptr);
  EXPECT_NE(One(doc, "#after"), nullptr) << "a frame in a body must not swallow or drop its siblings";
  UINT count = 0;
  ASSERT_EQ(SciterGetChildrenCount(frame, &count), SCDOM_OK);
  EXPECT_EQ(count, 1u);
  HELEMENT inner = nullptr;
  ASSERT_EQ(SciterGetNthChild(frame, 0, &inner), SCDOM_OK);
  LPCSTR type = nullptr;
  SciterGetElementType(inner, &type);
  EXPECT_STREQ(type, "html");
  HELEMENT parent = nullptr;
  SciterGetParentElement(inner, &parent);
  EXPECT_EQ(parent, frame);
  EXPECT_EQ(winsim::sciter::BaseUrl(FrameDocument(frame)), L"app://base/ui/pages/inner.htm");
  EXPECT_EQ(Ids(Select(inner, "p")), std::vector<std::string>{"inner"});
  EXPECT_EQ(Html(frame), "<frame id=\"fr\" src=\"pages/inner.htm\"></frame>");
  // What a collapsed frame shows is not visible.
  BOOL visible = FALSE;
  HELEMENT p = One(FrameDocument(frame), "#inner");
  SciterIsElementVisible(p, &visible);
  EXPECT_TRUE(visible);
  SciterSetStyleAttribute(frame, "visibility", L"collapse");
  SciterIsElementVisible(p, &visible);
  EXPECT_FALSE(visible);
  SciterSetStyleAttribute(frame, "visibility", L"visible");

  // A page that frames itself ends after a bounded depth.
  f.files[L"app://base/ui/self.htm"] = "<body><frame src=\"self.htm\"></body>";
  auto selfish = Load("<body><frame #top src=\"self.htm\"></body>", f.Loader());
  int depth = 0;
  for (auto d = FrameDocument(One(selfish, "#top")); d; ++depth) {
    HELEMENT root = nullptr;
    winsim::sciter::GetRootElement(d, &root);
    auto frames = Select(root, "frame");
    d = frames.empty() ? nullptr : FrameDocument(frames[0]);
  }
  EXPECT_GT(depth, 1);
  EXPECT_LT(depth, 20);

  // A frame made by code loads when it is inserted.
  HELEMENT made = nullptr;
  ASSERT_EQ(SciterCreateElement("frame", L"", &made), SCDOM_OK);
  SciterSetAttributeByName(made, "src", L"pages/inner.htm");
  EXPECT_EQ(FrameDocument(made), nullptr);
  ASSERT_EQ(SciterInsertElement(made, One(doc, "body"), 0x7FFFFFFF), SCDOM_OK);
  EXPECT_NE(FrameDocument(made), nullptr);
}

TEST(SciterDom, ReferencesKeepDetachedElementsAliveAndStaleHandlesFailCleanly) {
  size_t before = LiveElementCount();
  {
    auto doc = Load("<body><div #a><span #s>s</span></div><div #b>b</div></body>");
    HELEMENT a = One(doc, "#a"), s = One(doc, "#s"), b = One(doc, "#b");
    ASSERT_EQ(Sciter_UseElement(a), SCDOM_OK);
    ASSERT_EQ(SciterDetachElement(a), SCDOM_OK);
    EXPECT_EQ(Text(s), L"s") << "held subtree stays usable";
    HWINDOW hwnd = reinterpret_cast<HWINDOW>(1);
    EXPECT_EQ(SciterGetElementHwnd(a, &hwnd, TRUE), SCDOM_OK);
    EXPECT_EQ(hwnd, nullptr);
    ASSERT_EQ(SciterInsertElement(a, One(doc, "body"), 5), SCDOM_OK);  // and can go back in
    EXPECT_EQ(Ids(Select(Root(doc), "div")), (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(Sciter_UnuseElement(a), SCDOM_OK);
    EXPECT_EQ(Text(s), L"s") << "the tree holds it again";

    ASSERT_EQ(SciterDetachElement(b), SCDOM_OK);  // unreferenced: freed
    UINT st = 0;
    EXPECT_EQ(SciterGetElementState(b, &st), SCDOM_INVALID_HANDLE);
    EXPECT_EQ(Sciter_UseElement(b), SCDOM_INVALID_HANDLE);
    EXPECT_EQ(SciterSetAttributeByName(b, "x", L"1"), SCDOM_INVALID_HANDLE);
    EXPECT_EQ(SciterDetachElement(b), SCDOM_INVALID_HANDLE);

    Sciter_UseElement(s);
    doc.reset();  // the document goes; a referenced element outlives it
    EXPECT_EQ(Text(s), L"s");
    EXPECT_EQ(winsim::sciter::DocumentOf(s), nullptr);
    Sciter_UnuseElement(s);
    EXPECT_EQ(SciterGetElementState(s, &st), SCDOM_INVALID_HANDLE);
  }
  EXPECT_EQ(LiveElementCount(), before);

  UINT n = 0;
  for (HELEMENT bogus : {static_cast<HELEMENT>(nullptr), reinterpret_cast<HELEMENT>(0xDEADBEEFull),
                         reinterpret_cast<HELEMENT>(~0ull)}) {
    EXPECT_EQ(SciterGetChildrenCount(bogus, &n), SCDOM_INVALID_HANDLE);
    EXPECT_EQ(Sciter_UnuseElement(bogus), SCDOM_INVALID_HANDLE);
    EXPECT_EQ(SciterSelectElements(bogus, "div", nullptr, nullptr), SCDOM_INVALID_HANDLE);
  }

  HELEMENT made = nullptr;
  ASSERT_EQ(SciterCreateElement("div", L"t", &made), SCDOM_OK);
  Sciter_UseElement(made);
  EXPECT_EQ(Text(made), L"t");
  Sciter_UnuseElement(made);
  EXPECT_EQ(SciterGetChildrenCount(made, &n), SCDOM_INVALID_HANDLE);
  EXPECT_EQ(SciterCreateElement("", nullptr, &made), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterCreateElement("a b", nullptr, &made), SCDOM_INVALID_PARAMETER);
}

TEST(SciterDom, InsertRefusesCyclesAndTheRoot) {
  auto doc = Load("<body><div #outer><div #inner></div></div></body>");
  HELEMENT outer = One(doc, "#outer"), inner = One(doc, "#inner");
  EXPECT_EQ(SciterInsertElement(outer, inner, 0), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterInsertElement(outer, outer, 0), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterInsertElement(Root(doc), inner, 0), SCDOM_INVALID_PARAMETER);
  auto other = Load("<body></body>");
  EXPECT_EQ(SciterInsertElement(Root(other), inner, 0), SCDOM_OPERATION_FAILED);
  EXPECT_EQ(SciterDetachElement(Root(doc)), SCDOM_OPERATION_FAILED);
  EXPECT_EQ(Ids(Select(Root(doc), "div")), (std::vector<std::string>{"outer", "inner"}));
}

TEST(SciterDom, HtmlSerialisationIsStableAndRoundTrips) {
  const char* body =
      "<div id=\"a\" localize data-x=\"q&quot;&amp;\">Tom &amp; Jerry &lt;3 <b>bold</b><br><img src=\"i.png\"></div>"
      "<style>a > b { color: red }</style>";
  auto doc = Load(std::string("<body>") + body + "</body>");
  HELEMENT b = One(doc, "body");
  EXPECT_EQ(Html(b, false), body);
  auto again = Load(Html(b));
  EXPECT_EQ(Html(One(again, "body")), Html(b));
  EXPECT_EQ(Html(One(doc, "#a"), false), "Tom &amp; Jerry &lt;3 <b>bold</b><br><img src=\"i.png\">");
  EXPECT_EQ(Text(One(doc, "#a")), L"Tom & Jerry <3 bold");
}

TEST(SciterDom, TextAboveTheBasicPlaneSurvivesUtf8) {
  auto doc = Load("<body><span #s></span></body>");
  HELEMENT s = One(doc, "#s");
  std::wstring text = L"a\U0001F600b";
  ASSERT_EQ(SciterSetElementText(s, text.c_str(), static_cast<UINT>(text.size())), SCDOM_OK);
  EXPECT_EQ(Text(s), text);
  EXPECT_EQ(Html(s, false), "a\xF0\x9F\x98\x80" "b");
  std::string html = "<i>\xF0\x9F\x98\x80</i>";
  SciterSetElementHtml(s, reinterpret_cast<const BYTE*>(html.data()), static_cast<UINT>(html.size()), SIH_REPLACE_CONTENT);
  EXPECT_EQ(Text(s), L"\U0001F600");
  EXPECT_EQ(SciterSetElementText(s, nullptr, 0), SCDOM_OK);
  EXPECT_EQ(Html(s, false), "");
}

TEST(SciterDom, SetHtmlModes) {
  struct Case {
    UINT where;
    const char* expected;
  } cases[] = {
      {SIH_REPLACE_CONTENT, "<ul><li>a</li><li id=\"t\"><i>x</i></li><li>c</li></ul>"},
      {SIH_INSERT_AT_START, "<ul><li>a</li><li id=\"t\"><i>x</i>b</li><li>c</li></ul>"},
      {SIH_APPEND_AFTER_LAST, "<ul><li>a</li><li id=\"t\">b<i>x</i></li><li>c</li></ul>"},
      {SOH_REPLACE, "<ul><li>a</li><i>x</i><li>c</li></ul>"},
      {SOH_INSERT_BEFORE, "<ul><li>a</li><i>x</i><li id=\"t\">b</li><li>c</li></ul>"},
      {SOH_INSERT_AFTER, "<ul><li>a</li><li id=\"t\">b</li><i>x</i><li>c</li></ul>"},
  };
  std::string fragment = "<i>x</i>";
  for (auto& c : cases) {
    auto doc = Load("<body><ul><li>a</li><li #t>b</li><li>c</li></ul></body>");
    ASSERT_EQ(SciterSetElementHtml(One(doc, "#t"), reinterpret_cast<const BYTE*>(fragment.data()),
                                   static_cast<UINT>(fragment.size()), c.where),
              SCDOM_OK);
    EXPECT_EQ(Html(One(doc, "ul")), c.expected) << "mode " << c.where;
  }
  auto doc = Load("<body><p #p>b</p></body>");
  HELEMENT p = One(doc, "#p");
  EXPECT_EQ(SciterSetElementHtml(p, nullptr, 0, SIH_REPLACE_CONTENT), SCDOM_OK);
  EXPECT_EQ(Html(p, false), "");
  EXPECT_EQ(SciterSetElementHtml(p, reinterpret_cast<const BYTE*>("x"), 1, 9), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSetElementHtml(p, nullptr, 3, SIH_REPLACE_CONTENT), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSetElementHtml(Root(doc), reinterpret_cast<const BYTE*>("x"), 1, SOH_REPLACE), SCDOM_OPERATION_FAILED);
  // Broken markup is repaired, not refused.
  std::string broken = "<b>open <i>never closed</p></div>";
  EXPECT_EQ(SciterSetElementHtml(p, reinterpret_cast<const BYTE*>(broken.data()), static_cast<UINT>(broken.size()),
                                 SIH_REPLACE_CONTENT),
            SCDOM_OK);
  EXPECT_EQ(Text(p), L"open never closed");
}

TEST(SciterDom, AttributesReadWriteRemoveAndEnumerate) {
  auto doc = Load("<body><a #l href=\"x.htm\" Title=\"T\">l</a></body>");
  HELEMENT a = One(doc, "#l");
  UINT count = 0;
  SciterGetAttributeCount(a, &count);
  EXPECT_EQ(count, 3u);
  std::string name;
  SciterGetNthAttributeNameCB(a, 2, [](LPCSTR s, UINT n, LPVOID p) { static_cast<std::string*>(p)->assign(s, n); }, &name);
  EXPECT_EQ(name, "title");
  std::wstring value;
  SciterGetNthAttributeValueCB(a, 2, ReceiveWide, &value);
  EXPECT_EQ(value, L"T");
  EXPECT_EQ(SciterGetNthAttributeValueCB(a, 3, ReceiveWide, &value), SCDOM_INVALID_PARAMETER);

  std::wstring missing = L"untouched";
  EXPECT_EQ(SciterGetAttributeByNameCB(a, "nope", ReceiveWide, &missing), SCDOM_OK_NOT_HANDLED);
  EXPECT_EQ(missing, L"untouched");
  EXPECT_EQ(SciterSetAttributeByName(a, "TITLE", L"new"), SCDOM_OK);
  EXPECT_EQ(Attr(a, "title"), L"new");
  EXPECT_EQ(SciterSetAttributeByName(a, "title", nullptr), SCDOM_OK);
  EXPECT_EQ(SciterGetAttributeByNameCB(a, "title", ReceiveWide, &missing), SCDOM_OK_NOT_HANDLED);
  EXPECT_EQ(SciterSetAttributeByName(a, "", L"x"), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSetAttributeByName(a, nullptr, L"x"), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterSetAttributeByName(a, "a b", L"x"), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(SciterClearAttributes(a), SCDOM_OK);
  SciterGetAttributeCount(a, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Html(a), "<a>l</a>");
}

TEST(SciterDom, StyleAttributesAndVisibility) {
  auto doc = Load("<body><div #d style=\"color: red; visibility: visible\"><span #s>x</span></div></body>");
  HELEMENT d = One(doc, "#d"), s = One(doc, "#s");
  std::wstring v;
  EXPECT_EQ(SciterGetStyleAttributeCB(d, "color", ReceiveWide, &v), SCDOM_OK);
  EXPECT_EQ(v, L"red");
  EXPECT_EQ(SciterGetStyleAttributeCB(d, "width", ReceiveWide, &v), SCDOM_OK_NOT_HANDLED);
  BOOL visible = FALSE;
  SciterIsElementVisible(s, &visible);
  EXPECT_TRUE(visible);
  ASSERT_EQ(SciterSetStyleAttribute(d, "visibility", L"collapse"), SCDOM_OK);
  SciterGetStyleAttributeCB(d, "visibility", ReceiveWide, &v);
  EXPECT_EQ(v, L"collapse");
  SciterIsElementVisible(s, &visible);
  EXPECT_FALSE(visible);
  SciterSetStyleAttribute(d, "visibility", L"visible");
  SciterIsElementVisible(s, &visible);
  EXPECT_TRUE(visible);
  SciterSetStyleAttribute(d, "visibility", nullptr);  // back to the inline style
  SciterGetStyleAttributeCB(d, "visibility", ReceiveWide, &v);
  EXPECT_EQ(v, L"visible");
  EXPECT_EQ(Attr(d, "style"), L"color: red; visibility: visible") << "runtime styles are not attributes";
  EXPECT_EQ(SciterSetStyleAttribute(d, "", L"x"), SCDOM_INVALID_PARAMETER);
}

TEST(SciterDom, StateBitsSetAndClearExactly) {
  EXPECT_EQ(STATE_CHECKED, 0x40);
  EXPECT_EQ(STATE_DISABLED, 0x80);
  EXPECT_EQ(STATE_INCOMPLETE, 0x800);
  auto doc = Load("<body><button #b disabled>b</button><a #l href=x>l</a><input #r readonly></body>");
  HELEMENT b = One(doc, "#b");
  EXPECT_EQ(State(b), static_cast<UINT>(STATE_DISABLED));
  EXPECT_TRUE(State(One(doc, "#l")) & STATE_LINK);
  EXPECT_TRUE(State(One(doc, "#r")) & STATE_READONLY);
  SciterSetElementState(b, STATE_CHECKED | STATE_VISITED | STATE_HOVER, 0, TRUE);
  SciterSetElementState(b, 0, STATE_DISABLED | STATE_HOVER, TRUE);
  EXPECT_EQ(State(b), static_cast<UINT>(STATE_CHECKED | STATE_VISITED));
  SciterSetElementState(b, STATE_INCOMPLETE | STATE_FOCUS, STATE_CHECKED, FALSE);
  EXPECT_EQ(State(b), static_cast<UINT>(STATE_VISITED | STATE_INCOMPLETE | STATE_FOCUS));
  BOOL enabled = FALSE;
  SciterIsElementEnabled(b, &enabled);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(SciterGetElementState(b, nullptr), SCDOM_INVALID_PARAMETER);
}

TEST(SciterDom, InputValues) {
  auto doc = Load(
      "<body><form>"
      "<input #t value=\"hello\"><input #pw type=password value=\"s3cret\"><textarea #ta>line</textarea>"
      "<input #c type=checkbox><input #c2 type=checkbox checked>"
      "<input #r1 type=radio name=g checked><input #r2 type=radio name=g><input #r3 type=radio name=other checked>"
      "<select #sel><option value=a>A</option><option selected>B text</option><option value=c>C</option></select>"
      "<select #first><option value=x>X</option><option value=y>Y</option></select>"
      "<div #div>plain <b>text</b></div>"
      "</form></body>");
  UINT type = 0;
  EXPECT_EQ(ValueText(One(doc, "#t"), &type), L"hello");
  EXPECT_EQ(type, static_cast<UINT>(T_STRING));
  EXPECT_EQ(ValueText(One(doc, "#pw")), L"s3cret");
  EXPECT_EQ(ValueText(One(doc, "#ta")), L"line");
  EXPECT_EQ(ValueText(One(doc, "#div")), L"plain text");

  EXPECT_EQ(SetValueText(One(doc, "#t"), L"typed"), SCDOM_OK);
  EXPECT_EQ(Text(One(doc, "#t")), L"typed") << "an input's text is its value";
  EXPECT_EQ(Attr(One(doc, "#t"), "value"), L"hello") << "the attribute keeps the initial value";
  SetValueText(One(doc, "#div"), L"<new>");
  EXPECT_EQ(Html(One(doc, "#div"), false), "&lt;new&gt;");

  HELEMENT c = One(doc, "#c");
  EXPECT_EQ(ValueText(c, &type), L"false");
  EXPECT_EQ(type, static_cast<UINT>(T_BOOL));
  EXPECT_EQ(ValueText(One(doc, "#c2")), L"true");
  SetValueBool(c, true);
  EXPECT_TRUE(State(c) & STATE_CHECKED);
  SciterSetElementState(c, 0, STATE_CHECKED, TRUE);
  VALUE v;
  ValueInit(&v);
  SciterGetValue(c, &v);
  INT i = -1;
  EXPECT_EQ(ValueIntData(&v, &i), HV_OK);
  EXPECT_EQ(i, 0) << "a check box's value follows its state";
  ValueClear(&v);

  SetValueBool(One(doc, "#r2"), true);
  EXPECT_FALSE(State(One(doc, "#r1")) & STATE_CHECKED) << "one radio of a group";
  EXPECT_TRUE(State(One(doc, "#r2")) & STATE_CHECKED);
  EXPECT_TRUE(State(One(doc, "#r3")) & STATE_CHECKED) << "other groups untouched";
  EXPECT_EQ(SetValueText(One(doc, "#r2"), L"yes"), SCDOM_INVALID_PARAMETER);

  EXPECT_EQ(ValueText(One(doc, "#sel")), L"B text");
  EXPECT_EQ(ValueText(One(doc, "#first")), L"x") << "without a selected option the first is current";
  SetValueText(One(doc, "#sel"), L"c");
  EXPECT_EQ(ValueText(One(doc, "#sel")), L"c");
  auto options = Select(One(doc, "#sel"), "option");
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(State(options[1]) & STATE_CHECKED, 0u);
  EXPECT_TRUE(State(options[2]) & STATE_CHECKED);
  SetValueText(One(doc, "#sel"), L"nothing like it");
  EXPECT_EQ(ValueText(One(doc, "#sel"), &type), L"");
  EXPECT_EQ(type, static_cast<UINT>(T_UNDEFINED));
  EXPECT_EQ(SciterGetValue(One(doc, "#sel"), nullptr), SCDOM_INVALID_PARAMETER);
}

// Visibility is the computed style's (CSS 2.1, 9.2.4 "display: none" leaves the element and its
// descendants without boxes; 11.2 "visibility: hidden" is inherited, and a descendant with
// "visibility: visible" is shown): style sheets count as well as the element's own style, and a
// frame that is not shown hides the page in it.
TEST(SciterDom, VisibilityIsTheComputedStyles) {
  Files f;
  f.files[L"app://base/ui/inner.htm"] = "<html><body><button #inside>Next</button></body></html>";
  auto doc = Load(R"(<html><head><style>.gone { display: none } .ghost { visibility: hidden }
      .back { visibility: visible } .off { visibility: hidden }</style></head><body>
      <p #plain>x</p><p #sheet class=gone>x</p><div class=gone><p #in-gone>x</p></div>
      <div class=ghost><p #in-ghost>x</p><p #back class=back>x</p></div><p #attr hidden>x</p>
      <frame #fr src="inner.htm"></frame></body></html>)",
                  f.Loader());
  auto visible = [&](HELEMENT he) {
    BOOL v = FALSE;
    EXPECT_EQ(SciterIsElementVisible(he, &v), SCDOM_OK);
    return v != FALSE;
  };
  const std::pair<const char*, bool> cases[] = {{"#plain", true},   {"#sheet", false}, {"#in-gone", false},
                                                {"#in-ghost", false}, {"#back", true},  {"#attr", false}};
  for (auto& [css, shown] : cases) EXPECT_EQ(visible(One(doc, css)), shown) << css;
  HELEMENT frame = One(doc, "#fr");
  HELEMENT inside = One(FrameDocument(frame), "#inside");
  EXPECT_TRUE(visible(inside));
  SciterSetAttributeByName(frame, "class", L"off");
  EXPECT_FALSE(visible(inside)) << "a hidden frame hides its page";
  SciterSetAttributeByName(frame, "class", L"gone");
  EXPECT_FALSE(visible(inside));
  SciterSetAttributeByName(frame, "class", nullptr);
  EXPECT_TRUE(visible(inside));
  // A style sheet's rule that a runtime style undoes.
  SciterSetStyleAttribute(One(doc, "#sheet"), "display", L"block");
  EXPECT_TRUE(visible(One(doc, "#sheet")));
}

TEST(SciterDom, MaskedInputAndDigitFilter) {
  auto doc = Load("<body><input #ip type=masked mask=\"###.###.###.###\" placeholder=\"_\">"
                  "<input #port type=text filter=\"0~9\"><input #any></body>");
  HELEMENT ip = One(doc, "#ip");
  auto stripped = [&] {
    std::wstring s = ValueText(ip);
    s.erase(std::remove(s.begin(), s.end(), L' '), s.end());
    return s;
  };
  struct Case {
    const wchar_t* set;
    const wchar_t* shown;
    const wchar_t* noSpaces;
  } cases[] = {
      {L"", L"   .   .   .   ", L"..."},
      {L"010.000.000.001", L"010.000.000.001", L"010.000.000.001"},
      {L"192.168.1.10", L"192.168.1  .10 ", L"192.168.1.10"},
      {L"1a2.3", L"12 .3  .   .   ", L"12.3.."},
      {L"1234567890123456", L"123.456.789.012", L"123.456.789.012"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(SetValueText(ip, c.set), SCDOM_OK);
    EXPECT_EQ(ValueText(ip), c.shown) << winsim::ToUtf8(c.set);
    EXPECT_EQ(stripped(), c.noSpaces) << winsim::ToUtf8(c.set);
  }
  EXPECT_TRUE(winsim::sciter::InputAcceptsChar(ip, L'7'));
  EXPECT_FALSE(winsim::sciter::InputAcceptsChar(ip, L'x'));
  HELEMENT port = One(doc, "#port");
  for (wchar_t ch : std::wstring(L"059")) EXPECT_TRUE(winsim::sciter::InputAcceptsChar(port, ch));
  for (wchar_t ch : std::wstring(L"a -.")) EXPECT_FALSE(winsim::sciter::InputAcceptsChar(port, ch));
  EXPECT_TRUE(winsim::sciter::InputAcceptsChar(One(doc, "#any"), L'x'));
  EXPECT_FALSE(winsim::sciter::InputAcceptsChar(nullptr, L'1'));
}

TEST(SciterDom, TreeNavigationTypeAndUid) {
  auto doc = Load("<body><ul #u>text<li #a>a</li> <li #b>b</li></ul></body>");
  HELEMENT u = One(doc, "#u");
  UINT n = 0, index = 9;
  SciterGetChildrenCount(u, &n);
  EXPECT_EQ(n, 2u) << "text nodes are not children";
  HELEMENT second = nullptr;
  SciterGetNthChild(u, 1, &second);
  EXPECT_EQ(Id(second), "b");
  SciterGetElementIndex(second, &index);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(SciterGetNthChild(u, 2, &second), SCDOM_INVALID_PARAMETER);
  HELEMENT parent = nullptr;
  SciterGetParentElement(Root(doc), &parent);
  EXPECT_EQ(parent, nullptr);

  UINT uid = 0;
  SciterGetElementUID(u, &uid);
  HELEMENT back = nullptr;
  EXPECT_EQ(winsim::sciter::GetElementByUID(doc, uid, &back), SCDOM_OK);
  EXPECT_EQ(back, u);
  auto other = Load("<body></body>");
  EXPECT_EQ(winsim::sciter::GetElementByUID(other, uid, &back), SCDOM_INVALID_PARAMETER);

  HWND w = reinterpret_cast<HWND>(0x1234);
  HELEMENT root = nullptr;
  EXPECT_EQ(SciterGetRootElement(w, &root), SCDOM_INVALID_HWND);
  winsim::sciter::SetDocumentWindow(doc, w);
  EXPECT_EQ(SciterGetRootElement(w, &root), SCDOM_OK);
  EXPECT_EQ(root, Root(doc));
  HWINDOW owner = nullptr;
  SciterGetElementHwnd(u, &owner, TRUE);
  EXPECT_EQ(owner, w);
  EXPECT_EQ(SciterGetElementByUID(w, uid, &back), SCDOM_OK);
  EXPECT_EQ(back, u);
  winsim::sciter::SetDocumentWindow(doc, nullptr);
  EXPECT_EQ(SciterGetRootElement(w, &root), SCDOM_INVALID_HWND);
}

TEST(SciterDom, CombineUrl) {
  using winsim::sciter::CombineUrl;
  struct Case {
    const wchar_t* base;
    const wchar_t* rel;
    const wchar_t* want;
  } cases[] = {
      {L"app://base/ui/page.htm", L"styles/a.css", L"app://base/ui/styles/a.css"},
      {L"app://base/ui/page.htm", L"../img/a.png", L"app://base/img/a.png"},
      {L"app://base/ui/page.htm", L"./x/../y.htm", L"app://base/ui/y.htm"},
      {L"app://base/ui/page.htm", L"/root.css", L"app://base/root.css"},
      {L"app://base/ui/page.htm", L"http://h/x", L"http://h/x"},
      {L"app://base/", L"a.htm?q=1#f", L"app://base/a.htm?q=1#f"},
      {L"app://base/ui/page.htm", L"../../../../x", L"app://base/x"},
  };
  for (auto& c : cases) EXPECT_EQ(CombineUrl(c.base, c.rel), c.want) << winsim::ToUtf8(c.rel);
}

TEST(SciterValue, StringsNumbersMapsAndConversions) {
  VALUE v, k, item, out;
  ValueInit(&v);
  ValueInit(&k);
  ValueInit(&item);
  ValueInit(&out);
  ValueStringDataSet(&k, L"locale", 6, UT_STRING_STRING);
  ValueStringDataSet(&item, L"de", 2, UT_STRING_STRING);
  ASSERT_EQ(ValueSetValueToKey(&v, &k, &item), HV_OK);
  ValueStringDataSet(&item, L"ja", 2, UT_STRING_STRING);
  ValueSetValueToKey(&v, &k, &item);  // same key: replaced
  INT count = 0;
  ValueElementsCount(&v, &count);
  EXPECT_EQ(count, 1);
  ValueGetValueOfKey(&v, &k, &out);
  LPCWSTR chars = nullptr;
  UINT n = 0;
  ASSERT_EQ(ValueStringData(&out, &chars, &n), HV_OK);
  EXPECT_EQ(std::wstring(chars, n), L"ja");
  ValueToString(&v, CVT_JSON_LITERAL);
  ValueStringData(&v, &chars, &n);
  EXPECT_EQ(std::wstring(chars, n), L"{\"locale\":\"ja\"}");

  ValueIntDataSet(&out, 42, T_INT, 0);
  ValueToString(&out, CVT_SIMPLE);
  ValueStringData(&out, &chars, &n);
  EXPECT_EQ(std::wstring(chars, n), L"42");
  ValueFromString(&out, L"17", 2, CVT_SIMPLE);
  INT i = 0;
  EXPECT_EQ(ValueIntData(&out, &i), HV_OK);
  EXPECT_EQ(i, 17);
  EXPECT_EQ(ValueStringData(&out, &chars, &n), HV_INCOMPATIBLE_TYPE);
  EXPECT_EQ(ValueIntData(&item, &i), HV_INCOMPATIBLE_TYPE);
  EXPECT_EQ(ValueIntData(nullptr, &i), HV_BAD_PARAMETER);
  // A string set from its own characters.
  ValueStringData(&item, &chars, &n);
  ValueStringDataSet(&item, chars, n, UT_STRING_STRING);
  ValueStringData(&item, &chars, &n);
  EXPECT_EQ(std::wstring(chars, n), L"ja");
  ValueClear(&v);
  ValueClear(&k);
  ValueClear(&item);
  ValueClear(&out);
  EXPECT_EQ(v.t, static_cast<UINT>(T_UNDEFINED));
}

namespace {

// A page prepared before its window shows it leaves no element behind, and the elements of the
// pages that follow get the handles they would have got without it.
TEST(SciterDom, APreparedPageLeavesNoElementsAndTakesNoHandles) {
  Files f;
  f.files[L"app://base/ui/inner.htm"] = "<body><p>framed</p><include src=\"part.htm\"></body>";
  f.files[L"app://base/ui/part.htm"] = "<div><span>included</span></div>";
  const std::string page = "<body><div #a>a</div><frame src=\"inner.htm\"></body>";
  auto rootOf = [&] { return reinterpret_cast<uintptr_t>(One(Load(page, f.Loader()), "#a")); };
  const size_t live = LiveElementCount();
  const uintptr_t first = rootOf(), second = rootOf();
  winsim::sciter::PrepareDocument(page, L"app://base/ui/page.htm", f.Loader(), 400, 300);
  EXPECT_EQ(LiveElementCount(), live);
  EXPECT_EQ(rootOf() - second, second - first);
}

}  // namespace
