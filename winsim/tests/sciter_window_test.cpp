// The kit's windows: loading through the host callback, event delivery with its phases and
// flags, built-in behaviours, posted events, typing, sizes.
#include "fresh_machine.h"
#include "sciter_helpers.h"

#include "winsim/process.h"
#include "winsim/sciter_window.h"
#include "winsim/strings.h"
#include "winsim/winuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using sciter_test::Attr;
using sciter_test::Text;

// The kit sees each message first. If it marks the message handled, its result is the window's
// answer, otherwise the system's default procedure gives one.
LRESULT CALLBACK KitHostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  BOOL handled = FALSE;
  LRESULT r = SciterProcND(hwnd, msg, wParam, lParam, &handled);
  if (handled) return r;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Files the host serves below app://base/, and what the kit asked for.
struct Host {
  std::map<std::wstring, std::string> files;
  std::vector<std::pair<std::wstring, UINT>> asked;  // address, data type
  int loaded = 0, destroyed = 0;
  static UINT SC_CALLBACK Callback(LPSCITER_CALLBACK_NOTIFICATION n, LPVOID param) {
    auto* self = static_cast<Host*>(param);
    if (n->code == SC_LOAD_DATA) {
      // The notification is the common head of a larger structure, and the code decides which one.
      // The cast is valid for SC_LOAD_DATA alone.
      auto* ld = reinterpret_cast<LPSCN_LOAD_DATA>(n);
      std::wstring uri = ld->uri;
      // Recorded before any decision, so requests that the host does not serve are listed too.
      self->asked.emplace_back(uri, ld->dataType);
      // LOAD_OK without having supplied data leaves the request to the kit. The same answer is
      // given below for an address that has no file.
      if (uri.rfind(L"http", 0) == 0) return LOAD_OK;
      auto it = self->files.find(uri);
      if (it == self->files.end()) return LOAD_OK;
      // The data is handed over from inside the callback; LOAD_DISCARD then tells the kit that
      // nothing is left for it to load.
      SciterDataReady(n->hwnd, ld->uri, reinterpret_cast<LPCBYTE>(it->second.data()),
                      static_cast<UINT>(it->second.size()));
      return LOAD_DISCARD;
    }
    if (n->code == SC_DATA_LOADED) ++self->loaded;
    if (n->code == SC_ENGINE_DESTROYED) ++self->destroyed;
    return 0;
  }
};

