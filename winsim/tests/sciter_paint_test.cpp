// Layout and painting of the HTML kit: pixels where the layout puts text, images from the loader,
// state bits and runtime styles seen by the style sheet, frames painted in place.
#include "sciter_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

using namespace sciter_test;
using winsim::sciter::RenderToPixels;

namespace {

// The view size Render paints at. Pixels takes kW as the length of a row, so a picture made at
// another size must not be read through it.
constexpr int kW = 400, kH = 300;

// A picture in rows from the top, kW pixels each: with kW at 400, the pixel at x 10, y 4 is
// element 4 * 400 + 10 = 1610.
struct Pixels {
  std::vector<uint32_t> argb;
  // Coordinates are not checked here. A negative one would become a huge index through the cast,
  // so callers keep to the picture, as the loops below do by clipping first.
  uint32_t At(LONG x, LONG y) const { return argb[static_cast<size_t>(y) * kW + static_cast<size_t>(x)]; }
  // Pixels in the rectangle that are not white.
  int Inked(const RECT& r) const {
    // The loops clip the rectangle to the picture, so a box that hangs over the edge counts just
    // its visible part and an empty one counts zero. Alpha is masked off before the comparison.
    int n = 0;
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, kH); ++y)
      for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, kW); ++x)
        if ((At(x, y) & 0xFFFFFF) != 0xFFFFFF) ++n;
    return n;
  }
  // Counts exact matches. A blended edge pixel does not count, which is why a result equal to the
  // box's area proves a solid fill with no gap, and also that the whole box lies inside the
  // picture.
  int Colored(const RECT& r, uint32_t rgb) const {
    int n = 0;
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, kH); ++y)
      for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, kW); ++x)
        if ((At(x, y) & 0xFFFFFF) == rgb) ++n;
    return n;
  }
};

// A failed paint is recorded but does not stop the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value.
Pixels Render(const DocumentPtr& doc) {
  Pixels p;
  EXPECT_EQ(RenderToPixels(doc, kW, kH, &p.argb), SCDOM_OK);
  return p;
}

// Unless told otherwise this gives the border box in the page's coordinates, which are the ones
// Pixels is read with. The rectangle starts zeroed, so the area is zero if the call fails without
// writing it.
RECT Box(HELEMENT he, UINT areas = ROOT_RELATIVE | BORDER_BOX) {
  RECT r{};
  EXPECT_EQ(SciterGetElementLocation(he, &r, areas), SCDOM_OK);
  return r;
}

// Right and bottom are exclusive, as in the counting loops of Pixels, so this is the number of
// pixels those loops visit for a box inside the picture.
int Area(const RECT& r) { return (r.right - r.left) * (r.bottom - r.top); }

// A name with # or . inside a tag is the kit's short form for an id or a class. The tests lean on
// these details: #opt starts ticked, #box has a fixed size and no colour until it is :checked, and
// the panel's border and padding have known widths.
const char kForm[] = R"(<html><head><style>
body { font-family: DejaVu Sans; }
#box { width: 60px; height: 20px; }
#box:checked { background-color: #00ff00; }
.panel { padding: 4px; border: 2px solid #336699; }
</style></head><body>
<h1 #title>Setup</h1>
<div .panel #panel><p #text>Install the product now.</p>
<input #opt type=checkbox checked> <span>Desktop shortcut</span><br>
<input #name value="Jane"> <select><option>English</option></select>
<button #next>Next</button></div>
<div #box></div>
</body></html>)";

}  // namespace

