// The X view of windows: a shown kit window appears on a display with its title and its page's
// painting, X clicks reach the page as mouse messages, and hiding, closing and destroying follow.
#include "fresh_machine.h"
#include "sciter_helpers.h"

#include "winsim/sciter_window.h"
#include "winsim/winuser.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A virtual display of its own: Xvfb picks a free display number and tells it on a pipe.
class VirtualDisplay {
 public:
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

LRESULT CALLBACK KitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  BOOL handled = FALSE;
  LRESULT r = SciterProcND(hwnd, msg, wParam, lParam, &handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wParam, lParam);
}

struct Clicks {
  int count = 0;
  static BOOL SC_CALLBACK Proc(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    if (group != HANDLE_BEHAVIOR_EVENT) return FALSE;
    auto* p = static_cast<BEHAVIOR_EVENT_PARAMS*>(params);
    if (p->cmd != BUTTON_CLICK) return FALSE;
    ++static_cast<Clicks*>(tag)->count;
    HELEMENT root = nullptr;
    SciterGetRootElement(DocumentWindowOf(p->he), &root);
    auto out = sciter_test::Select(root, "#out");
    if (!out.empty()) SciterSetElementText(out[0], L"clicked", 7);
    return TRUE;
  }
  static HWND DocumentWindowOf(HELEMENT he) { return winsim::sciter::DocumentWindow(winsim::sciter::DocumentOf(he)); }
};

class X11ViewTest : public ::testing::Test {
 protected:
  // One display for the suite: a process keeps the display it first opened for its life.
  static void SetUpTestSuite() {
    if (!OnPath("Xvfb")) return;
    display_ = new VirtualDisplay;
    if (!display_->Start()) TearDownTestSuite();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(display_, nullptr) << "Xvfb did not start";
    setenv("DISPLAY", display_->Name().c_str(), 1);
    unsetenv("WINSIM_HEADLESS");
    dpy_ = XOpenDisplay(display_->Name().c_str());
    ASSERT_NE(dpy_, nullptr);
    WNDCLASSEXW wc{}, existing{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = KitProc;
    wc.lpszClassName = L"X11ViewHost";
    if (!GetClassInfoExW(nullptr, wc.lpszClassName, &existing)) RegisterClassExW(&wc);
  }
  void TearDown() override {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Runs the window's messages until done holds, for at most five seconds.
  bool PumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      if (done()) return true;
      usleep(20000);
    }
    return false;
  }
  ::Window FindByTitle(const std::string& title) {
    ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }
  // Presses and lets go the display's first button over the middle of the page's element.
  void ClickOn(::Window xw, const char* selector) {
    HELEMENT root = nullptr;
    SciterGetRootElement(hwnd_, &root);
    RECT box{};
    ASSERT_EQ(SciterGetElementLocation(sciter_test::Select(root, selector).at(0), &box, ROOT_RELATIVE | BORDER_BOX),
              SCDOM_OK);
    int rx = 0, ry = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy_, xw, DefaultRootWindow(dpy_), (box.left + box.right) / 2, (box.top + box.bottom) / 2,
                          &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
  }
  // What the window manager sends when the user closes the X window.
  void AskToClose(::Window xw) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = xw;
    close.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, xw, False, NoEventMask, &close);
    XFlush(dpy_);
  }
  int MapState(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) ? a.map_state : -1;
  }
  // The X window's pixels as 0xRRGGBB.
  std::vector<uint32_t> Grab(::Window w, int width, int height) {
    std::vector<uint32_t> px;
    XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return px;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) px.push_back(static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return px;
  }
  // The kit's own PNG painting of the window's page, decoded to 0xRRGGBB.
  std::vector<uint32_t> KitPainting(int width, int height) {
    std::string png;
    EXPECT_EQ(winsim::sciter::RenderToPngBytes(winsim::sciter::WindowDocument(hwnd_), width, height, &png), SCDOM_OK);
    struct Reader {
      const std::string* data;
      size_t at = 0;
      static cairo_status_t Read(void* self, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(self);
        if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      }
    } reader{&png};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(Reader::Read, &reader);
    std::vector<uint32_t> px;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(s) == width &&
        cairo_image_surface_get_height(s) == height) {
      const unsigned char* data = cairo_image_surface_get_data(s);
      int stride = cairo_image_surface_get_stride(s);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          px.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF);
    }
    cairo_surface_destroy(s);
    return px;
  }
  // Same size and no more than a few pixels off by more than a little.
  static bool NearlyEqual(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.empty() || a.size() != b.size()) return false;
    size_t off = 0;
    for (size_t i = 0; i < a.size(); ++i)
      for (int shift = 0; shift < 24; shift += 8) {
        int d = static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF);
        if (d > 8 || d < -8) {
          ++off;
          break;
        }
      }
    return off * 200 <= a.size();
  }

  static VirtualDisplay* display_;
  winsim::testing::FreshMachine machine_;
  Display* dpy_ = nullptr;
  HWND hwnd_ = nullptr;
};

VirtualDisplay* X11ViewTest::display_ = nullptr;

