// The kit's own controls as pages use them: check-box buttons, line breaks, progress bars.
#include "sciter_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace sciter_test;
using winsim::sciter::RenderToPixels;

namespace {

constexpr int kW = 400, kH = 200;

// Pixels are stored row by row, kW to a row, so (10, 2) is index 2 * 400 + 10 = 810. At drops the
// top byte, which lets tests compare plain RGB values, but it does no bounds check; coordinates
// must lie within kW by kH.
struct Pixels {
  std::vector<uint32_t> argb;
  uint32_t At(LONG x, LONG y) const { return argb[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] & 0xFFFFFF; }
  int Count(const RECT& r, const std::function<bool(uint32_t)>& is) const {
    int n = 0;
    // The rectangle is cut to the canvas before At is called, so a box that hangs over an edge is
    // counted only where it was rendered. An empty or inverted rectangle gives 0.
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, kH); ++y)
      for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, kW); ++x)
        if (is(At(x, y))) ++n;
    return n;
  }
  // Ink means any colour other than pure white. The count suits glyphs and text on a white page; a
  // coloured background would count as ink too.
  int Inked(const RECT& r) const { return Count(r, [](uint32_t c) { return c != 0xFFFFFF; }); }
  int Colored(const RECT& r, uint32_t rgb) const { return Count(r, [rgb](uint32_t c) { return c == rgb; }); }
};

// A failed render is recorded by EXPECT but does not stop the test, so later pixel checks may fail
// as a consequence.
Pixels Render(const DocumentPtr& doc) {
  Pixels p;
  EXPECT_EQ(RenderToPixels(doc, kW, kH, &p.argb), SCDOM_OK);
  return p;
}

// Root-relative coordinates match the pixels of Render, which lets a box be used directly as a
// counting rectangle. If the lookup fails, the failure is recorded and an empty rectangle at the
// origin comes back.
RECT Box(HELEMENT he) {
  RECT r{};
  EXPECT_EQ(SciterGetElementLocation(he, &r, ROOT_RELATIVE | BORDER_BOX), SCDOM_OK);
  return r;
}

bool BoolValue(HELEMENT he) {
  VALUE v;
  ValueInit(&v);
  EXPECT_EQ(SciterGetValue(he, &v), SCDOM_OK);
  UINT type = 0, units = 0;
  ValueType(&v, &type, &units);
  EXPECT_EQ(type, static_cast<UINT>(T_BOOL));
  // Starting at -1 keeps a read that stores nothing from passing as either 0 or 1; only an exact 1
  // is reported as true.
  INT on = -1;
  ValueIntData(&v, &on);
  ValueClear(&v);
  return on == 1;
}

void SetNumber(HELEMENT he, double d) {
  VALUE v;
  ValueInit(&v);
  ValueFloatDataSet(&v, d, T_FLOAT, 0);
  EXPECT_EQ(SciterSetValue(he, &v), SCDOM_OK);
  ValueClear(&v);
}

}  // namespace