TEST(SciterPaint, TextIsDrawnWhereTheLayoutPutsIt) {
  auto doc = Load(kForm);
  Pixels p = Render(doc);
  RECT title = Box(One(doc, "#title"));
  // The limits for text are loose lower bounds, since exact glyph sizes depend on the font and its
  // rasteriser.
  EXPECT_GT(title.right - title.left, 50);
  EXPECT_GT(title.bottom - title.top, 20);
  EXPECT_GT(p.Inked(title), 50) << "heading text is painted";
  RECT text = Box(One(doc, "#text"));
  // Being greater than bottom - 1 means at or below the heading's bottom edge, as that edge is
  // exclusive. Two boxes that touch therefore pass.
  EXPECT_GT(text.top, title.bottom - 1) << "paragraph below the heading";
  EXPECT_GT(p.Inked(text), 50);
  EXPECT_EQ(p.Inked(RECT{kW - 20, kH - 20, kW, kH}), 0) << "empty corner stays white";
  // The panel's border is its colour.
  RECT panel = Box(One(doc, "#panel"));
  // The leftmost column at half height lies inside the 2 pixel border and well away from the
  // corners, so the colour there is the border's own.
  EXPECT_EQ(p.At(panel.left, (panel.top + panel.bottom) / 2) & 0xFFFFFF, 0x336699u);
  RECT content = Box(One(doc, "#panel"), ROOT_RELATIVE | CONTENT_BOX);
  EXPECT_EQ(content.left - panel.left, 6) << "border 2 + padding 4";
  HELEMENT hit = nullptr;
  RECT next = Box(One(doc, "#next"));
  // Ties the hit test to the layout: the centre of the box reported for the button has to lead
  // back to the same element handle.
  winsim::sciter::ElementAtPoint(doc, POINT{(next.left + next.right) / 2, (next.top + next.bottom) / 2}, &hit);
  EXPECT_EQ(hit, One(doc, "#next"));
  // Measured against itself an element's border box starts at the origin, wherever the page puts
  // the element.
  RECT self = Box(One(doc, "#panel"), SELF_RELATIVE | BORDER_BOX);
  EXPECT_EQ(self.left, 0);
  EXPECT_EQ(self.top, 0);
}

TEST(SciterPaint, ControlsStatesAndRuntimeStylesReachThePicture) {
  auto doc = Load(kForm);
  // This picture has to be taken before any state changes, as the counts further down compare
  // against it.
  Pixels before = Render(doc);
  RECT opt = Box(One(doc, "#opt"));
  RECT name = Box(One(doc, "#name"));
  EXPECT_GT(before.Inked(name), 40) << "text box frame and its value";
  int checkedInk = before.Inked(opt);

  // The third argument names the bits to set and the fourth the bits to clear, so this call
  // unticks the box and the one for #box below sets the same bit.
  SciterSetElementState(One(doc, "#opt"), 0, STATE_CHECKED, TRUE);
  RECT box = Box(One(doc, "#box"));
  // The size comes from the style sheet: 60 * 20 = 1200 pixels, all of which must turn green
  // further down.
  EXPECT_EQ(Area(box), 60 * 20);
  SciterSetElementState(One(doc, "#box"), STATE_CHECKED, 0, TRUE);
  Pixels after = Render(doc);
  EXPECT_LT(after.Inked(opt), checkedInk) << "unchecking removes the tick";
  EXPECT_EQ(before.Colored(box, 0x00FF00), 0);
  EXPECT_EQ(after.Colored(box, 0x00FF00), Area(box)) << ":checked in the page's style follows the state bit";

  // Collapsing takes the heading out of the layout altogether. Asking for its location then fails
  // instead of giving an empty rectangle, and the paragraph below moves up into its room.
  SciterSetStyleAttribute(One(doc, "#title"), "visibility", L"collapse");
  RECT r{};
  EXPECT_EQ(SciterGetElementLocation(One(doc, "#title"), &r, ROOT_RELATIVE | BORDER_BOX), SCDOM_OPERATION_FAILED);
  RECT text = Box(One(doc, "#text"));
  EXPECT_LT(text.top, 40) << "a collapsed element leaves the layout";
}