TEST_F(X11ViewTest, AShownKitWindowIsPaintedClickedHiddenAndClosedOnTheDisplay) {
  const int width = 240, height = 120;
  hwnd_ = CreateWindowExW(0, L"X11ViewHost", L"Tarn view", WS_POPUP, 40, 30, width, height, nullptr, nullptr,
                          nullptr, nullptr);
  ASSERT_NE(hwnd_, nullptr);
  std::string html =
      "<html><body style='margin:0;background:#fff'>"
      "<button #go style='margin:10px;width:120px;height:40px;background:#3060c0;color:#fff'>Go</button>"
      "<p #out style='margin:10px;font-size:20px'>waiting</p></body></html>";
  ASSERT_TRUE(SciterLoadHtml(hwnd_, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()),
                             L"app://base/ui/view.htm"));
  Clicks clicks;
  SciterWindowAttachEventHandler(hwnd_, Clicks::Proc, &clicks, HANDLE_ALL);
  ShowWindow(hwnd_, SW_SHOW);
  ::Window xw = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xw = FindByTitle("Tarn view")) && MapState(xw) == IsViewable; }));
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy_, xw, &attrs);
  EXPECT_EQ(attrs.width, width);
  EXPECT_EQ(attrs.height, height);
  std::vector<uint32_t> before = KitPainting(width, height);
  EXPECT_TRUE(PumpUntil([&] { return NearlyEqual(Grab(xw, width, height), before); }));

  // A click on the button, as the display's pointer makes it.
  ClickOn(xw, "#go");
  ASSERT_TRUE(PumpUntil([&] { return clicks.count == 1; }));
  HELEMENT root = nullptr;
  SciterGetRootElement(hwnd_, &root);
  EXPECT_EQ(sciter_test::Text(sciter_test::Select(root, "#out").at(0)), L"clicked");
  // The changed page is painted again.
  std::vector<uint32_t> after = KitPainting(width, height);
  EXPECT_FALSE(NearlyEqual(before, after));
  EXPECT_TRUE(PumpUntil([&] { return NearlyEqual(Grab(xw, width, height), after); }));

  // A new title follows; hiding unmaps, showing maps again.
  SetWindowTextW(hwnd_, L"Tarn view 2");
  EXPECT_TRUE(PumpUntil([&] { return FindByTitle("Tarn view 2") == xw; }));
  ShowWindow(hwnd_, SW_HIDE);
  EXPECT_TRUE(PumpUntil([&] { return MapState(xw) == IsUnmapped; }));
  ShowWindow(hwnd_, SW_SHOW);
  EXPECT_TRUE(PumpUntil([&] { return MapState(xw) == IsViewable; }));

  // Closing the X window closes the window through its queue; its X window goes with it.
  AskToClose(xw);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd_); }));
  EXPECT_TRUE(PumpUntil([&] { return FindByTitle("Tarn view 2") == 0; }));
}

// As under a modal box: the display's clicks and its close request do not reach a disabled
// window, and reach it again once it is enabled.
TEST_F(X11ViewTest, ADisabledWindowTakesNoClickAndNoCloseFromTheDisplay) {
  hwnd_ = CreateWindowExW(0, L"X11ViewHost", L"Tarn disabled", WS_POPUP, 40, 30, 240, 120, nullptr, nullptr,
                          nullptr, nullptr);
  ASSERT_NE(hwnd_, nullptr);
  std::string html =
      "<html><body style='margin:0'><button #go style='margin:10px;width:120px;height:40px'>Go</button>"
      "<p #out>waiting</p></body></html>";
  ASSERT_TRUE(SciterLoadHtml(hwnd_, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()),
                             L"app://base/ui/view.htm"));
  Clicks clicks;
  SciterWindowAttachEventHandler(hwnd_, Clicks::Proc, &clicks, HANDLE_ALL);
  ShowWindow(hwnd_, SW_SHOW);
  ::Window xw = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xw = FindByTitle("Tarn disabled")) && MapState(xw) == IsViewable; }));
  std::vector<UINT> reached;
  EnableWindow(hwnd_, FALSE);
  ClickOn(xw, "#go");
  AskToClose(xw);
  XSync(dpy_, False);
  // Nothing can be waited for here: the window is watched for a while and must stay untouched.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.hwnd == hwnd_ && (m.message == WM_LBUTTONDOWN || m.message == WM_LBUTTONUP || m.message == WM_CLOSE))
        reached.push_back(m.message);
      DispatchMessageW(&m);
    }
    usleep(20000);
  }
  EXPECT_TRUE(reached.empty()) << reached.size() << " input messages reached the disabled window";
  EXPECT_EQ(clicks.count, 0);
  ASSERT_TRUE(IsWindow(hwnd_));

  EnableWindow(hwnd_, TRUE);
  ClickOn(xw, "#go");
  ASSERT_TRUE(PumpUntil([&] { return clicks.count == 1; }));
  AskToClose(xw);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd_); }));
}

TEST_F(X11ViewTest, AWindowWithoutAPageShowsAPlainBackground) {
  hwnd_ = CreateWindowExW(0, L"X11ViewHost", L"Plain", WS_POPUP | WS_VISIBLE, 0, 0, 50, 40, nullptr, nullptr,
                          nullptr, nullptr);
  HWND hidden = CreateWindowExW(0, L"X11ViewHost", L"Hidden", WS_POPUP, 0, 0, 50, 40, nullptr, nullptr, nullptr,
                                nullptr);
  ::Window xw = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xw = FindByTitle("Plain")) && MapState(xw) == IsViewable; }));
  EXPECT_EQ(FindByTitle("Hidden"), 0u);
  DestroyWindow(hidden);
  EXPECT_TRUE(PumpUntil([&] {
    auto px = Grab(xw, 50, 40);
    return !px.empty() && px.front() == px.back() && px.front() == 0xF0F0F0;
  }));
  DestroyWindow(hwnd_);
  EXPECT_TRUE(PumpUntil([&] { return FindByTitle("Plain") == 0; }));
}

}  // namespace