TEST(SciterControls, CheckBoxButtonsCarryStateAndValueAndArePaintedAsCheckBoxes) {
  auto doc = Load(R"(<html><body style="margin:0; font-family: DejaVu Sans">
    <div><button type="checkbox" #desk name="standard" checked>Create a desktop shortcut</button></div>
    <div><button type="checkbox" #quick name="standard">Create a quick launch shortcut</button></div>
    <div><button #plain>Plain</button></div></body></html>)");
  HELEMENT desk = One(doc, "#desk"), quick = One(doc, "#quick");
  UINT state = 0;
  SciterGetElementState(desk, &state);
  EXPECT_TRUE(state & STATE_CHECKED) << "the checked attribute sets the state";
  SciterGetElementState(quick, &state);
  EXPECT_FALSE(state & STATE_CHECKED);
  EXPECT_TRUE(BoolValue(desk));
  EXPECT_FALSE(BoolValue(quick));

  // The glyph sits at the left, the label after it; a tick only in the checked one.
  Pixels p = Render(doc);
  RECT d = Box(desk), q = Box(quick);
  // The first 16 columns hold the glyph and the label is counted from column 19, so neither count
  // picks up the other. Both rectangles are reused after the values change, which relies on the
  // buttons staying where they are.
  RECT deskGlyph{d.left, d.top, d.left + 16, d.bottom}, quickGlyph{q.left, q.top, q.left + 16, q.bottom};
  EXPECT_GT(p.Inked(deskGlyph), p.Inked(quickGlyph) + 8) << "the tick";
  EXPECT_GT(p.Inked(quickGlyph), 30) << "an empty box is still a box";
  EXPECT_GT(p.Inked(RECT{d.left + 19, d.top, d.right, d.bottom}), 100) << "the label";
  EXPECT_EQ(p.Colored(RECT{d.right - 3, d.top, d.right, d.bottom}, 0xEFEFEF), 0) << "no push-button face";

  // Setting the value sets the state, and the picture follows.
  VALUE v;
  ValueInit(&v);
  ValueIntDataSet(&v, 0, T_BOOL, 0);
  EXPECT_EQ(SciterSetValue(desk, &v), SCDOM_OK);
  ValueIntDataSet(&v, 1, T_BOOL, 0);
  EXPECT_EQ(SciterSetValue(quick, &v), SCDOM_OK);
  ValueClear(&v);
  EXPECT_FALSE(BoolValue(desk));
  EXPECT_TRUE(BoolValue(quick));
  Pixels after = Render(doc);
  // The two buttons have swapped states, so their ink counts must swap exactly. This also requires
  // both glyphs to be drawn alike, pixel for pixel, for the same state.
  EXPECT_EQ(after.Inked(deskGlyph), p.Inked(quickGlyph));
  EXPECT_EQ(after.Inked(quickGlyph), p.Inked(deskGlyph));

  // A plain button's value stays its text.
  VALUE t;
  ValueInit(&t);
  SciterGetValue(One(doc, "#plain"), &t);
  UINT type = 0, units = 0;
  ValueType(&t, &type, &units);
  EXPECT_EQ(type, static_cast<UINT>(T_STRING));
  ValueClear(&t);
}

TEST(SciterControls, LineBreaksStartANewLine) {
  auto doc = Load(R"(<html><body style="font-family: DejaVu Sans">
    <p><span #a>First line</span><br><span #b>Second line</span></p>
    <p><span #c>Same</span> <span #d>line</span></p></body></html>)");
  RECT a = Box(One(doc, "#a")), b = Box(One(doc, "#b"));
  // One pixel of overlap is allowed between the two line boxes.
  EXPECT_GE(b.top, a.bottom - 1);
  EXPECT_LE(b.left, a.left + 1) << "the new line starts at the left";
  RECT c = Box(One(doc, "#c")), d = Box(One(doc, "#d"));
  EXPECT_EQ(c.top, d.top);
  EXPECT_GT(d.left, c.right - 1);
}

TEST(SciterControls, ProgressBarsShowTheirValueOfMax) {
  const char* page = R"(<html><body style="margin:0">
    <progress #p style="display:block; width:200px; height:10px; background-color:#0000ff; color:#ff0000" %s>
    </progress></body></html>)";
  // Each case puts attrs into the page's %s and expects a red bar on a 200 pixel track: value /
  // max * 200, so 30 of 100 gives 60.
  struct Case {
    const char* attrs;
    // A value set through the API replaces whatever the attributes gave: 75 with max=100 must give
    // 150 pixels.
    double set;  // < 0: leave the value as the page has it
    int redWidth;
  } cases[] = {
      {"value=30 max=100", -1, 60},
      {"value=0.5", -1, 100},       // max defaults to 1
      {"", -1, 50},                 // no value: indeterminate, a quarter of the track
      {"value=150 max=100", -1, 200},  // clamped
      {"max=100", 75, 150},
      {"value=10 max=0", -1, 0},
  };
  for (const Case& c : cases) {
    char html[512];
    // The page text serves as the format string, so a literal percent sign added to it must be
    // doubled. Output longer than the buffer would be cut off.
    std::snprintf(html, sizeof(html), page, c.attrs);
    auto doc = Load(html);
    HELEMENT p = One(doc, "#p");
    if (c.set >= 0) SetNumber(p, c.set);
    Pixels px = Render(doc);
    RECT box = Box(p);
    // The colour counts below are derived from a 200 pixel track, so a wrong width ends the test
    // here.
    ASSERT_EQ(box.right - box.left, 200) << c.attrs;
    // Widths are multiplied by the 10 pixel height. Red and blue together must make up 200 * 10 =
    // 2000 pixels, which leaves no room for a border or blended edge.
    EXPECT_EQ(px.Colored(box, 0xFF0000), c.redWidth * 10) << c.attrs;
    EXPECT_EQ(px.Colored(box, 0x0000FF), (200 - c.redWidth) * 10) << c.attrs;
  }

  auto doc = Load("<html><body><progress #p value=3 max=10></progress></body></html>");
  VALUE v;
  ValueInit(&v);
  SciterGetValue(One(doc, "#p"), &v);
  double d = 0;
  EXPECT_EQ(ValueFloatData(&v, &d), static_cast<UINT>(HV_OK));
  // The value reads back in the page's own units, 3, and not as the fraction 0.3.
  EXPECT_EQ(d, 3);
  ValueStringDataSet(&v, L"lots", 4, UT_STRING_STRING);
  EXPECT_EQ(SciterSetValue(One(doc, "#p"), &v), SCDOM_INVALID_PARAMETER) << "not a number";
  ValueClear(&v);
}

TEST(SciterControls, OverflowClipsAndScrollsTheBoxContent) {
  auto doc = Load(R"(<html><body style="margin:0">
    <div #list style="overflow:auto; width:100px; height:50px">
      <div #a style="height:40px; background-color:#ff0000"></div>
      <div #b style="height:40px; background-color:#00ff00"></div>
      <div #c style="height:40px; background-color:#0000ff"></div>
    </div>
    <div #hid style="overflow:hidden; width:100px; height:20px; margin-top:10px">
      <div style="height:60px; background-color:#ffff00"></div>
    </div>
    <div #vis style="width:100px; height:20px; margin-top:50px">
      <div style="height:30px; background-color:#00ffff"></div>
    </div>
  </body></html>)");
  HELEMENT list = One(doc, "#list");
  Pixels p = Render(doc);
  RECT l = Box(list);
  // This runs the full canvas height, so content spilling below the list would be counted as well.
  // With 50 rows visible, red fills 40 and green the remaining 10.
  RECT inside{0, 0, 90, 200};  // left of the scroll thumb
  EXPECT_EQ(p.Colored(inside, 0xFF0000), 90 * 40);
  EXPECT_EQ(p.Colored(inside, 0x00FF00), 90 * 10) << "cut at the box";
  EXPECT_EQ(p.Colored(inside, 0x0000FF), 0);
  // The strip at the right edge also shows the red and green rows behind it; subtracting those
  // leaves the pixels of the thumb.
  EXPECT_GT(p.Inked(RECT{94, 0, 100, 50}) - p.Colored(RECT{94, 0, 100, 50}, 0xFF0000) -
                p.Colored(RECT{94, 0, 100, 50}, 0x00FF00),
            40)
      << "a thumb shows there is more";
  EXPECT_EQ(p.Colored(RECT{0, 0, 400, 200}, 0xFFFF00), 100 * 20) << "overflow hidden clips too";
  EXPECT_EQ(p.Colored(RECT{0, 0, 400, 200}, 0x00FFFF), 100 * 30) << "visible overflow is painted";

  POINT pos{};
  RECT view{};
  SIZE content{};
  ASSERT_EQ(SciterGetScrollInfo(list, &pos, &view, &content), SCDOM_OK);
  EXPECT_EQ(pos.y, 0);
  // Three children of 40 pixels each make 120, while the view stays at the box height of 50.
  EXPECT_EQ(content.cy, 120);
  EXPECT_EQ(view.bottom - view.top, 50);
  EXPECT_EQ(SciterGetScrollInfo(One(doc, "#a"), &pos, &view, &content), SCDOM_OPERATION_FAILED);

  // Scrolled by 45: #a is out of view, #b shows its last 35 rows, #c its first 15.
  ASSERT_EQ(SciterSetScrollPos(list, POINT{0, 45}, FALSE), SCDOM_OK);
  p = Render(doc);
  // Narrowing to 90 columns keeps the thumb out of the exact counts.
  l.right -= 10;
  EXPECT_EQ(p.Colored(l, 0xFF0000), 0);
  EXPECT_EQ(p.Colored(l, 0x00FF00), 90 * 35);
  EXPECT_EQ(p.Colored(l, 0x0000FF), 90 * 15);
  EXPECT_EQ(Box(One(doc, "#c")).top, l.top + 80 - 45) << "boxes follow the scroll";
  HELEMENT at = nullptr;
  // After the scroll #c starts at 80 - 45 = 35, so y = 40 lands in it; unscrolled, that point
  // belongs to #b.
  ASSERT_EQ(winsim::sciter::ElementAtPoint(doc, POINT{50, 40}, &at), SCDOM_OK);
  EXPECT_EQ(at, One(doc, "#c")) << "hit testing follows the scroll";

  // The furthest scroll is content minus view, 120 - 50 = 70, so a request for 500 ends there.
  ASSERT_EQ(SciterSetScrollPos(list, POINT{0, 500}, FALSE), SCDOM_OK);
  SciterGetScrollInfo(list, &pos, &view, &content);
  EXPECT_EQ(pos.y, 70) << "kept within the content";
  ASSERT_EQ(winsim::sciter::ElementAtPoint(doc, POINT{50, 65}, &at), SCDOM_OK);
  EXPECT_NE(at, One(doc, "#c")) << "content scrolled out of the box is not hit below it";
}

namespace {
const char kTree[] = R"(<html><body style="margin:0; font-family: DejaVu Sans">
  <select #dd type="tree" size="16" multiple="checkbox" style="width:300px">
    <option #main module="main"><caption>Main Application</caption>
      <option #core feature="core" checked disabled>Core</option>
      <option #explorer><caption>Windows Explorer</caption>
        <option #preview feature="win-explorer-preview">Preview</option>
        <option #thumb feature="win-explorer-thumbnail" checked>Thumbnail</option>
      </option>
      <option #gone>Hidden option</option>
    </option>
    <option #edit module="edit">Edit</option>
  </select></body></html>)";
}  // namespace