TEST(SciterPaint, ImagesAndFramesLoadThroughTheLoader) {
  Files f;
  // An image made by the kit itself: a red 16 x 16 page rendered to PNG.
  auto red = Load("<body style=\"margin:0;background-color:#ff0000\"></body>");
  std::string png;
  // The bytes come from the kit's own encoder, so the test needs no picture file on disk. If this
  // fails there is nothing to serve, hence the fatal check.
  ASSERT_EQ(winsim::sciter::RenderToPngBytes(red, 16, 16, &png), SCDOM_OK);
  // Bytes 1 to 3 of the PNG signature are the letters; byte 0 is not printable.
  ASSERT_EQ(png.substr(1, 3), "PNG");
  f.files[L"app://base/ui/img/red.png"] = png;
  f.files[L"app://base/ui/inner.htm"] = "<body style=\"margin:0\"><div #fill style=\"height:40px;background-color:#0000ff\">"
                                        "</div></body>";
  // The margin of 100 and width of 200 have no other source in the page, so finding them in the
  // layout shows that the sheet was loaded and applied.
  f.files[L"app://base/ui/style.css"] = "#holder { margin-left: 100px; width: 200px; height: 50px; }";
  auto doc = Load("<html><head><link rel=stylesheet href=\"style.css\"></head><body style=\"margin:0\">"
                  "<img #img src=\"img/red.png\"><div #holder><frame #fr src=\"inner.htm\"></div></body></html>",
                  f.Loader());
  Pixels p = Render(doc);
  RECT img = Box(One(doc, "#img"));
  EXPECT_EQ(Area(img), 16 * 16);
  // Each of the 16 * 16 = 256 pixels has the exact colour, so the image is drawn at its own size
  // without scaling or blended edges.
  EXPECT_EQ(p.Colored(img, 0xFF0000), 16 * 16);

  RECT holder = Box(One(doc, "#holder"));
  EXPECT_EQ(holder.left, 100) << "style sheet came through the loader";
  HELEMENT frameRoot = nullptr;
  // The root of the framed document is child 0 of the frame element. The search for #fill starts
  // there because it belongs to that document.
  SciterGetNthChild(One(doc, "#fr"), 0, &frameRoot);
  auto inner = Select(frameRoot, "#fill");
  ASSERT_EQ(inner.size(), 1u);
  // Although #fill belongs to another document, its root-relative box is expressed in the outer
  // page's coordinates, so the same rectangle serves to read the outer picture.
  RECT fill = Box(inner[0]);
  EXPECT_EQ(fill.left, 100) << "frame content located in the holder's coordinates";
  EXPECT_EQ(fill.right - fill.left, 200);
  EXPECT_EQ(p.Colored(fill, 0x0000FF), Area(fill)) << "the frame's document is painted in place";

  // Hit testing enters the frame.
  HELEMENT hit = nullptr;
  // The holder spans x 100 to 300 and the fill is 40 high, so x 150 and 10 rows below the fill's
  // top is a point well inside it.
  ASSERT_EQ(winsim::sciter::ElementAtPoint(doc, POINT{150, fill.top + 10}, &hit), SCDOM_OK);
  EXPECT_EQ(hit, inner[0]);
  ASSERT_EQ(winsim::sciter::ElementAtPoint(doc, POINT{img.left + 4, img.top + 4}, &hit), SCDOM_OK);
  EXPECT_EQ(hit, One(doc, "#img"));
  // The variable still holds #img from the check before, so a miss has to overwrite it with null
  // and not just leave it alone.
  winsim::sciter::ElementAtPoint(doc, POINT{-1, 5}, &hit);
  EXPECT_EQ(hit, nullptr);

  // A change inside the frame repaints the holder.
  SciterSetStyleAttribute(inner[0], "background-color", L"#00ff00");
  EXPECT_EQ(Render(doc).Colored(fill, 0x00FF00), Area(fill));
}