class KitWindowTest : public ::testing::Test {
 protected:
  // The class may still be registered from an earlier test, and registering the same name twice
  // fails, so it is looked up first.
  void SetUp() override {
    WNDCLASSEXW wc{}, existing{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = KitHostProc;
    wc.lpszClassName = L"KitHost";
    if (!GetClassInfoExW(nullptr, L"KitHost", &existing)) RegisterClassExW(&wc);
  }
  // The window goes first and the queue is emptied after it without dispatching, so that a message
  // left over from one test does not reach the next.
  void TearDown() override {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  // The callback is set before loading, because loading already asks for the page's sheets, frames
  // and images. A test therefore has to fill host_.files before it calls this. The window is
  // created without WS_VISIBLE and stays hidden.
  HWND Open(const std::string& html, int w = 400, int h = 300) {
    hwnd_ = CreateWindowExW(0, L"KitHost", L"", WS_POPUP, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
    SciterSetCallback(hwnd_, Host::Callback, &host_);
    EXPECT_TRUE(SciterLoadHtml(hwnd_, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()),
                               L"app://base/ui/main.htm"));
    return hwnd_;
  }
  // The first match in the window's page, or null if there is none. The root is fetched anew each
  // time, since loading another page replaces it.
  HELEMENT One(const char* css) {
    HELEMENT root = nullptr;
    SciterGetRootElement(hwnd_, &root);
    auto v = sciter_test::Select(root, css);
    return v.empty() ? nullptr : v[0];
  }
  // Runs what is waiting in the queue, including messages added meanwhile, and returns as soon as
  // it is empty. It does not block, so it suits work that has been posted already.
  void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  winsim::testing::FreshMachine machine_;
  Host host_;
  HWND hwnd_ = nullptr;
};

// Also fixes the order of requests and the data type given with each.
TEST_F(KitWindowTest, EverySubResourceGoesThroughTheHostCallback) {
  host_.files[L"app://base/ui/main.css"] = "body { margin: 0 }";
  // The bytes do not have to be a picture, as this test looks at the requests and not at the
  // painting.
  host_.files[L"app://base/ui/img/logo.png"] = "not really a png";
  host_.files[L"app://base/ui/page.htm"] = "<html><body><p #inner>framed</p></body></html>";
  Open(R"(<html><head><link rel="stylesheet" href="main.css"></head>
          <body><img src="img/logo.png"><frame #f src="page.htm"></body></html>)");
  // The comparison covers the order as well: the framed page is asked for first, then the style
  // sheet, then the image, although the sheet comes first in the markup.
  std::vector<std::pair<std::wstring, UINT>> expected = {{L"app://base/ui/page.htm", RT_DATA_HTML},
                                                         {L"app://base/ui/main.css", RT_DATA_STYLE},
                                                         {L"app://base/ui/img/logo.png", RT_DATA_IMAGE}};
  EXPECT_EQ(host_.asked, expected);
  // One notification for each of the three resources.
  EXPECT_EQ(host_.loaded, 3);
  HELEMENT frame = One("#f");
  HELEMENT froot = nullptr;
  ASSERT_EQ(SciterGetNthChild(frame, 0, &froot), SCDOM_OK);
  EXPECT_EQ(Text(sciter_test::Select(froot, "#inner").at(0)), L"framed");
  EXPECT_EQ(winsim::sciter::LoadRequests(hwnd_).size(), 3u);

  // An address is never fetched: the window gets an empty page.
  EXPECT_TRUE(SciterLoadFile(hwnd_, L"HTTPS://example.com/page"));
  EXPECT_EQ(host_.asked.back().first, L"HTTPS://example.com/page");
  // A body is there even though nothing was loaded, so code that walks the page still has
  // something to work on.
  EXPECT_NE(One("body"), nullptr);
  DestroyWindow(hwnd_);
  EXPECT_EQ(host_.destroyed, 1);
}

TEST_F(KitWindowTest, LoadFileReadsTheMachinesFilesWhenTheHostLeavesItToTheKit) {
  std::ofstream(machine_.Host(L"C:\\page.htm")) << "<html><body><p #p>from disk</p></body></html>";
  // Created without Open, so no callback is set and the kit has to read the file itself.
  hwnd_ = CreateWindowExW(0, L"KitHost", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(SciterLoadFile(hwnd_, L"file:///C:/page.htm"));
  EXPECT_EQ(Text(One("#p")), L"from disk");
  EXPECT_FALSE(SciterLoadFile(hwnd_, L"file:///C:/missing.htm"));
}

// Also shows the two places where an option can live: with a window, or with no window given.
TEST_F(KitWindowTest, OptionsMediaVariablesAndSizes) {
  Open("<html><body style='margin:0'><div style='width:320px;height:150px'></div></body></html>");
  EXPECT_TRUE(SciterSetOption(hwnd_, SCITER_SET_DEBUG_MODE, 1));
  // A null window stores the option apart from any window, and it is read back the same way two
  // lines below.
  EXPECT_TRUE(SciterSetOption(nullptr, 420, 1));
  EXPECT_EQ(winsim::sciter::WindowOption(hwnd_, SCITER_SET_DEBUG_MODE), std::optional<UINT_PTR>(1));
  EXPECT_EQ(winsim::sciter::WindowOption(nullptr, 420), std::optional<UINT_PTR>(1));
  // An option that was not set gives an empty optional, which can be told apart from one set to
  // zero.
  EXPECT_FALSE(winsim::sciter::WindowOption(hwnd_, SCITER_ALPHA_WINDOW));
  VALUE map, key, val;
  ValueInit(&map);
  ValueInit(&key);
  ValueInit(&val);
  // Lengths are in characters without the terminating zero: 6 for the key and 4 for the value.
  ValueStringDataSet(&key, L"locale", 6, UT_STRING_STRING);
  ValueStringDataSet(&val, L"1031", 4, UT_STRING_STRING);
  ValueSetValueToKey(&map, &key, &val);
  EXPECT_TRUE(SciterSetMediaVars(hwnd_, &map));
  EXPECT_EQ(winsim::sciter::MediaVars(hwnd_)[L"locale"], L"1031");
  // The three values belong to the test and are cleared by it.
  ValueClear(&map);
  ValueClear(&key);
  ValueClear(&val);
  // With the body's margin at 0 the minimum sizes are those of the div, 320 by 150. The height is
  // asked for at a given width, since text may wrap differently at another.
  EXPECT_EQ(SciterGetMinWidth(hwnd_), 320u);
  EXPECT_EQ(SciterGetMinHeight(hwnd_, 320), 150u);
  SciterUpdateWindow(hwnd_);
  EXPECT_EQ(winsim::sciter::WindowUpdates(hwnd_), 1);
  HELEMENT he = nullptr;
  ASSERT_EQ(SciterFindElement(hwnd_, POINT{10, 10}, &he), SCDOM_OK);
  EXPECT_EQ(he, One("div"));
}

// The hit test that a real click goes through (WM_LBUTTONDOWN): a box made visible again inside
// a hidden one takes the mouse as any box does (CSS 2.1, 11.2, "visibility"), the hidden box
// itself does not, and a later positioned layer lies over what it covers (9.9.1). An inline
// element, a link in a sentence, lies where its line boxes are (9.4.2), and a click aimed at it
// lands there.
TEST_F(KitWindowTest, TheHitTestFindsWhatIsShownOnTop) {
  Open(R"(<html><body style="margin:0"><div #ghost style="visibility:hidden; height:40px">
    <button #back style="visibility:visible; width:100px; height:30px">x</button></div>
    <button #under style="width:100px; height:30px">y</button>
    <div #layer style="position:absolute; left:0; top:40px; width:200px; height:40px"></div>
    <p #para style="margin:0">plain words <a #link href="x">and a link</a> after</p></body></html>)");
  // The button covers x 0 to 100 of the hidden box, so x 150 in the same row falls through to the
  // body. At y 50 the second button, which starts at y 40, lies under the positioned layer.
  const struct {
    POINT at;
    const char* found;
  } cases[] = {{{10, 10}, "#back"}, {{150, 10}, "body"}, {{10, 50}, "#layer"}};
  for (const auto& c : cases) {
    HELEMENT he = nullptr;
    ASSERT_EQ(SciterFindElement(hwnd_, c.at, &he), SCDOM_OK);
    EXPECT_EQ(he, One(c.found)) << c.found;
  }
  RECT link{}, para{};
  ASSERT_EQ(SciterGetElementLocation(One("#link"), &link, VIEW_RELATIVE | BORDER_BOX), SCDOM_OK);
  ASSERT_EQ(SciterGetElementLocation(One("#para"), &para, VIEW_RELATIVE | BORDER_BOX), SCDOM_OK);
  // Words stand on both sides of the link, so its box has to begin after the paragraph's left edge
  // and end before its right edge. A block-like box would fail this.
  EXPECT_GT(link.left, para.left);
  EXPECT_LT(link.right, para.right);
  EXPECT_GT(link.bottom, link.top);
  POINT aim{};
  // The point chosen for a click is put through the same hit test as the mouse, which closes the
  // circle from element to point and back.
  ASSERT_TRUE(winsim::sciter::ClickPoint(One("#link"), &aim));
  HELEMENT he = nullptr;
  SciterFindElement(hwnd_, aim, &he);
  EXPECT_EQ(he, One("#link"));
}

// Every delivery: who got it, the group and the command with its flags.
struct Delivery {
  std::string who;
  UINT group;
  UINT cmd;
  bool operator==(const Delivery& o) const { return who == o.who && group == o.group && cmd == o.cmd; }
};
// Used by the test library when a comparison fails. The command is printed in hexadecimal, where
// its flag bits are easy to see, and the stream is set back to decimal.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << d.who << ":" << d.group << ":" << std::hex << d.cmd << std::dec;
}
// A handler that logs under its own name. Handlers that share one log give a single timeline. The
// tag is the recorder's address, so the recorder has to outlive its attachment.
struct Recorder {
  std::string name;
  std::vector<Delivery>* out;
  std::function<BOOL(UINT, void*)> answer;
  static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    auto* r = static_cast<Recorder*>(tag);
    // Both setup calls are logged, but the command is read just for initialisation; a subscription
    // request is noted as 0 and the set it asks about is left unchanged.
    if (group == SUBSCRIPTIONS_REQUEST || group == HANDLE_INITIALIZATION) {
      r->out->push_back(Delivery{r->name, group, group == HANDLE_INITIALIZATION ? *static_cast<UINT*>(params) : 0});
      return FALSE;
    }
    if (group != HANDLE_MOUSE && group != HANDLE_BEHAVIOR_EVENT) return FALSE;
    // The command is read as the first UINT of the parameters, which holds for the mouse and the
    // behaviour event structures alike.
    r->out->push_back(Delivery{r->name, group, *static_cast<UINT*>(params)});
    // The answer runs after the logging, so a delivery is on record even if the answer throws.
    return r->answer ? r->answer(group, params) : FALSE;
  }
};

std::vector<Delivery> OfGroup(const std::vector<Delivery>& v, UINT group, UINT base) {
  std::vector<Delivery> out;
  // The mask 0x7FFF removes the SINKING bit 0x8000 and the HANDLED bit 0x10000, so the variants of
  // one event match: MOUSE_UP is 3 and arrives sinking as 0x8003 and handled as 0x10003.
  for (auto& d : v)
    if (d.group == group && (d.cmd & 0x7FFF) == base) out.push_back(d);
  return out;
}

TEST_F(KitWindowTest, AClickIsPressThenClickEachSinkingThenBubblingWithTheHandledFlag) {
  Open("<html><body><div #outer><button #b>Go</button></div></body></html>");
  std::vector<Delivery> log;
  Recorder win{"window", &log, nullptr}, outer{"outer", &log, nullptr}, button{"button", &log, nullptr};
  // This attachment adds nothing to the log, as the first two entries checked below belong to the
  // handler on #outer.
  SciterWindowAttachEventHandler(hwnd_, Recorder::Proc, &win, HANDLE_ALL);
  ASSERT_EQ(SciterAttachEventHandler(One("#outer"), Recorder::Proc, &outer), SCDOM_OK);
  ASSERT_EQ(SciterAttachEventHandler(One("#b"), Recorder::Proc, &button), SCDOM_OK);
  // Attaching asks for the subscription, then reports the attachment.
  EXPECT_EQ(log[0], (Delivery{"outer", SUBSCRIPTIONS_REQUEST, 0}));
  EXPECT_EQ(log[1], (Delivery{"outer", HANDLE_INITIALIZATION, BEHAVIOR_ATTACH}));
  // The setup entries are dropped, so the log from here on holds what the click causes.
  log.clear();

  winsim::sciter::ClickElement(One("#b"));
  // A run of deliveries of one event becomes a single entry, for instance the six of MOUSE_UP. If
  // two events were interleaved, more than four entries would remain and the comparison would
  // fail.
  std::vector<UINT> order;  // the sequence of distinct events, by their first delivery
  for (auto& d : log) {
    // The group goes in the upper half and the command without its flags in the lower, so equal
    // command numbers of different groups stay apart.
    UINT key = (d.group << 16) | (d.cmd & 0x7FFF);
    if (order.empty() || order.back() != key) order.push_back(key);
  }
  auto Key = [](UINT g, UINT c) { return (g << 16) | c; };
  EXPECT_EQ(order, (std::vector<UINT>{Key(HANDLE_MOUSE, MOUSE_DOWN), Key(HANDLE_BEHAVIOR_EVENT, BUTTON_PRESS),
                                      Key(HANDLE_MOUSE, MOUSE_UP), Key(HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK)}));
  // The button's behaviour takes the mouse: bubbling carries HANDLED.
  EXPECT_EQ(OfGroup(log, HANDLE_MOUSE, MOUSE_UP),
            (std::vector<Delivery>{{"window", HANDLE_MOUSE, MOUSE_UP | SINKING},
                                   {"outer", HANDLE_MOUSE, MOUSE_UP | SINKING},
                                   {"button", HANDLE_MOUSE, MOUSE_UP | SINKING},
                                   {"button", HANDLE_MOUSE, MOUSE_UP | HANDLED},
                                   {"outer", HANDLE_MOUSE, MOUSE_UP | HANDLED},
                                   {"window", HANDLE_MOUSE, MOUSE_UP | HANDLED}}));
  // No handler takes the click here, so the flag stays clear on the way down and on the way back
  // up, unlike for the mouse event that causes it.
  EXPECT_EQ(OfGroup(log, HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK),
            (std::vector<Delivery>{{"window", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING},
                                   {"outer", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING},
                                   {"button", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING},
                                   {"button", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK},
                                   {"outer", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK},
                                   {"window", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK}}));

  // A handler that answers handled marks every later delivery; one that throws counts as not.
  log.clear();
  // The exact comparison answers TRUE to the sinking click alone; the bubbling delivery to the
  // same element is not answered as handled.
  outer.answer = [](UINT group, void* p) -> BOOL {
    UINT cmd = *static_cast<UINT*>(p);
    return group == HANDLE_BEHAVIOR_EVENT && cmd == (BUTTON_CLICK | SINKING);
  };
  // The exception must not reach the caller of SciterSendEvent. The other handlers still get their
  // deliveries after it.
  button.answer = [](UINT, void*) -> BOOL { throw std::runtime_error("page fault"); };
  BOOL handled = FALSE;
  // Sends the event directly and reports whether a handler took it. No mouse events are involved,
  // so the log holds just the click.
  SciterSendEvent(One("#b"), BUTTON_CLICK, nullptr, 0, &handled);
  EXPECT_TRUE(handled);
  // The window is asked before #outer and sees no HANDLED flag; from the button's sinking delivery
  // onwards it is set.
  EXPECT_EQ(log, (std::vector<Delivery>{{"window", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING},
                                        {"outer", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING},
                                        {"button", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | SINKING | HANDLED},
                                        {"button", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | HANDLED},
                                        {"outer", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | HANDLED},
                                        {"window", HANDLE_BEHAVIOR_EVENT, BUTTON_CLICK | HANDLED}}));
  log.clear();
  // Detaching needs the same procedure and tag as attaching, and the handler is told about it
  // once.
  SciterDetachEventHandler(One("#outer"), Recorder::Proc, &outer);
  EXPECT_EQ(log, (std::vector<Delivery>{{"outer", HANDLE_INITIALIZATION, BEHAVIOR_DETACH}}));
}

// Follows the bubbling half of behaviour events at the window. For each event it keeps the code,
// the source's id, the source's state at that moment and the target.
struct Seen {
  std::vector<std::pair<UINT, std::string>> events;  // code, source id
  std::vector<UINT> stateAtClick;
  std::vector<HELEMENT> targets;
  static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    if (group != HANDLE_BEHAVIOR_EVENT) return FALSE;
    auto* p = static_cast<BEHAVIOR_EVENT_PARAMS*>(params);
    // An event passes the window twice, sinking and bubbling. Leaving out the first makes each
    // event count once.
    if (p->cmd & SINKING) return FALSE;
    auto* self = static_cast<Seen*>(tag);
    // The mask takes the flag bits off, so an event marked as handled is stored under its plain
    // code.
    self->events.emplace_back(p->cmd & 0xFFF, sciter_test::Id(p->he));
    self->targets.push_back(p->heTarget);
    UINT state = 0;
    // Read inside the handler, since this is the state a page's own script or host would see when
    // the event arrives. Reading it afterwards could not show the order.
    SciterGetElementState(p->he, &state);
    self->stateAtClick.push_back(state);
    return FALSE;
  }
};

// The same recorder is emptied between the parts, so each count starts from zero while the
// attached pointer stays valid.
TEST_F(KitWindowTest, BuiltInBehavioursOfCheckBoxesRadiosSelectsLinksAndDisabledButtons) {
  Open(R"(<html><body>
    <input type="checkbox" #c>
    <input type="radio" name="r" #r1 checked><input type="radio" name="r" #r2>
    <select #s><option #o1 value="1">One</option><option #o2 value="2">Two</option></select>
    <a #l href="https://example.com">link</a>
    <button #d disabled>No</button>
  </body></html>)");
  Seen seen;
  SciterWindowAttachEventHandler(hwnd_, Seen::Proc, &seen, HANDLE_ALL);

  winsim::sciter::ClickElement(One("#c"));
  // Fatal, because the checks below read the second entry of each list.
  ASSERT_EQ(seen.events.size(), 3u);  // press, click, state changed
  EXPECT_EQ(seen.events[1], (std::pair<UINT, std::string>{BUTTON_CLICK, "c"}));
  EXPECT_TRUE(seen.stateAtClick[1] & STATE_CHECKED);  // toggled before the click is seen
  // The second click has to undo the first, which the state read afterwards confirms.
  winsim::sciter::ClickElement(One("#c"));
  UINT state = 0;
  SciterGetElementState(One("#c"), &state);
  EXPECT_FALSE(state & STATE_CHECKED);

  // Both radios carry the name "r", so choosing the second one has to clear the first, which the
  // markup had checked.
  winsim::sciter::ClickElement(One("#r2"));
  SciterGetElementState(One("#r1"), &state);
  EXPECT_FALSE(state & STATE_CHECKED);
  SciterGetElementState(One("#r2"), &state);
  EXPECT_TRUE(state & STATE_CHECKED);

  seen = Seen{};
  winsim::sciter::ClickElement(One("#o2"));
  ASSERT_EQ(seen.events.size(), 1u);
  // The source of the event is the option that was chosen and the target is the select it belongs
  // to.
  EXPECT_EQ(seen.events[0], (std::pair<UINT, std::string>{SELECT_SELECTION_CHANGED, "o2"}));
  EXPECT_EQ(seen.targets[0], One("#s"));
  VALUE v;
  ValueInit(&v);
  SciterGetValue(One("#s"), &v);
  LPCWSTR chars = nullptr;
  UINT n = 0;
  // The value is turned into a string first, so its characters can be read whatever type the
  // select returned.
  ValueToString(&v, CVT_SIMPLE);
  ValueStringData(&v, &chars, &n);
  // Built with the given length, so the comparison does not depend on a terminating zero.
  EXPECT_EQ(std::wstring(chars, n), L"2");
  ValueClear(&v);

  seen = Seen{};
  winsim::sciter::ClickElement(One("#l"));
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].first, static_cast<UINT>(HYPERLINK_CLICK));