TEST(SciterControls, ATreeSelectShowsItsNestedOptionsWithTheirCheckBoxes) {
  auto doc = Load(kTree);
  // Collapsing removes the option's box altogether, which is why asking for its location fails
  // below and why it is left out of the rows list.
  SciterSetStyleAttribute(One(doc, "#gone"), "visibility", L"collapse");
  // The mixed state is set by hand here, and before Render, so that the picture includes it.
  SciterSetElementState(One(doc, "#explorer"), STATE_INCOMPLETE, 0, TRUE);
  UINT state = 0;
  SciterGetElementState(One(doc, "#thumb"), &state);
  EXPECT_TRUE(state & STATE_CHECKED) << "checked in the page";

  // Rows one below the other, each level indented.
  const char* rows[] = {"#main", "#core", "#explorer", "#preview", "#thumb", "#edit"};
  LONG lastTop = -1;
  for (const char* id : rows) {
    RECT r = Box(One(doc, id));
    EXPECT_GT(r.top, lastTop) << id;
    EXPECT_GT(r.bottom - r.top, 10) << id;
    lastTop = r.top;
  }
  // Left edges follow the nesting depth: #core lies one level in, #preview two, and #edit is back
  // at the level of #main.
  EXPECT_GT(Box(One(doc, "#core")).left, Box(One(doc, "#main")).left);
  EXPECT_GT(Box(One(doc, "#preview")).left, Box(One(doc, "#core")).left);
  EXPECT_EQ(Box(One(doc, "#edit")).left, Box(One(doc, "#main")).left);
  RECT gone{};
  EXPECT_EQ(SciterGetElementLocation(One(doc, "#gone"), &gone, ROOT_RELATIVE | BORDER_BOX), SCDOM_OPERATION_FAILED);

  // The check box of each row: ticked, mixed, empty.
  Pixels p = Render(doc);
  auto glyph = [&](const char* id) {
    RECT r = Box(One(doc, id));
    // A fixed 18 pixel square near the row's left edge is sampled whatever the height of the
    // option's box, so the counts of different rows can be compared.
    return p.Inked(RECT{r.left + 2, r.top, r.left + 18, r.top + 18});
  };
  int ticked = glyph("#thumb"), mixed = glyph("#explorer"), empty = glyph("#preview");
  EXPECT_GT(empty, 30) << "a box";
  EXPECT_GT(ticked, empty + 8);
  EXPECT_GT(mixed, empty + 8);
  EXPECT_GT(p.Inked(RECT{Box(One(doc, "#edit")).left + 21, Box(One(doc, "#edit")).top, 300, Box(One(doc, "#edit")).bottom}),
            30)
      << "the label after the box";
}