TEST(SciterPaint, SvgImagesArePaintedAsImagesAndBackgrounds) {
  Files f;
  // Green square with a blue bar across its lower half, at its own size.
  const std::string kSquare =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
      "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/><rect y=\"10\" width=\"20\" height=\"10\" fill=\"#0000ff\"/></svg>";
  f.files[L"app://base/ui/img/square.svg"] = kSquare;
  // No width or height: sized by its viewBox; recognised by its content under a name that says nothing.
  f.files[L"app://base/ui/img/box"] =
      "\n  <svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 30 10\">"
      "<rect width=\"30\" height=\"10\" fill=\"#ff0000\"/></svg>";
  // The same drawing behind an XML declaration, so the data does not start with the svg tag.
  f.files[L"app://base/ui/img/bg.svg"] = "<?xml version=\"1.0\"?>" + kSquare;
  // #c shows the 20 pixel square at 40 by 40, which moves its colour boundary from row 10 to row
  // 20.
  auto doc = Load("<body style=\"margin:0\"><img #a src=\"img/square.svg\"><img #b src=\"img/box\">"
                  "<img #c src=\"img/square.svg\" style=\"width:40px;height:40px\">"
                  "<div #bg style=\"width:20px;height:20px;background-image:url(img/bg.svg);"
                  "background-repeat:no-repeat\"></div></body>",
                  f.Loader());
  Pixels p = Render(doc);
  RECT a = Box(One(doc, "#a")), b = Box(One(doc, "#b")), c = Box(One(doc, "#c")), bg = Box(One(doc, "#bg"));
  EXPECT_EQ(Area(a), 20 * 20);
  EXPECT_EQ(Area(b), 30 * 10);
  EXPECT_EQ(Area(c), 40 * 40);
  // One probe: an offset from the box's corner and the colour expected there. The offsets stay
  // clear of edges and colour boundaries, where scaling may blend: for #c they are rows 8 and 32
  // around the boundary at 20.
  struct Spot {
    const char* what;
    RECT box;
    int dx, dy;
    uint32_t rgb;
  } spots[] = {
      {"img top half", a, 10, 4, 0x00FF00},     {"img bottom half", a, 10, 15, 0x0000FF},
      {"viewBox image", b, 15, 5, 0xFF0000},    {"scaled image top", c, 20, 8, 0x00FF00},
      {"scaled image bottom", c, 20, 32, 0x0000FF}, {"background top", bg, 10, 4, 0x00FF00},
      {"background bottom", bg, 10, 15, 0x0000FF},
  };
  for (const auto& s : spots)
    EXPECT_EQ(p.At(s.box.left + s.dx, s.box.top + s.dy) & 0xFFFFFF, s.rgb) << s.what;
}

// A page's pictures are decoded beside its layout, a few at a time: each still gets its own size
// and colours, a damaged one among them none, and one shown twice the same.
TEST(SciterPaint, EveryPictureOfAPageWithManyIsMeasuredAndPainted) {
  Files f;
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x800000, 0x008000, 0x000080, 0x808000};
  // Without margins and line height the pictures stack tightly. Their heights add up to 95, and 8
  // more for the repeated one, so they fit in the 300 rows and Colored clips none of them.
  std::string body = "<body style=\"margin:0;line-height:0\">";
  for (int i = 0; i < 10; ++i) {
    // Room for the # sign, six digits and the terminating zero.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", static_cast<unsigned>(colours[i]));
    // A different size for each picture, so a mix-up between them shows in the measurements:
    // number 3 is 13 by 8, number 4 is 14 by 9.
    const int w = 10 + i, h = 5 + i;
    // Odd numbers get the .svg ending and even ones no ending at all, so both kinds of name are
    // mixed in one page.
    const std::string name = "img/" + std::to_string(i) + (i % 2 ? ".svg" : "");
    // Widening byte by byte is enough here because the names are plain ASCII.
    f.files[L"app://base/ui/" + std::wstring(name.begin(), name.end())] =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
        "\"><rect width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"" + colour + "\"/></svg>";
    body += "<div><img #p" + std::to_string(i) + " src=\"" + name + "\"></div>";
  }
  // The data breaks off inside a tag, so the file promises a size of 20 by 20 but is not a
  // complete document.
  f.files[L"app://base/ui/img/cut.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><rect";
  body += "<div><img #cut src=\"img/cut.svg\"></div><div><img #again src=\"img/3.svg\"></div></body>";
  auto doc = Load(body, f.Loader());
  Pixels p = Render(doc);
  for (int i = 0; i < 10; ++i) {
    RECT r = Box(One(doc, ("#p" + std::to_string(i)).c_str()));
    EXPECT_EQ(r.right - r.left, 10 + i) << i;
    EXPECT_EQ(r.bottom - r.top, 5 + i) << i;
    EXPECT_EQ(p.Colored(r, colours[i]), (10 + i) * (5 + i)) << i;
  }
  // The damaged image has no size of its own in the markup, so its box collapses to nothing
  // despite the width and height in its data.
  EXPECT_EQ(Area(Box(One(doc, "#cut"))), 0);
  // The same address as picture number 3: 13 * 8 = 104 pixels in its colour, at a second place in
  // the page.
  RECT again = Box(One(doc, "#again"));
  EXPECT_EQ(Area(again), 13 * 8);
  EXPECT_EQ(p.Colored(again, colours[3]), 13 * 8);
}