  seen = Seen{};
  // A disabled button produces no behaviour event at all, neither press nor click.
  winsim::sciter::ClickElement(One("#d"));
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(KitWindowTest, TypingGoesThroughKeyAndEditEventsAndTheInputsFilter) {
  Open("<html><body><input #port filter='0~9'></body></html>");
  Seen seen;
  SciterWindowAttachEventHandler(hwnd_, Seen::Proc, &seen, HANDLE_ALL);
  // The text goes 8, then the letter is refused, then 80, 808, back to 80 by the backspace, and
  // 800. That makes five changes.
  winsim::sciter::TypeText(One("#port"), L"8a08\b0");
  EXPECT_EQ(Text(One("#port")), L"800");
  int changes = 0;
  // The comparison counts as 1 or 0, so this sums the matching events.
  for (auto& e : seen.events) changes += e.first == EDIT_VALUE_CHANGED;
  EXPECT_EQ(changes, 5);  // four characters in, one out; the letter is refused
}

// A masked input edits each run of its mask's slots as a field of its own, as Windows' IP address
// control does (learn.microsoft.com/windows/win32/controls/ip-address-controls: "Once three digits
// have been entered in a given field, keyboard focus is automatically moved to the next field";
// typing "21" and the period moves on with fewer digits), each field an edit: Backspace and
// Delete take a character out and the rest closes up, the arrows, Home and End move the caret
// over what was typed. The keys arrive as a user's: WM_CHAR and WM_KEYDOWN to the window.
// In the scripts "<" ">" "^" "$" "~" stand for Left, Right, Home, End and Delete.
TEST_F(KitWindowTest, AMaskedInputIsTypedEditedAndWalkedAsItsFields) {
  Open(R"(<html><body><input #ip type=masked mask="###.###.###.###" placeholder="_"><input #other></body></html>)");
  Seen seen;
  SciterWindowAttachEventHandler(hwnd_, Seen::Proc, &seen, HANDLE_ALL);
  // Example "123<<<~9": three digits fill the first field and move the caret to the second. Three
  // steps left lead to the front of the first, Delete takes the 1, and 9 enters there, giving 923.
  // That is three digits, one deletion and one more digit: 5 changes. Caret moves and refused
  // characters are not counted.
  struct Case {
    const wchar_t* before;  // the value the page set
    const wchar_t* keys;
    const wchar_t* after;
    int changes;  // EDIT_VALUE_CHANGED events
  } cases[] = {
      {L"", L"127.0.0.1", L"127.0  .0  .1  ", 6},     // the period after a full field is passed over
      {L"", L"10.0.0.1", L"10 .0  .0  .1  ", 5},
      {L"", L"1234567890123", L"123.456.789.012", 12},  // full fields move on; the last takes no more
      {L"", L"..1a2-3", L"123.   .   .   ", 3},       // no field begun, no move; other characters refused
      {L"127.000.000.001", L"\b\b\b1", L"127.000.000.1  ", 4},  // focus puts the caret after the last digit
      {L"", L"127\b5", L"125.   .   .   ", 5},        // Backspace at a field's start takes the one before
      {L"", L"123<<<~9", L"923.   .   .   ", 5},      // Left from a field's start goes into the one before
      {L"", L"123<9", L"123.   .   .   ", 3},         // a full field takes no more where the caret is
      {L"12.34", L"^>5$5", L"152.345.   .   ", 2},
      {L"", L"1>2~~", L"1  .2  .   .   ", 2},        // Right at a field's end goes to the next; Delete at the end is nothing
  };
  for (const Case& c : cases) {
    // Takes the focus away first. The click on the masked input below then gives it the focus
    // anew, which decides where the caret starts in each case.
    winsim::sciter::ClickElement(One("#other"));
    VALUE v;
    ValueInit(&v);
    ValueStringDataSet(&v, c.before, static_cast<UINT>(wcslen(c.before)), UT_STRING_STRING);
    ASSERT_EQ(SciterSetValue(One("#ip"), &v), SCDOM_OK);
    ValueClear(&v);
    winsim::sciter::ClickElement(One("#ip"));  // the user clicks into it
    // Emptied after the value is set and the input clicked, so the count covers the typed keys
    // alone.
    seen = Seen{};
    for (const wchar_t* k = c.keys; *k; ++k) {
      const std::map<wchar_t, UINT> keys = {{L'<', VK_LEFT}, {L'>', VK_RIGHT}, {L'^', VK_HOME},
                                            {L'$', VK_END},  {L'~', VK_DELETE}, {L'\b', VK_BACK}};
      // Keys that edit or move go in as a key press and release, other characters as WM_CHAR.
      // Backspace belongs to the first kind here.
      auto it = keys.find(*k);
      if (it != keys.end()) {
        SendMessageW(hwnd_, WM_KEYDOWN, it->second, 0);
        SendMessageW(hwnd_, WM_KEYUP, it->second, 0);
      } else {
        SendMessageW(hwnd_, WM_CHAR, *k, 0);
      }
    }
    // Short fields are padded with spaces to the width of their slots, so the expected text is as
    // long as the mask: "10 .0  .0  .1  " is four fields of three with three periods.
    EXPECT_EQ(Text(One("#ip")), c.after) << winsim::ToUtf8(c.keys);
    int changes = 0;
    for (auto& e : seen.events) changes += e.first == EDIT_VALUE_CHANGED;
    EXPECT_EQ(changes, c.changes) << winsim::ToUtf8(c.keys);
  }
  // A disabled field takes no keys.
  SciterSetElementState(One("#ip"), STATE_DISABLED, 0, TRUE);
  SendMessageW(hwnd_, WM_CHAR, L'9', 0);
  SendMessageW(hwnd_, WM_KEYDOWN, VK_BACK, 0);
  EXPECT_EQ(Text(One("#ip")), L"1  .2  .   .   ");
}

// Notes the thread on which each matching event arrives. The list is guarded by a mutex because
// the handler might run on a thread other than the test's.
struct ThreadRecorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<DWORD> threads;
  static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    auto* p = static_cast<BEHAVIOR_EVENT_PARAMS*>(params);
    // The parameters are read after the group has been checked, since other groups pass other
    // structures. Comparing the whole command leaves out the sinking delivery, which carries a
    // flag bit, so one post gives one entry.
    if (group != HANDLE_BEHAVIOR_EVENT || p->cmd != 0x120) return FALSE;
    auto* self = static_cast<ThreadRecorder*>(tag);
    std::lock_guard<std::mutex> lock(self->m);
    self->threads.push_back(GetCurrentThreadId());
    self->cv.notify_all();
    return TRUE;
  }
};