TEST(SciterControls, ADropDownSelectShowsItsChoiceAndOpensItsListOverThePage) {
  auto doc = Load(R"(<html><body style="margin:0; font-family: DejaVu Sans">
    <select #lang style="width:150px"><option value=0>English</option><option value=2 selected>Deutsch</option>
    <option value=7>Japanese</option></select><p #below style="height:100px; background-color:#00ff00"></p>
    </body></html>)");
  HELEMENT lang = One(doc, "#lang");
  RECT box = Box(lang);
  Pixels closed = Render(doc);
  EXPECT_GT(closed.Inked(box), 50) << "the face with the chosen option";
  // This area just below the closed select holds only green paragraph or white page, so any third
  // colour appearing there later comes from the opened list.
  RECT under{box.left, box.bottom + 2, box.right, box.bottom + 60};
  EXPECT_EQ(closed.Count(under, [](uint32_t c) { return c != 0x00FF00 && c != 0xFFFFFF; }), 0);

  // Setting this state is what opens the list; the test makes no separate call to show it.
  SciterSetElementState(lang, STATE_OWNS_POPUP, 0, TRUE);
  Pixels open = Render(doc);
  // The threshold equals 20 full rows of 150 pixels, 3000 in total.
  EXPECT_GT(open.Colored(under, 0xFFFFFF), 150 * 20) << "the list covers the page below";
  EXPECT_GT(open.Count(under, [](uint32_t c) { return c != 0x00FF00 && c != 0xFFFFFF; }), 100) << "its options";
  HELEMENT at = nullptr;
  // The point lies just under the face, over the page content, so the open list has to win the
  // hit. The first row is English although Deutsch is selected, so the list starts at its first
  // option and not at the chosen one.
  ASSERT_EQ(winsim::sciter::ElementAtPoint(doc, POINT{box.left + 10, box.bottom + 5}, &at), SCDOM_OK);
  EXPECT_EQ(winsim::ToUtf8(Text(at)), "English") << "its first row is the first option";
}