TEST(SciterPaint, DamagedImagesPaintNothingAndTheRestOfThePageDoes) {
  Files f;
  f.files[L"app://base/ui/cut.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><rect";
  // No width, height or viewBox. A shape without a fill is black in SVG, so drawing this one would
  // show up as ink.
  f.files[L"app://base/ui/tag.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\" height=\"5\"/></svg>";
  f.files[L"app://base/ui/huge.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"10\"/>";
  // The length is given because the data contains zero bytes, at which the constructor would
  // otherwise stop. The 16 bytes are the signature, a chunk length of 13 and the chunk's name,
  // with the chunk's data absent.
  f.files[L"app://base/ui/cut.png"] = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  f.files[L"app://base/ui/text.png"] = "not an image";
  // The last name has no entry in the files, so the loader has nothing to give for it.
  for (const char* src : {"cut.svg", "tag.svg", "huge.svg", "cut.png", "text.png", "missing.svg"}) {
    // Both boxes get a fixed 30 by 30 size. Otherwise a failed image could have an empty box, and
    // a count of zero would say nothing about the painting.
    auto doc = Load(std::string("<body style=\"margin:0\"><div #bg style=\"width:30px;height:30px;background-image:url(") +
                        src + ")\"></div><img #img src=\"" + src +
                        "\" style=\"width:30px;height:30px\"><p #after style=\"color:#000\">After the image</p></body>",
                    f.Loader());
    Pixels p = Render(doc);
    EXPECT_EQ(p.Inked(Box(One(doc, "#bg"))), 0) << src;
    EXPECT_EQ(p.Inked(Box(One(doc, "#img"))), 0) << src;
    EXPECT_GT(p.Inked(Box(One(doc, "#after"))), 50) << src << ": the page around it is painted";
  }
}

TEST(SciterPaint, ButtonLabelsAreCentredVertically) {
  // Different ways for a button to get its height. The label has to end up in the middle in each
  // of them, including the one where the height follows from the label itself.
  struct Case {
    const char* what;
    const char* style;
    const char* label;
  } cases[] = {
      {"given height", "height:40px", "Next"},
      {"label in a span", "height:40px", "<span>Next</span>"},
      {"min-height", "min-height:50px", "Next"},
      {"padding and border", "height:36px;padding:4px 14px;border:3px solid #808080", "Next"},
      {"own height", "", "Next"},
  };
  for (const auto& c : cases) {
    auto doc = Load(std::string("<body style=\"margin:0;font-size:14px\"><p>Above</p><button #b style=\"color:#000;") + c.style +
                    "\">" + c.label + "</button></body>");
    Pixels p = Render(doc);
    // The padding box leaves out the border, so the scan below does not read the border's pixels.
    RECT inner = Box(One(doc, "#b"), ROOT_RELATIVE | PADDING_BOX);
    // The first and last rows that hold dark pixels; -1 means none has been found yet.
    LONG first = -1, last = -1;
    for (LONG y = inner.top; y < inner.bottom; ++y)
      for (LONG x = inner.left; x < inner.right; ++x)
        if ((p.At(x, y) & 0xFF) < 0x80) {  // dark: the label, not the grey face
          if (first < 0) first = y;
          last = y;
        }
    ASSERT_GE(first, 0) << c.what << ": the label is painted";
    // Dividing by 2.0 keeps half rows. Ink in rows 23 to 34 has its middle at 28.5, and a padding
    // box from 10 to 50 at 30, which is within the 3 pixels allowed. Letter shapes are rarely
    // symmetric, so an exact match is not required.
    double ink = (first + last) / 2.0, middle = (inner.top + inner.bottom) / 2.0;
    EXPECT_NEAR(ink, middle, 3.0) << c.what << ": label rows " << first << "-" << last << " in " << inner.top << "-"
                                  << inner.bottom;
  }
}

// A top margin passes through every parent without top padding or border, as in the sample form:
// the card is painted that far down, the page's background above it.
TEST(SciterPaint, TopMarginsCollapseThroughTheirParents) {
  // Margins that touch collapse to the largest, they do not add up: 5 and 20 give 20. One pixel of
  // padding on the body separates them, giving 1 + 20 = 21. After a 10 high sibling with margin
  // 10, a margin of 30 gives 10 + 30 = 40.
  struct Case {
    const char* what;
    const char* body;
    LONG top;  // of the card's border box
  } cases[] = {
      {"card with padding", "<body style=\"margin:0\">\n<div #c style=\"margin:20px auto;padding:16px\">x</div>", 20},
      {"card with a border, larger than the body's", "<body>\n<div #c style=\"margin-top:20px;border:1px solid #fff\">x</div>", 20},
      {"through two parents", "<body style=\"margin:0\"><div><div #c style=\"margin-top:20px\">x</div></div>", 20},
      {"through two parents, card with padding",
       "<body style=\"margin:0\"><div style=\"margin-top:5px\"><div #c style=\"margin-top:20px;padding:4px\">x</div></div>", 20},
      {"stopped by the body's padding",
       "<body style=\"margin:0;padding-top:1px\"><div><div #c style=\"margin-top:20px;padding:4px\">x</div></div>", 21},
      {"with the sibling's margin above",
       "<body style=\"margin:0\"><div style=\"height:10px;margin-bottom:10px;background-color:#fff\"></div>"
       "<div><div #c style=\"margin-top:30px;padding:4px\">x</div></div>",
       40},
  };
  for (const auto& c : cases) {
    auto doc = Load(std::string("<html><head><style>body { background-color: #e8ecf0; } #c { background-color: #fff; }"
                                "</style></head>") +
                    c.body + "</body></html>");
    Pixels p = Render(doc);
    RECT card = Box(One(doc, "#c"));
    EXPECT_EQ(card.top, c.top) << c.what;
    // Two pixels in from the right edge is inside the card and far from the letter at its left.
    LONG x = card.right - 2;
    // Reading one row above and one row inside the card pins the painted edge to the row that the
    // layout reports.
    EXPECT_EQ(p.At(x, c.top - 1) & 0xFFFFFF, 0xE8ECF0u) << c.what << ": the background above the card";
    EXPECT_EQ(p.At(x, c.top + 1) & 0xFFFFFF, 0xFFFFFFu) << c.what << ": the card";
  }
}

TEST(SciterPaint, PngFileAndRefusedSizes) {
  auto doc = Load(kForm);
  std::string path = ::testing::TempDir() + "sciter_form.png";
  ASSERT_EQ(winsim::sciter::RenderToPng(doc, 480, 320, path), SCDOM_OK);
  std::ifstream in(path, std::ios::binary);
  // Starts as eight zero bytes, so a missing or short file leaves zeros and the comparison with
  // the signature fails.
  std::string head(8, '\0');
  in.read(&head[0], 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::vector<uint32_t> px;
  // Zero and negative sizes and a missing document are refused as bad parameters, whereas a file
  // that cannot be written is a failed operation on valid ones.
  EXPECT_EQ(RenderToPixels(doc, 0, 10, &px), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(RenderToPixels(doc, 10, -1, &px), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(RenderToPixels(nullptr, 10, 10, &px), SCDOM_INVALID_PARAMETER);
  EXPECT_EQ(winsim::sciter::RenderToPng(doc, 10, 10, "/nonexistent-dir/x.png"), SCDOM_OPERATION_FAILED);
  EXPECT_GT(winsim::sciter::ContentHeight(doc, 400), 100);
}

namespace {

// A page that is first laid out at other sizes (as a window is sized to its content) paints as
// one laid out only at the size it is shown at.
TEST(SciterPaint, APageSizedFirstPaintsAsAFreshOne) {
  // The 7 characters of the closing body tag are replaced, so the new text ends with that tag
  // again. The added float and half-height block use percentages, which makes their layout depend
  // on the view.
  const std::string page = std::string(kForm).replace(std::string(kForm).find("</body>"), 7,
      R"(<div style="float:right;width:30%">floated</div><table><tr><td>a</td><td>b</td></tr></table>
         <div style="height:50%;background:#336699">half</div></body>)");
  auto sized = Load(page);
  // These two calls lay the page out at sizes other than the one painted later, so leftovers of
  // those layouts would show in the comparison with a fresh page.
  EXPECT_GT(winsim::sciter::MinContentWidth(sized), 0);
  EXPECT_GT(winsim::sciter::ContentHeight(sized, 250), 0);
  auto fresh = Load(page);
  // Compared inside EXPECT_TRUE, so a failure reports a plain false and does not print 120000
  // pixel values for each side.
  EXPECT_TRUE(Render(sized).argb == Render(fresh).argb);
}

}  // namespace

namespace {

// The border box width, which for the inline-block span below is the width of its text.
int Width(const DocumentPtr& doc, const char* css) {
  RECT r = Box(One(doc, css));
  return r.right - r.left;
}

// Every document shares the widths of the texts it measures: a change of what a width depends on
// (the text, its font's size, weight or family) finds the width of what the span now
// holds, as a document that held it from the start measures it.
TEST(SciterPaint, KeptTextWidthsFollowTheTextAndItsFont) {
  // An inline-block without padding shrinks to its text, so the box gives the text width directly.
  const std::string base = "<body style=\"margin:0\"><span #s style=\"display:inline-block;font-family:'DejaVu Sans';"
                           "font-size:20px\">illicit</span></body>";
  struct Case {
    const char* what;
    // Applies the change to a living document. The from and to strings make the same change in the
    // markup, so a second document holds the result from the start.
    std::function<void(HELEMENT)> change;
    const char* from;  // the markup a fresh document holds instead
    const char* to;
  } cases[] = {
      {"text", [](HELEMENT s) { SciterSetElementText(s, L"WWWWWWW", 7); }, ">illicit<", ">WWWWWWW<"},
      {"size", [](HELEMENT s) { SciterSetStyleAttribute(s, "font-size", L"30px"); }, "font-size:20px", "font-size:30px"},
      {"weight", [](HELEMENT s) { SciterSetStyleAttribute(s, "font-weight", L"bold"); }, "font-size:20px",
       "font-size:20px;font-weight:bold"},
      {"family", [](HELEMENT s) { SciterSetStyleAttribute(s, "font-family", L"'DejaVu Sans Mono'"); },
       "font-family:'DejaVu Sans'", "font-family:'DejaVu Sans Mono'"},
  };
  for (const auto& c : cases) {
    auto doc = Load(base);
    // Measured before the change on purpose: this is what puts a width for the old text and font
    // in place that could be wrongly used again.
    const int before = Width(doc, "#s");
    c.change(One(doc, "#s"));
    const int after = Width(doc, "#s");
    std::string changed = base;
    // The from text has to occur in the markup, or replace throws; its first occurrence is the one
    // exchanged.
    changed.replace(changed.find(c.from), std::strlen(c.from), c.to);
    EXPECT_EQ(after, Width(Load(changed), "#s")) << c.what;
    // Guards the comparison above: if the change left the width alone, an outdated width would
    // pass as a correct one.
    EXPECT_NE(after, before) << c.what;
  }
}

// A layout is kept for the size it was made at: at another view size the page is laid out again.
TEST(SciterPaint, APageLaidOutAtAnotherSizeWrapsAnew) {
  auto doc = Load("<body style=\"margin:0;font-family:'DejaVu Sans'\"><p #p style=\"margin:0\">one two three four five six "
                  "seven eight nine ten eleven twelve</p></body>");
  // Paints at the given view width first and then measures, returning the paragraph's width and
  // height as a pair. The document stays the same between calls.
  auto height = [&](int width) {
    std::vector<uint32_t> argb;
    EXPECT_EQ(RenderToPixels(doc, width, 300, &argb), SCDOM_OK);
    RECT r = Box(One(doc, "#p"));
    return std::make_pair(r.right - r.left, r.bottom - r.top);
  };
  // The declarations run from left to right, so the page goes from wide to narrow and back, and
  // the last result has to repeat the first.
  auto wide = height(400), narrow = height(100), again = height(400);
  EXPECT_EQ(wide.first, 400);
  EXPECT_EQ(narrow.first, 100);
  EXPECT_GT(narrow.second, wide.second);
  EXPECT_EQ(again, wide);
}

// Pictures are decoded once for every document that shows the same file; other bytes at the same
// address are another picture.
TEST(SciterPaint, APictureOfAnAddressFollowsTheBytesTheLoaderGives) {
  // A plain page of one colour encoded to PNG. The bytes returned do not depend on the page, which
  // ends with the call.
  auto picture = [](const char* colour, int w, int h) {
    auto page = Load(std::string("<body style=\"margin:0;background-color:") + colour + "\"></body>");
    std::string png;
    EXPECT_EQ(winsim::sciter::RenderToPngBytes(page, w, h, &png), SCDOM_OK);
    return png;
  };
  Files f;
  const std::string page = "<body style=\"margin:0\"><img #img src=\"img/changing.png\"></body>";
  struct Step {
    std::string bytes;
    int w, h;
    uint32_t colour;
  } steps[] = {{picture("#ff0000", 16, 16), 16, 16, 0xFF0000}, {picture("#0000ff", 24, 8), 24, 8, 0x0000FF},
               {picture("#ff0000", 16, 16), 16, 16, 0xFF0000}};
  for (const auto& s : steps) {
    // Address and page text stay the same in each step; just the bytes behind the address differ,
    // and a new document is loaded to ask for them.
    f.files[L"app://base/ui/img/changing.png"] = s.bytes;
    auto doc = Load(page, f.Loader());
    Pixels p = Render(doc);
    RECT img = Box(One(doc, "#img"));
    EXPECT_EQ(img.right - img.left, s.w);
    EXPECT_EQ(img.bottom - img.top, s.h);
    EXPECT_EQ(p.Colored(img, s.colour), s.w * s.h);
  }
  // Bytes that are no picture give none, though a picture was decoded at that address before.
  f.files[L"app://base/ui/img/changing.png"] = "not a picture";
  auto doc = Load(page, f.Loader());
  Render(doc);
  EXPECT_EQ(Area(Box(One(doc, "#img"))), 0);
}

}  // namespace