TEST_F(KitWindowTest, PostedEventsArriveLaterOnTheWindowsThread) {
  Open("<html><body><button #b>b</button></body></html>");
  ThreadRecorder rec;
  SciterWindowAttachEventHandler(hwnd_, ThreadRecorder::Proc, &rec, HANDLE_BEHAVIOR_EVENT);
  // Posting returns before the handler runs. The empty list on the next line proves that, and Pump
  // then makes the delivery happen.
  ASSERT_EQ(SciterPostEvent(One("#b"), 0x120, nullptr, 0), SCDOM_OK);
  EXPECT_TRUE(rec.threads.empty());  // nothing before the queue runs
  Pump();
  EXPECT_EQ(rec.threads, (std::vector<DWORD>{GetCurrentThreadId()}));

  // From another thread: delivered by the window's thread when it pumps.
  rec.threads.clear();
  // The handle is looked up on the window's own thread, so the worker does nothing but post.
  HELEMENT b = One("#b");
  std::thread worker([&] { SciterPostEvent(b, 0x120, nullptr, 0); });
  // The worker has finished, so the event is posted by now, and the list is still empty: posting
  // did not run the handler on the worker's thread either.
  worker.join();
  EXPECT_TRUE(rec.threads.empty());
  Pump();
  EXPECT_EQ(rec.threads, (std::vector<DWORD>{GetCurrentThreadId()}));
}

// The worker waits for an action that has to run here, so this thread must pump messages while it
// waits.
TEST_F(KitWindowTest, ActionsRunOnTheWindowsThreadThroughItsQueue) {
  Open("<html><body><button #b>b</button><p #out>before</p></body></html>");
  DWORD gui = GetCurrentThreadId();
  // Both values are written on one thread and read on another, hence atomics. Zero means that the
  // action has not run.
  std::atomic<DWORD> ranOn{0};
  std::atomic<bool> finished{false};
  std::thread automation([&] {
    // The action runs on the window's thread while the worker waits up to five seconds for it; the
    // result tells whether it was done.
    finished = winsim::sciter::RunOnWindowThread(hwnd_, [&] { ranOn = GetCurrentThreadId(); },
                                                 std::chrono::seconds(5));
  });
  // Pumping has to come before the join. Joined first, this thread would stand still and the
  // action it is supposed to run would not get its turn. The loop ends once the action has stored
  // a thread id.
  MSG m;
  while (!ranOn && GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  automation.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ranOn.load(), gui);
}

}  // namespace

namespace {

TEST_F(KitWindowTest, TheKitLeavesTheHostsOwnMessagesToIt) {
  Open("<html><body></body></html>");
  for (UINT msg : {WM_CREATE, WM_CLOSE, WM_SIZE, WM_ERASEBKGND, WM_NCCALCSIZE, WM_NCPAINT, WM_NCACTIVATE, WM_NCHITTEST,
                   WM_USER + 7}) {
    // Starts as TRUE, so the kit has to clear it actively. The kit's procedure is called directly,
    // because sending the message would go through KitHostProc and lose the flag.
    BOOL handled = TRUE;
    SciterProcND(hwnd_, msg, 0, 0, &handled);
    EXPECT_FALSE(handled) << msg;
  }
}

// A page shown modally inside a dialog, as popups are: the view becomes the dialog's child, the
// dialog takes the page's size, and destroying the view ends the dialog.
struct Popup {
  HWND view = nullptr;
  HWND dialog = nullptr;
  RECT dialogRect{};
  int posted = 0;
};

// Controls the popup's life: it takes the view in when the dialog starts and ends the dialog when
// the view is gone.
INT_PTR CALLBACK PopupProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Messages that come before WM_INITDIALOG find no pointer stored yet, so p may be null here and
  // is tested before its use further down.
  auto* p = reinterpret_cast<Popup*>(GetWindowLongPtrW(dlg, GWLP_USERDATA));
  if (msg == WM_INITDIALOG) {
    p = reinterpret_cast<Popup*>(lParam);
    SetWindowLongPtrW(dlg, GWLP_USERDATA, lParam);
    p->dialog = dlg;
    // The view was created as a popup window. It gets its new parent and then the child style, so
    // that its destruction is reported to the dialog.
    SetParent(p->view, dlg);
    SetWindowLongPtrW(p->view, GWL_STYLE, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    // The width is settled first, since the height needed depends on it. The page's div makes it
    // 400 by 300.
    int w = static_cast<int>(SciterGetMinWidth(p->view));
    int h = static_cast<int>(SciterGetMinHeight(p->view, static_cast<UINT>(w)));
    SetWindowPos(dlg, nullptr, 0, 0, w, h, SWP_NOZORDER);
    SetWindowPos(p->view, nullptr, 0, 0, w, h, SWP_NOZORDER);
    // Kept now, because the dialog no longer exists when the test checks its size.
    GetWindowRect(dlg, &p->dialogRect);
    HELEMENT root = nullptr, close = nullptr;
    SciterGetRootElement(p->view, &root);
    // Returning TRUE from the callback stops the search at the first match. The lambda captures
    // nothing, so it can be passed as a plain function pointer, and the result travels through the
    // last argument.
    SciterSelectElements(root, ".close-btn", [](HELEMENT he, LPVOID o) -> BOOL { *static_cast<HELEMENT*>(o) = he; return TRUE; }, &close);
    SciterPostEvent(close, BUTTON_CLICK, nullptr, 0);  // runs once the modal loop runs
    return TRUE;
  }
  // Windows sends this to the parent when a child window is destroyed. Ending the dialog here is
  // what lets the modal call return.
  if (p && msg == WM_PARENTNOTIFY && LOWORD(wParam) == WM_DESTROY) {
    EndDialog(dlg, 0);
    return TRUE;
  }
  return FALSE;
}

BOOL SC_CALLBACK CloseOnClick(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
  auto* p = static_cast<Popup*>(tag);
  // The exact comparison skips the sinking delivery, so the window is destroyed once, on the way
  // up, and the counter reaches 1.
  if (group == HANDLE_BEHAVIOR_EVENT && static_cast<BEHAVIOR_EVENT_PARAMS*>(params)->cmd == BUTTON_CLICK) {
    ++p->posted;
    DestroyWindow(p->view);
    return TRUE;
  }
  return FALSE;
}

TEST_F(KitWindowTest, APopupPageRunsModallyInADialogUntilItsWindowIsDestroyed) {
  Popup popup;
  // The page is loaded while the view is still a window of its own; the dialog adopts it later.
  popup.view = Open("<html><body style='margin:0'><div style='width:400px;height:300px'>"
                    "<button .close-btn>x</button></div></body></html>");
  SciterWindowAttachEventHandler(popup.view, CloseOnClick, &popup, HANDLE_ALL);
  // A dialog template is followed in memory by its menu, class and title fields. The second zeroed
  // element provides them as empty.
  DLGTEMPLATE tmpl[2] = {};
  tmpl[0].style = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  // Blocks until the dialog ends. The 0 is the value given to EndDialog, which a failure to create
  // the dialog would not return here, as that gives -1.
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, tmpl, nullptr, PopupProc, reinterpret_cast<LPARAM>(&popup)), 0);
  EXPECT_EQ(popup.posted, 1);
  EXPECT_EQ(popup.dialogRect.right - popup.dialogRect.left, 400);
  EXPECT_EQ(popup.dialogRect.bottom - popup.dialogRect.top, 300);
  EXPECT_FALSE(IsWindow(popup.view));
  EXPECT_FALSE(IsWindow(popup.dialog));
}

}  // namespace

namespace {

TEST_F(KitWindowTest, ADamagedPageStillLoadsAndAnswers) {
  // The length is given because the text has a zero byte in its middle, and without it the string
  // would end there.
  std::string junk("\xff\xfe<html<<body \0\x01<frame src=><img src=\"\"><button #b", 48);
  Open(junk);
  EXPECT_NE(One("body"), nullptr);
  // The result does not matter; asking forces a layout of whatever was made of the damaged text.
  SciterGetMinWidth(hwnd_);
  // Whether the broken button got its id is left open, so it is clicked just if it can be found.
  if (HELEMENT b = One("#b")) winsim::sciter::ClickElement(b);
  // Invented handles for a window and an element have to be turned down with an error result
  // instead of being followed.
  EXPECT_FALSE(SciterLoadHtml(reinterpret_cast<HWND>(0x1234), reinterpret_cast<LPCBYTE>("x"), 1, L"app://base/"));
  EXPECT_EQ(SciterPostEvent(reinterpret_cast<HELEMENT>(0x7fffffff), BUTTON_CLICK, nullptr, 0), SCDOM_INVALID_HANDLE);
}

}  // namespace

namespace {

// Hands the window a map with a single entry. The lengths exclude the terminating zero, and the
// three values are cleared here after the call.
void SetMedia(HWND hwnd, const wchar_t* name, const wchar_t* value) {
  VALUE map, key, val;
  ValueInit(&map);
  ValueInit(&key);
  ValueInit(&val);
  ValueStringDataSet(&key, name, static_cast<UINT>(wcslen(name)), UT_STRING_STRING);
  ValueStringDataSet(&val, value, static_cast<UINT>(wcslen(value)), UT_STRING_STRING);
  ValueSetValueToKey(&map, &key, &val);
  EXPECT_TRUE(SciterSetMediaVars(hwnd, &map));
  ValueClear(&map);
  ValueClear(&key);
  ValueClear(&val);
}

// Gives -1 where the element has no location, so that an element outside the layout differs from
// one that is 0 wide.
LONG Width(HELEMENT he) {
  RECT r{};
  if (SciterGetElementLocation(he, &r, ROOT_RELATIVE | BORDER_BOX) != SCDOM_OK) return -1;
  return r.right - r.left;
}

}  // namespace

TEST_F(KitWindowTest, MediaRulesFollowTheWindowsMediaVariablesInPagesSheetsAndFrames) {
  // The widths 10, 30 and 50 tell which rule won. The two media rules use different spellings of
  // the same test on the variable.
  host_.files[L"app://base/ui/styles/lang.css"] =
      "#sheet { width: 10px; }\n"
      "@media locale == \"de\" { #sheet { width: 30px; } }\n"
      "@media (locale: ja) { #sheet { width: 50px; } }\n";
  host_.files[L"app://base/ui/inner.htm"] =
      "<html><head><link rel=stylesheet href='styles/lang.css'></head><body><div #sheet></div></body></html>";
  // Each div has a default width and another under one kind of condition: equal, not equal, a
  // standard query, and the mere presence of the variable. The sheet used in the frame checks the
  // same for a linked file in a nested page.
  Open(R"(<html><head><style>
    #inline { width: 10px; height: 5px; }
    #other, #any { width: 5px; height: 5px; }
    @media locale == "de" { #inline { width: 20px; } }
    @media locale != "de" and screen { #other { width: 40px; } }
    @media screen and (min-width: 100px) { #std { width: 60px; } }
    @media locale { #any { width: 70px; } }
    </style></head><body>
    <div #inline></div><div #other></div><div #std style="height:5px"></div>
    <div #any></div>
    <frame #f src="inner.htm" style="width:200px;height:50px">
  </body></html>)");
  HELEMENT root = nullptr;
  SciterGetRootElement(hwnd_, &root);
  // Looks the element up through the frame on each call, so the width is taken from the frame's
  // page as it is at that time.
  auto inFrame = [&] {
    auto v = sciter_test::Select(root, "frame");
    HELEMENT body = nullptr;
    SciterGetNthChild(v[0], 0, &body);
    auto s = sciter_test::Select(body, "#sheet");
    return s.empty() ? nullptr : s[0];
  };
  // Before the localiser sets anything, no rule on a variable holds.
  EXPECT_EQ(Width(One("#inline")), 10);
  EXPECT_EQ(Width(One("#other")), 40) << "!= holds for an unset variable";
  // The window is 400 wide and so meets the minimum of 100.
  EXPECT_EQ(Width(One("#std")), 60) << "standard queries are the layout's";
  EXPECT_EQ(Width(One("#any")), 5);
  EXPECT_EQ(Width(inFrame()), 10);

  // No page is loaded again. The new value alone has to change which rules apply, in the window's
  // page as well as in the frame.
  SetMedia(hwnd_, L"locale", L"de");
  EXPECT_EQ(Width(One("#inline")), 20);
  EXPECT_EQ(Width(One("#other")), 5);
  EXPECT_EQ(Width(One("#any")), 70);
  EXPECT_EQ(Width(inFrame()), 30) << "frames share the window's variables";

  // The new value replaces the old one: the rules for "de" stop applying, which takes #inline back
  // to its default of 10.
  SetMedia(hwnd_, L"locale", L"ja");
  EXPECT_EQ(Width(One("#inline")), 10);
  EXPECT_EQ(Width(inFrame()), 50);
}

namespace {
// Collects the events about elements that appear or disappear, as seen from one handler at the
// root.
struct Visual {
  std::vector<std::pair<std::string, UINT_PTR>> seen;  // target id, reason (1 shown, 0 hidden)
  static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    if (group != HANDLE_BEHAVIOR_EVENT) return FALSE;
    auto* p = static_cast<BEHAVIOR_EVENT_PARAMS*>(params);
    // The first test compares the code without its flags; the second drops the sinking pass, so a
    // change is listed once.
    if ((p->cmd & 0xFFF) != VISUAL_STATUS_CHANGED || (p->cmd & SINKING)) return FALSE;
    static_cast<Visual*>(tag)->seen.emplace_back(sciter_test::Id(p->heTarget), p->reason);
    return FALSE;
  }
};
}  // namespace

TEST_F(KitWindowTest, ShownAndHiddenElementsGetTheVisualStatusEventOnTheWindowsThread) {
  Open(R"(<html><head><style>
    .closed { display: none; }
    #panel[state-expanded] #more { display: block; }
    #more { display: none; }
    </style></head><body>
    <div #box><p #inner>text</p></div>
    <div #panel><div #more>more</div></div>
    <div #cls>c</div>
  </body></html>)");
  Visual v;
  HELEMENT root = nullptr;
  SciterGetRootElement(hwnd_, &root);
  // Attached before the queue runs for the first time, so an event caused by loading would be
  // caught by the check below.
  SciterAttachEventHandler(root, Visual::Proc, &v);
  Pump();
  EXPECT_TRUE(v.seen.empty()) << "loading the page is no change";

  // #inner disappears together with #box, yet one event is expected, for the element whose own
  // style changed.
  SciterSetStyleAttribute(One("#box"), "visibility", L"collapse");
  EXPECT_TRUE(v.seen.empty()) << "delivered later, not inside the call";
  Pump();
  ASSERT_EQ(v.seen.size(), 1u) << "once, where the change starts";
  EXPECT_EQ(v.seen[0], (std::pair<std::string, UINT_PTR>{"box", 0}));

  v.seen.clear();
  SciterSetStyleAttribute(One("#box"), "visibility", L"visible");
  // The state makes the rule for #panel[state-expanded] match. It is more specific than the plain
  // #more rule, so it wins although it stands earlier in the sheet.
  SciterSetElementState(One("#panel"), STATE_EXPANDED, 0, TRUE);
  SciterSetAttributeByName(One("#cls"), "class", L"closed");
  // Three changes of different kinds are waiting by now, and one run of the queue has to report
  // them together.
  Pump();
  std::vector<std::pair<std::string, UINT_PTR>> want{{"box", 1}, {"more", 1}, {"cls", 0}};
  // Both lists are sorted, because the order among the three events is not part of what is
  // promised.
  std::sort(want.begin(), want.end());
  std::sort(v.seen.begin(), v.seen.end());
  EXPECT_EQ(v.seen, want) << "styles, states and classes alike";

  v.seen.clear();
  // A change of colour needs a repaint but hides and shows nothing.
  SciterSetStyleAttribute(One("#inner"), "color", L"red");
  Pump();
  EXPECT_TRUE(v.seen.empty()) << "other changes are not visual status changes";
}

// What a paint would draw is there once the window's thread has looked at the page as it now
// stands, its frame's page with it; a change of either page waits for the next look.
TEST_F(KitWindowTest, APageIsLaidOutOnceTheWindowsThreadHasLookedAtItsLastChange) {
  host_.files[L"app://base/ui/page.htm"] = "<html><body><p #inner>framed</p></body></html>";
  Open(R"(<html><body><p #top>top</p><frame #f src="page.htm"></body></html>)");
  // Loading alone does not lay the page out; that is left to the window's queue.
  EXPECT_FALSE(winsim::sciter::WindowLaidOut(hwnd_));
  Pump();
  EXPECT_TRUE(winsim::sciter::WindowLaidOut(hwnd_));

  HELEMENT froot = nullptr;
  ASSERT_EQ(SciterGetNthChild(One("#f"), 0, &froot), SCDOM_OK);
  // The first element is in the window's page and the second in the frame's. A change of either
  // has to make the whole window count as not laid out.
  for (HELEMENT changed : {One("#top"), sciter_test::Select(froot, "#inner").at(0)}) {
    SciterSetStyleAttribute(changed, "color", L"red");
    EXPECT_FALSE(winsim::sciter::WindowLaidOut(hwnd_));
    Pump();
    EXPECT_TRUE(winsim::sciter::WindowLaidOut(hwnd_));
  }

  // UpdateWindow paints a shown window at once, as on Windows, and leaves a hidden one.
  SciterSetStyleAttribute(One("#top"), "color", L"blue");
  // The call succeeds for a hidden window too, but paints nothing, so the page is still waiting
  // afterwards.
  EXPECT_TRUE(UpdateWindow(hwnd_));
  EXPECT_FALSE(winsim::sciter::WindowLaidOut(hwnd_)) << "hidden";
  ShowWindow(hwnd_, SW_SHOW);
  // No Pump in between: the painting happens inside the call.
  EXPECT_TRUE(UpdateWindow(hwnd_));
  EXPECT_TRUE(winsim::sciter::WindowLaidOut(hwnd_)) << "painted without its queue";
}

TEST_F(KitWindowTest, AWindowCaptionElementAnswersTheHitTestAsATitleBar) {
  Open(R"(<html><body style="margin:0">
    <div #caption role="window-caption" style="height:40px">Title <button #min>_</button></div>
    <div #content style="height:100px">content</div>
  </body></html>)");
  // Moved away from the screen's corner so that screen and client coordinates differ. At the
  // origin, confusing them would go unnoticed.
  SetWindowPos(hwnd_, nullptr, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  auto hit = [&](int x, int y) {
    // WM_NCHITTEST carries screen coordinates, so the point in the page is converted first.
    POINT pt{x, y};
    ClientToScreen(hwnd_, &pt);
    return SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
  };
  EXPECT_EQ(hit(5, 10), HTCAPTION);
  // The button sits inside the caption element, so the point has to be taken from the layout to be
  // sure of hitting the button and not the title around it.
  RECT min{};
  SciterGetElementLocation(One("#min"), &min, VIEW_RELATIVE | BORDER_BOX);
  EXPECT_EQ(hit((min.left + min.right) / 2, (min.top + min.bottom) / 2), HTCLIENT) << "its controls stay controls";
  EXPECT_EQ(hit(5, 60), HTCLIENT);
}

TEST_F(KitWindowTest, TheWheelScrollsTheBoxUnderThePointerUnlessAHandlerTakesIt) {
  // The list is 60 high with 3 * 40 = 120 of content, so it can scroll by 60. The outer box is 100
  // high with 60 + 200 = 260 of content, so it can scroll by 160.
  Open(R"(<html><body style="margin:0">
    <div #outer style="overflow:auto; width:200px; height:100px">
      <div #list style="overflow-y:scroll; width:150px; height:60px">
        <p #first style="height:40px; margin:0">1</p><p style="height:40px; margin:0">2</p>
        <p style="height:40px; margin:0">3</p>
      </div>
      <div style="height:200px"></div>
    </div>
  </body></html>)");
  auto wheel = [&](int x, int y, int delta) {
    POINT pt{x, y};
    ClientToScreen(hwnd_, &pt);
    // The wheel distance is signed but travels in the upper word of wParam, so it passes through
    // short and WORD to keep its bits. The position is in screen coordinates.
    SendMessageW(hwnd_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(delta))), MAKELPARAM(pt.x, pt.y));
  };
  auto scrollY = [&](const char* css) {
    POINT pos{};
    EXPECT_EQ(SciterGetScrollInfo(One(css), &pos, nullptr, nullptr), SCDOM_OK);
    return pos.y;
  };
  // A negative distance turns the wheel towards the user, which scrolls down. One notch moves the
  // box by 40 pixels.
  wheel(20, 20, -WHEEL_DELTA);
  EXPECT_EQ(scrollY("#list"), 40);
  EXPECT_EQ(scrollY("#outer"), 0);
  // Another 40 would give 80, but the list ends at 60. The rest is not passed on, as the outer box
  // moves just with the next notch.
  wheel(20, 20, -WHEEL_DELTA);
  EXPECT_EQ(scrollY("#list"), 60) << "up to its end";
  wheel(20, 20, -WHEEL_DELTA);
  EXPECT_EQ(scrollY("#outer"), 40) << "then the box around it";
  // The outer box is scrolled by 40, so the list now ends at y 20 and the pointer is over the
  // block below it. Three notches up ask for 120, and the box stops at 0.
  wheel(20, 20, 3 * WHEEL_DELTA);
  EXPECT_EQ(scrollY("#outer"), 0);

  // A handler that takes MOUSE_WHEEL keeps the box where it is.
  struct Taker {
    static BOOL SC_CALLBACK Proc(LPVOID, HELEMENT, UINT group, LPVOID params) {
      // Answers TRUE to each delivery of the wheel event, sinking or bubbling, since the mask
      // keeps the low byte alone.
      return group == HANDLE_MOUSE && (static_cast<MOUSE_PARAMS*>(params)->cmd & 0xFF) == MOUSE_WHEEL;
    }
  };
  SciterAttachEventHandler(One("#first"), Taker::Proc, nullptr);
  // The list goes back to its top so that y 10 lies on #first, where the handler is attached.
  SciterSetScrollPos(One("#list"), POINT{0, 0}, FALSE);
  wheel(20, 10, -WHEEL_DELTA);
  EXPECT_EQ(scrollY("#list"), 0);
}

TEST_F(KitWindowTest, FontsAndImagesComeFromTheStorageAndRemoteImagesStayRefused) {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", std::ios::binary);
  // The test depends on a font of the system and is skipped where that is not installed.
  if (!in) GTEST_SKIP() << "no DejaVu Serif to make the page's font of";
  std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same glyphs under a family no system has: only the page's own file can provide it.
  auto rename = [&font](const std::string& from, const std::string& to) {
    for (size_t at = font.find(from); at != std::string::npos; at = font.find(from, at + to.size()))
      font.replace(at, from.size(), to);
  };
  // In UTF-16BE an ASCII letter is a zero byte followed by the letter, which is how font files
  // also store their names.
  auto utf16be = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string(1, '\0') + c;
    return out;
  };
  rename("DejaVu Serif", "Kit Face One");
  rename(utf16be("DejaVu Serif"), utf16be("Kit Face One"));
  host_.files[L"app://base/ui/fonts/brand.ttf"] = font;
  auto red = sciter_test::Load("<body style=\"margin:0;background-color:#ff0000\"></body>");
  std::string png;
  ASSERT_EQ(winsim::sciter::RenderToPngBytes(red, 16, 16, &png), SCDOM_OK);
  host_.files[L"app://base/ui/images/red.png"] = png;
  host_.files[L"app://base/ui/styles/fonts.css"] =
      "@font-face { font-family: \"Brand Face\"; src: url(../fonts/missing.ttf), url('../fonts/brand.ttf') "
      "format('truetype'); }";
  Open(R"(<html><head><link rel="stylesheet" href="styles/fonts.css"><style>
    span { font-size: 20px; display: inline-block; }
    #brand { font-family: "Brand Face", sans-serif; }
    #serif { font-family: "DejaVu Serif"; }
    #sans { font-family: "DejaVu Sans"; }
    #unknown { font-family: "Kit Face One"; }
    </style></head><body>
    <div><span #brand>illicit skill fill</span></div><div><span #serif>illicit skill fill</span></div>
    <div><span #sans>illicit skill fill</span></div>
    <img #local src="images/red.png"><img #remote src="https://example.com/logo.png">
  </body></html>)");
  // The two DejaVu families share their advances: the glyphs themselves tell them apart.
  std::vector<uint32_t> argb;
  ASSERT_EQ(winsim::sciter::RenderToPixels(winsim::sciter::WindowDocument(hwnd_), 400, 300, &argb), SCDOM_OK);
  // Copies the pixels of an element's box row by row. The 400 has to match the width of the
  // picture painted above. Two results are equal just if boxes and pixels agree.
  auto glyphs = [&](const char* css) {
    RECT r{};
    SciterGetElementLocation(One(css), &r, VIEW_RELATIVE | BORDER_BOX);
    std::vector<uint32_t> out;
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) out.push_back(argb[static_cast<size_t>(y) * 400 + static_cast<size_t>(x)]);
    return out;
  };
  EXPECT_EQ(glyphs("#brand"), glyphs("#serif")) << "drawn in the page's font";
  // Shows that the comparison can tell the fonts apart; without it, two spans drawn in one
  // fallback font would pass too.
  EXPECT_NE(glyphs("#brand"), glyphs("#sans"));
  bool askedFont = false;
  // Checks the type as well as the address: a request for the file under another data type would
  // not count.
  for (auto& [uri, type] : host_.asked)
    if (uri == L"app://base/ui/fonts/brand.ttf") askedFont = type == RT_DATA_FONT;
  EXPECT_TRUE(askedFont) << "through the host, as a font";

  EXPECT_EQ(Width(One("#local")), 16);
  EXPECT_EQ(Width(One("#remote")), 0) << "the kit fetches nothing from the network";
}

// A page laid out anew after a change still draws the images its layout before decoded, and asks
// again for one the host did not have.
TEST_F(KitWindowTest, APageLaidOutAgainStillDrawsItsImagesAndAsksAgainForAMissingOne) {
  auto red = sciter_test::Load("<body style=\"margin:0;background-color:#ff0000\"></body>");
  std::string png;
  ASSERT_EQ(winsim::sciter::RenderToPngBytes(red, 16, 16, &png), SCDOM_OK);
  host_.files[L"app://base/ui/images/red.png"] = png;
  Open(R"(<html><body style="margin:0"><img #red src="images/red.png"><img #missing src="images/none.png">
    <p #text>one</p></body></html>)");
  // Counts how often an address was asked for, so two moments can be compared without relying on
  // exact numbers.
  auto asked = [this](const wchar_t* uri) {
    return std::count_if(host_.asked.begin(), host_.asked.end(), [uri](const auto& a) { return a.first == uri; });
  };
  auto redPixels = [this] {
    std::vector<uint32_t> argb;
    EXPECT_EQ(winsim::sciter::RenderToPixels(winsim::sciter::WindowDocument(hwnd_), 400, 300, &argb), SCDOM_OK);
    // Compares whole pixels including the alpha byte, so they must be opaque red. The image has 16
    // * 16 = 256 of them.
    return std::count(argb.begin(), argb.end(), 0xFFFF0000u);
  };
  EXPECT_EQ(redPixels(), 256);
  const auto missing = asked(L"app://base/ui/images/none.png");
  // A change of text makes the present layout outdated, so the next picture needs a new one.
  ASSERT_EQ(SciterSetElementText(One("#text"), L"two", 3), SCDOM_OK);
  EXPECT_EQ(redPixels(), 256);
  // More requests than before the change: the failure of the first attempt was not kept as final.
  EXPECT_GT(asked(L"app://base/ui/images/none.png"), missing);
}

// Two files of one family whose rules swap their weights: the page gets the face its rules
// describe, not the one the file claims to be.
TEST_F(KitWindowTest, AFontRulesWeightChoosesTheFaceOfItsFamily) {
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string regular = read("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  std::string bold = read("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  // A file that cannot be opened reads as an empty string, so this one test covers both fonts.
  if (regular.empty() || bold.empty()) GTEST_SKIP() << "no DejaVu Sans to make the page's fonts of";
  auto rename = [](std::string font) {
    auto swap = [&font](const std::string& from, const std::string& to) {
      for (size_t at = font.find(from); at != std::string::npos; at = font.find(from, at + to.size()))
        font.replace(at, from.size(), to);
    };
    // Both encodings of the name are changed, each to one of the same length, so the file's inner
    // offsets still fit.
    std::string wide_from, wide_to;
    for (char c : std::string("DejaVu Sans")) wide_from += std::string(1, '\0') + c;
    for (char c : std::string("Kit Pair Ab")) wide_to += std::string(1, '\0') + c;
    swap("DejaVu Sans", "Kit Pair Ab");
    swap(wide_from, wide_to);
    return font;
  };
  // Both files carry the same family name after renaming, so the name alone cannot tell them
  // apart.
  host_.files[L"app://base/ui/fonts/pair-regular.ttf"] = rename(regular);
  host_.files[L"app://base/ui/fonts/pair-bold.ttf"] = rename(bold);
  // The rules are crossed on purpose: weight 700 points to the regular file and weight normal to
  // the bold one.
  Open(R"(<html><head><style>
    @font-face { font-family: "Pair"; src: url(fonts/pair-regular.ttf); font-weight: 700; font-style: normal; }
    @font-face { font-family: "Pair"; src: url(fonts/pair-bold.ttf); font-weight: normal; }
    span { font-size: 20px; display: inline-block; }
    #pair-normal { font-family: "Pair"; font-weight: normal; }
    #pair-bold { font-family: "Pair"; font-weight: bold; }
    #sans-normal { font-family: "DejaVu Sans"; font-weight: normal; }
    #sans-bold { font-family: "DejaVu Sans"; font-weight: bold; }
    </style></head><body>
    <div><span #pair-normal>illicit skill fill</span></div><div><span #pair-bold>illicit skill fill</span></div>
    <div><span #sans-normal>illicit skill fill</span></div><div><span #sans-bold>illicit skill fill</span></div>
  </body></html>)");
  std::vector<uint32_t> argb;
  ASSERT_EQ(winsim::sciter::RenderToPixels(winsim::sciter::WindowDocument(hwnd_), 400, 300, &argb), SCDOM_OK);
  auto glyphs = [&](const char* css) {
    RECT r{};
    SciterGetElementLocation(One(css), &r, VIEW_RELATIVE | BORDER_BOX);
    std::vector<uint32_t> out;
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) out.push_back(argb[static_cast<size_t>(y) * 400 + static_cast<size_t>(x)]);
    return out;
  };
  // If the system's two weights looked alike, the crossed comparisons below would prove nothing.
  ASSERT_NE(glyphs("#sans-normal"), glyphs("#sans-bold"));
  EXPECT_EQ(glyphs("#pair-normal"), glyphs("#sans-bold")) << "the file the normal rule names";
  EXPECT_EQ(glyphs("#pair-bold"), glyphs("#sans-normal")) << "the file the bold rule names";
}

// A family asked for before a page brought its file is measured anew once the file is there,
// though the description of its font stays the same.
TEST_F(KitWindowTest, AFamilyAskedForBeforeItsFileCameIsMeasuredAnewAfterwards) {
  std::ifstream in("/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf", std::ios::binary);
  if (!in) GTEST_SKIP() << "no IPA P Gothic to make the page's font of";
  std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rename = [&font](const std::string& from, const std::string& to) {
    for (size_t at = font.find(from); at != std::string::npos; at = font.find(from, at + to.size()))
      font.replace(at, from.size(), to);
  };
  // The two names have ten characters each, as the replacement must not change the file's length.
  std::string wide_from, wide_to;
  for (char c : std::string("IPAPGothic")) wide_from += std::string(1, '\0') + c;
  for (char c : std::string("Kit Tall A")) wide_to += std::string(1, '\0') + c;
  rename("IPAPGothic", "Kit Tall A");
  rename(wide_from, wide_to);
  host_.files[L"app://base/ui/fonts/tall.ttf"] = font;
  // The same spans are used in both pages, so the font description of #asked is identical before
  // and after the file arrives. #system shows how the font really measures.
  const std::string spans =
      "<span #asked style=\"font-family: 'Kit Tall A'; font-size: 40px; display: inline-block\">x</span>"
      "<span #system style=\"font-family: IPAPGothic; font-size: 40px; display: inline-block\">x</span>";
  auto height = [this](const char* css) {
    RECT r{};
    SciterGetElementLocation(One(css), &r, VIEW_RELATIVE | BORDER_BOX);
    return r.bottom - r.top;
  };
  auto width = [this](const char* css) {
    RECT r{};
    SciterGetElementLocation(One(css), &r, VIEW_RELATIVE | BORDER_BOX);
    return r.right - r.left;
  };
  Open("<html><body>" + spans + "</body></html>");
  // Measured while no file for the family exists, which puts the fallback's measurements in place.
  const LONG fallback = height("#asked");
  // Both sizes have to differ between fallback and real font, or outdated measurements could not
  // be recognised at the end.
  ASSERT_NE(fallback, height("#system")) << "the two fonts must differ in height";
  ASSERT_NE(width("#asked"), width("#system")) << "the two fonts must differ in width";
  // The rule names its family Tall, while the spans ask for the name inside the file. It is the
  // arrival of the file that has to change their measurements.
  const std::string page = "<html><head><style>@font-face { font-family: Tall; src: url(fonts/tall.ttf); }</style>"
                           "</head><body>" + spans + "</body></html>";
  // Loaded into the same window, after the first page has been measured.
  ASSERT_TRUE(SciterLoadHtml(hwnd_, reinterpret_cast<LPCBYTE>(page.data()), static_cast<UINT>(page.size()),
                             L"app://base/ui/main.htm"));
  EXPECT_EQ(height("#asked"), height("#system")) << "the page's file, not the fallback measured before";
  EXPECT_EQ(width("#asked"), width("#system")) << "the text's width in the page's file, not the one kept for the fallback";
}

namespace {

// A system font's file whose family is renamed (its ASCII and UTF-16BE names, to a name of the
// same length), so that only a page's own file can provide it; empty when the system lacks it.
std::string RenamedFont(const char* path, const std::string& from, const std::string& to) {
  std::ifstream in(path, std::ios::binary);
  std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto wide = [](const std::string& text) {
    std::string out;
    for (char c : text) out += std::string(1, '\0') + c;
    return out;
  };
  // One pass for the ASCII name and one for the UTF-16BE name. On an empty string the search finds
  // nothing, so a missing file comes back as empty.
  for (auto [a, b] : {std::make_pair(from, to), std::make_pair(wide(from), wide(to))})
    for (size_t at = font.find(a); at != std::string::npos; at = font.find(a, at + b.size())) font.replace(at, a.size(), b);
  return font;
}

// The pixels of an element's border box in a picture of the window's page.
std::vector<uint32_t> Glyphs(HWND hwnd, HELEMENT he) {
  std::vector<uint32_t> argb, out;
  EXPECT_EQ(winsim::sciter::RenderToPixels(winsim::sciter::WindowDocument(hwnd), 400, 300, &argb), SCDOM_OK);
  RECT r{};
  SciterGetElementLocation(he, &r, VIEW_RELATIVE | BORDER_BOX);
  for (LONG y = r.top; y < r.bottom; ++y)
    for (LONG x = r.left; x < r.right; ++x) out.push_back(argb[static_cast<size_t>(y) * 400 + static_cast<size_t>(x)]);
  return out;
}

winsim::sciter::Loader FilesOf(const std::map<std::wstring, std::string>& files) {
  // The map is captured by value, so the loader stays valid after the caller's map is gone; one of
  // the tests passes a temporary. An unknown address gives an empty optional.
  return [files](const std::wstring& url) -> std::optional<std::string> {
    auto it = files.find(url);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// A page laid out before its window shows it has its font files added; the window's page, whose
// rules name the same bytes, still asks its host for them and draws in them.
TEST_F(KitWindowTest, APreparedPagesFontsAreThoseOfThePageThatShowsThem) {
  const std::string font = RenamedFont("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "DejaVu Serif", "Kit Prep One");
  if (font.empty()) GTEST_SKIP() << "no DejaVu Serif to make the page's font of";
  const std::string page = R"(<html><head><style>
    @font-face { font-family: "Prep One"; src: url(fonts/prep-one.ttf); }
    span { font-size: 20px; display: inline-block; }
    #prepared { font-family: "Prep One", sans-serif; }
    #serif { font-family: "DejaVu Serif"; }
    </style></head><body><div><span #prepared>illicit skill fill</span></div>
    <div><span #serif>illicit skill fill</span></div></body></html>)";
  const std::map<std::wstring, std::string> files = {{L"app://base/ui/fonts/prep-one.ttf", font}};
  // Counted before the preparation, so that the comparison afterwards shows whether elements of
  // the prepared document were released.
  const size_t live = winsim::sciter::LiveElementCount();
  winsim::sciter::PrepareDocument(page, L"app://base/ui/main.htm", FilesOf(files), 400, 300);
  EXPECT_EQ(winsim::sciter::LiveElementCount(), live) << "nothing of the prepared page stays";

  host_.files = files;
  // The window's page may come while the preparation still runs: it waits for it.
  std::thread other([&] { winsim::sciter::PrepareDocument(page, L"app://base/ui/other.htm", FilesOf(files), 400, 300); });
  Open(page);
  // Both pictures are taken while the other preparation may still be running.
  const std::vector<uint32_t> prepared = Glyphs(hwnd_, One("#prepared")), serif = Glyphs(hwnd_, One("#serif"));
  other.join();
  EXPECT_EQ(prepared, serif) << "drawn in the page's font";
  // The request is still expected although the same font was loaded by the preparation, since the
  // host decides what its page receives.
  EXPECT_NE(std::find(host_.asked.begin(), host_.asked.end(),
                      std::make_pair(std::wstring(L"app://base/ui/fonts/prep-one.ttf"), static_cast<UINT>(RT_DATA_FONT))),
            host_.asked.end())
      << "the host is asked for the font as without preparation";
}

// A prepared file that the page's host gives with other bytes is not the page's font: the page
// draws in what its host gave, though both files name the same family.
TEST_F(KitWindowTest, APreparedFontIsNotUsedWhereThePagesHostGivesOtherBytes) {
  // Both files get the same family name, so a mix-up by name is possible, and only the bytes
  // differ.
  const std::string regular = RenamedFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "DejaVu Sans", "Kit Prep Tw");
  const std::string bold = RenamedFont("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "DejaVu Sans", "Kit Prep Tw");
  if (regular.empty() || bold.empty()) GTEST_SKIP() << "no DejaVu Sans to make the page's fonts of";
  const std::string page = R"(<html><head><style>
    @font-face { font-family: "Prep Two"; src: url(fonts/prep-two.ttf); }
    span { font-size: 20px; display: inline-block; }
    #page { font-family: "Prep Two"; }
    #regular { font-family: "DejaVu Sans"; }
    #bold { font-family: "DejaVu Sans"; font-weight: bold; }
    </style></head><body><div><span #page>illicit skill fill</span></div><div><span #regular>illicit skill fill</span></div>
    <div><span #bold>illicit skill fill</span></div></body></html>)";
  winsim::sciter::PrepareDocument(page, L"app://base/ui/main.htm", FilesOf({{L"app://base/ui/fonts/prep-two.ttf", regular}}),
                                  400, 300);
  // The host serves the bold file under the address that gave the regular one during preparation.
  host_.files[L"app://base/ui/fonts/prep-two.ttf"] = bold;
  Open(page);
  // The regular and bold samples must look different, otherwise the last comparison would pass
  // with either file.
  ASSERT_NE(Glyphs(hwnd_, One("#regular")), Glyphs(hwnd_, One("#bold")));
  EXPECT_EQ(Glyphs(hwnd_, One("#page")), Glyphs(hwnd_, One("#bold"))) << "the host's file, not the prepared one";
}

namespace {
// #dd is a tree of options with check boxes: #main holds three options, one of which has two of
// its own, and #core is both checked and disabled. #lang is a plain drop-down without a chosen
// option in the markup, so its value starts as that of the first.
const char kTreePage[] = R"(<html><body style="margin:0; font-family: DejaVu Sans">
  <select #dd type="tree" multiple="checkbox" style="width:300px">
    <option #main><caption>Main Application</caption>
      <option #core checked disabled>Core</option>
      <option #convert>Convert</option>
      <option #explorer><caption>Windows Explorer</caption>
        <option #preview>Preview</option><option #thumb checked>Thumbnail</option>
      </option>
    </option>
    <option #edit>Edit</option>
  </select>
  <select #lang style="width:150px"><option #en value=0>English</option><option #de value=2>Deutsch</option>
    <option #ja value=7>Japanese</option></select>
</body></html>)";

// Reads the state afresh; a call that fails without writing leaves 0, which means no bit is set.
UINT StateOf(HELEMENT he) {
  UINT s = 0;
  SciterGetElementState(he, &s);
  return s;
}
}  // namespace

TEST_F(KitWindowTest, AClickOnATreeOptionsCheckBoxTogglesItsBranchThenAHandledMouseUpArrives) {
  Open(kTreePage, 400, 400);
  std::vector<Delivery> got;
  Recorder body{"body", &got, nullptr};
  // The body sits above the select, so what arrives here has already passed the tree's own
  // behaviour on its way up.
  SciterAttachEventHandler(One("body"), Recorder::Proc, &body);
  Seen seen;
  SciterWindowAttachEventHandler(hwnd_, Seen::Proc, &seen, HANDLE_BEHAVIOR_EVENT);
  UINT atMouseUp = 0;
  // Reads an option's state at the moment the handled mouse-up arrives. This shows the order of
  // toggling and event, which the state after the click cannot.
  struct Probe {
    HELEMENT option;
    UINT* state;
    static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
      auto* self = static_cast<Probe*>(tag);
      if (group == HANDLE_MOUSE && static_cast<MOUSE_PARAMS*>(params)->cmd == (MOUSE_UP | HANDLED))
        SciterGetElementState(self->option, self->state);
      return FALSE;
    }
  } probe{One("#edit"), &atMouseUp};
  SciterAttachEventHandler(One("body"), Probe::Proc, &probe);

  // A real click on the check box of "Edit".
  RECT edit{};
  // The option is found by its layout; a point 10 pixels in from its left edge is on the check box
  // in front of the label.
  SciterGetElementLocation(One("#edit"), &edit, VIEW_RELATIVE | BORDER_BOX);
  LPARAM at = MAKELPARAM(edit.left + 10, (edit.top + edit.bottom) / 2);
  // Sent as window messages, so the click takes the whole way through hit test, mouse events and
  // behaviour.
  SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(hwnd_, WM_LBUTTONUP, 0, at);
  EXPECT_TRUE(StateOf(One("#edit")) & STATE_CHECKED);
  EXPECT_TRUE(atMouseUp & STATE_CHECKED) << "toggled before the handled mouse-up";
  auto ups = OfGroup(got, HANDLE_MOUSE, MOUSE_UP);
  ASSERT_FALSE(ups.empty());
  // In numbers, HANDLED is 65536 and MOUSE_UP is 3.
  EXPECT_EQ(ups.back().cmd, static_cast<UINT>(MOUSE_UP | HANDLED)) << "65539 at the body, bubbling";
  ASSERT_FALSE(seen.events.empty());
  // As for a plain select, the source is the option and the target the select around it.
  EXPECT_EQ(seen.events.back(), (std::pair<UINT, std::string>{SELECT_SELECTION_CHANGED, "edit"}));
  EXPECT_EQ(seen.targets.back(), One("#dd"));

  // A parent: its branch follows, a disabled option keeps its state; again, all off.
  SciterSetElementState(One("#main"), STATE_INCOMPLETE, 0, TRUE);
  winsim::sciter::ClickElement(One("#main"));
  for (const char* id : {"#main", "#convert", "#explorer", "#preview", "#thumb"}) {
    EXPECT_TRUE(StateOf(One(id)) & STATE_CHECKED) << id;
    EXPECT_FALSE(StateOf(One(id)) & STATE_INCOMPLETE) << id;
  }
  // With the branch checked as a whole, the same click now clears it, at each depth.
  winsim::sciter::ClickElement(One("#main"));
  for (const char* id : {"#main", "#convert", "#explorer", "#preview", "#thumb"})
    EXPECT_FALSE(StateOf(One(id)) & STATE_CHECKED) << id;
  // #core was checked in the markup and is disabled. It kept its mark although its parent was just
  // switched off.
  EXPECT_TRUE(StateOf(One("#core")) & STATE_CHECKED) << "disabled: untouched";
  winsim::sciter::ClickElement(One("#core"));
  EXPECT_TRUE(StateOf(One("#core")) & STATE_CHECKED) << "a disabled option takes no click";
  // #preview shares its parent with #thumb, so the second check shows that the toggle does not
  // spread sideways.
  winsim::sciter::ClickElement(One("#preview"));
  EXPECT_TRUE(StateOf(One("#preview")) & STATE_CHECKED);
  EXPECT_FALSE(StateOf(One("#thumb")) & STATE_CHECKED) << "a leaf is only itself";
}

TEST_F(KitWindowTest, ADropDownOpensOnAClickAndAClickOnARowChoosesIt) {
  Open(kTreePage, 400, 400);
  Seen seen;
  SciterWindowAttachEventHandler(hwnd_, Seen::Proc, &seen, HANDLE_BEHAVIOR_EVENT);
  // Coordinates are those of the window's client area. Press and release at the same point make a
  // click.
  auto click = [&](LONG x, LONG y) {
    SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  };
  auto value = [&] {
    VALUE v;
    ValueInit(&v);
    SciterGetValue(One("#lang"), &v);
    ValueToString(&v, CVT_SIMPLE);
    LPCWSTR chars = nullptr;
    UINT n = 0;
    ValueStringData(&v, &chars, &n);
    // An empty value may come without a character pointer, so an empty text stands in for it; the
    // length says how much is used.
    std::wstring out(chars ? chars : L"", n);
    ValueClear(&v);
    return out;
  };
  RECT face{};
  SciterGetElementLocation(One("#lang"), &face, VIEW_RELATIVE | BORDER_BOX);
  // No option is selected in the markup, and the value is that of the first one.
  EXPECT_EQ(value(), L"0");
  click(face.left + 20, (face.top + face.bottom) / 2);
  EXPECT_TRUE(StateOf(One("#lang")) & STATE_OWNS_POPUP) << "open";
  // The rows lie over the page: find Japanese by pointing at them.
  POINT ja{-1, -1};
  for (LONG y = face.bottom; y < 400 && ja.y < 0; ++y) {
    HELEMENT he = nullptr;
    SciterFindElement(hwnd_, POINT{face.left + 10, y}, &he);
    if (he == One("#ja")) ja = POINT{face.left + 10, y};
  }
  ASSERT_GE(ja.y, 0) << "the list is there to click";
  // Emptied after the list is open, so the events checked below come from choosing a row.
  seen = Seen{};
  click(ja.x, ja.y);
  EXPECT_EQ(value(), L"7");
  EXPECT_FALSE(StateOf(One("#lang")) & STATE_OWNS_POPUP) << "the choice closes it";
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), (std::pair<UINT, std::string>{SELECT_SELECTION_CHANGED, "ja"}));
  EXPECT_EQ(seen.targets.back(), One("#lang"));

  // Opened a second time, to show that it can also be closed without choosing.
  click(face.left + 20, (face.top + face.bottom) / 2);
  EXPECT_TRUE(StateOf(One("#lang")) & STATE_OWNS_POPUP);
  // A point near the lower right corner of the window, away from the list. The value has to stay
  // at 7.
  click(380, 390);
  EXPECT_FALSE(StateOf(One("#lang")) & STATE_OWNS_POPUP) << "a click elsewhere closes it";
  EXPECT_EQ(value(), L"7");
  // The list is closed here, so the option is chosen without its row being on screen.
  winsim::sciter::ClickElement(One("#de"));  // as the automation clicks an option by selector
  EXPECT_EQ(value(), L"2");
}
