// The X view of top-level windows. One thread owns the display connection: the window
// functions only tell it which windows changed, and it answers the display's events by
// posting messages into the windows' queues, so every procedure still runs on its own thread.
#include "user/x11_view.h"

#include "user/internal.h"
#include "winsim/sciter_window.h"
#include "winsim/strings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winsim::user {

namespace {

// Separate bits, so that several requests for one window merge with OR into a single entry: 1 | 2
// = 3.
constexpr unsigned kSync = 1, kRepaint = 2;

// What the X server was last told about one window. Sync compares it with the window's present
// state and sends only the differences. The entry outlives hiding and goes when the window no
// longer exists.
struct View {
  ::Window xid = 0;
  int width = 0, height = 0;
  std::wstring title;
  bool mapped = false;
};

// The open connection and the state of its thread. Other threads may touch only pending, under
// lock, and the write end of wake; everything that uses dpy after Open belongs to the X thread, so
// those calls need no lock.
struct Display_ {
  ::Display* dpy = nullptr;
  // A pipe that interrupts poll: Request writes to end 1, Run waits on and drains end 0.
  int wake[2] = {-1, -1};
  Atom wmProtocols = 0, wmDelete = 0, netWmName = 0, utf8 = 0;
  std::mutex lock;                      // guards pending
  std::map<HWND, unsigned> pending;
  std::map<HWND, View> views;           // X thread only
  std::map<::Window, HWND> byXid;       // X thread only
};

std::mutex g_openLock;
// Set once, after the connection is complete, and never reset. A lost connection is marked in
// g_dead instead, so a thread that has loaded the pointer can keep using it.
std::atomic<Display_*> g_display{nullptr};
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::string& g_failedDisplay = *new std::string;  // a display that could not be opened is not tried again
std::atomic<bool> g_dead{false};

int IgnoreErrors(::Display*, XErrorEvent*) { return 0; }  // a window gone meanwhile is no fault
// Xlib calls this when the connection breaks. Returning does not by itself save the process: Xlib
// then calls the exit handler, which by default ends it, so Open installs OnIoExit as well.
int OnIoError(::Display*) {
  g_dead = true;
  return 0;
}
// A lost display leaves the windows headless instead of ending the process.
void OnIoExit(::Display*, void*) { g_dead = true; }

struct WindowState {
  bool exists = false, shown = false;
  RECT rect{};
  std::wstring title;
};

// Copies what Sync needs while the table is locked, so that the slower X calls run without that
// lock. A handle that is not found returns exists = false, which Sync takes as the order to drop
// the view.
WindowState ReadState(HWND hwnd) {
  WindowState s;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  WindowPtr w = Find(hwnd);
  if (!w) return s;
  s.exists = true;
  // WS_CHILD alone does not make a child here: a window with that style but no parent still counts
  // as top-level.
  bool topLevel = !((w->style & WS_CHILD) && w->parent) && !w->messageOnly && w->thread;
  s.shown = topLevel && (w->style & WS_VISIBLE) && !w->destroying;
  s.rect = w->rect;
  s.title = w->title;
  return s;
}

// Sets the title twice: the older name property for window managers that read only that, and
// _NET_WM_NAME, which is declared as UTF-8 and so keeps characters outside Latin-1.
void SetTitle(Display_* d, const View& v) {
  std::string utf8 = ToUtf8(v.title);
  XStoreName(d->dpy, v.xid, utf8.c_str());
  XChangeProperty(d->dpy, v.xid, d->netWmName, d->utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
}

// Draws the whole window from its page, or in one plain colour if it has no document or rendering
// fails. An unmapped window is skipped, since its next mapping brings an Expose that paints it.
void Paint(Display_* d, HWND hwnd, const View& v) {
  if (!v.mapped) return;
  std::vector<uint32_t> argb;
  auto doc = winsim::sciter::WindowDocument(hwnd);
  if (!doc || winsim::sciter::RenderToPixels(doc, v.width, v.height, &argb) != SCDOM_OK)
    argb.assign(static_cast<size_t>(v.width) * static_cast<size_t>(v.height), 0xFFF0F0F0u);  // the dialog face
  // Cairo decides the row length in bytes, so the pixels are copied row by row instead of assuming
  // that rows follow each other without padding.
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, v.width);
  std::vector<unsigned char> rows(static_cast<size_t>(stride) * static_cast<size_t>(v.height));
  for (int y = 0; y < v.height; ++y)
    std::memcpy(&rows[static_cast<size_t>(y) * static_cast<size_t>(stride)],
                &argb[static_cast<size_t>(y) * static_cast<size_t>(v.width)], static_cast<size_t>(v.width) * 4);
  // Cairo does not copy the pixels: rows must stay alive and unresized until image is destroyed
  // below.
  cairo_surface_t* image =
      cairo_image_surface_create_for_data(rows.data(), CAIRO_FORMAT_ARGB32, v.width, v.height, stride);
  int screen = DefaultScreen(d->dpy);
  cairo_surface_t* target =
      cairo_xlib_surface_create(d->dpy, v.xid, DefaultVisual(d->dpy, screen), v.width, v.height);
  cairo_t* cr = cairo_create(target);
  // SOURCE replaces the old pixels. The default operator would blend, and translucent pixels would
  // let the previous picture show through.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  cairo_surface_destroy(image);
  XFlush(d->dpy);
}

// Brings one X window in line with its window: destroys it if the window is gone, unmaps it if
// hidden, otherwise creates, resizes, renames, maps or repaints it as needed. It reads the state
// afresh, so several changes queued together need only one pass.
void Sync(Display_* d, HWND hwnd, unsigned what) {
  WindowState s = ReadState(hwnd);
  auto it = d->views.find(hwnd);
  if (!s.exists) {
    if (it != d->views.end()) {
      XDestroyWindow(d->dpy, it->second.xid);
      // Erased together with the view, so that events still queued for the old X window find no
      // entry in OnEvent and are dropped.
      d->byXid.erase(it->second.xid);
      d->views.erase(it);
    }
    return;
  }
  // A hidden window keeps its X window and its old size and title in the view. The comparisons
  // below catch up when it is shown again.
  if (!s.shown) {
    if (it != d->views.end() && it->second.mapped) {
      XUnmapWindow(d->dpy, it->second.xid);
      it->second.mapped = false;
    }
    return;
  }
  // X refuses a window of zero width or height, so an empty rectangle such as left 10, right 10
  // becomes 1 wide.
  int width = std::max<int>(s.rect.right - s.rect.left, 1), height = std::max<int>(s.rect.bottom - s.rect.top, 1);
  if (it == d->views.end()) {
    View v;
    int screen = DefaultScreen(d->dpy);
    v.xid = XCreateSimpleWindow(d->dpy, RootWindow(d->dpy, screen), s.rect.left, s.rect.top,
                                static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0,
                                WhitePixel(d->dpy, screen));
    XSelectInput(d->dpy, v.xid, ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    // Asks the window manager to send a message when the close box is used. Without this it may
    // cut the client's connection, which all the windows share.
    XSetWMProtocols(d->dpy, v.xid, &d->wmDelete, 1);
    XSizeHints hints{};
    // Marks the position and size as chosen by the user, which window managers generally respect
    // over their own placement.
    hints.flags = USPosition | USSize;
    hints.x = s.rect.left;
    hints.y = s.rect.top;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d->dpy, v.xid, &hints);
    v.width = width;
    v.height = height;
    v.title = s.title;
    SetTitle(d, v);
    d->byXid[v.xid] = hwnd;
    it = d->views.emplace(hwnd, v).first;
  }
  View& v = it->second;
  if (v.width != width || v.height != height) {
    v.width = width;
    v.height = height;
    XMoveResizeWindow(d->dpy, v.xid, s.rect.left, s.rect.top, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    // The old picture has the old size, so a resize forces a paint even if only kSync was asked
    // for.
    what |= kRepaint;
  }
  if (v.title != s.title) {
    v.title = s.title;
    SetTitle(d, v);
  }
  if (!v.mapped) {
    XMapWindow(d->dpy, v.xid);  // painted on its Expose
    v.mapped = true;
  } else if (what & kRepaint) {
    Paint(d, hwnd, v);
  }
  XFlush(d->dpy);
}

// Turns one X event into a paint or a posted message. Nothing here calls a window procedure.
void OnEvent(Display_* d, XEvent& e) {
  auto it = d->byXid.find(e.xany.window);
  if (it == d->byXid.end()) return;
  HWND hwnd = it->second;
  // A disabled window takes no input, its close box included: a modal box over it is answered first.
  bool takesInput = IsWindowEnabled(hwnd) != FALSE;
  switch (e.type) {
    case Expose:
      // count tells how many Expose events are still to follow. Paint redraws everything, so of a
      // run 2, 1, 0 only the last one paints.
      if (e.xexpose.count == 0) {
        auto v = d->views.find(hwnd);
        if (v != d->views.end()) Paint(d, hwnd, v->second);
      }
      break;
    case ButtonPress:
    case ButtonRelease: {
      bool down = e.type == ButtonPress;
      // Stays 0 for other buttons, the wheel among them, and such events are dropped.
      UINT msg = 0;
      if (e.xbutton.button == Button1) msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      if (e.xbutton.button == Button3) msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
      if (!msg || !takesInput) break;
      WPARAM keys = 0;
      // A press reports its own button as held down; a release posts 0.
      if (down) keys |= e.xbutton.button == Button1 ? MK_LBUTTON : MK_RBUTTON;
      PostInputMessage(hwnd, msg, keys, MAKELPARAM(e.xbutton.x, e.xbutton.y));
      break;
    }
    case ClientMessage:
      if (takesInput && e.xclient.message_type == d->wmProtocols &&
          static_cast<Atom>(e.xclient.data.l[0]) == d->wmDelete)
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
      break;
  }
}

// The X thread's loop: take the queued work, handle the events, then sleep until the server or
// Request has something new. It ends once the connection is lost.
void Run(Display_* d) {
  int xfd = ConnectionNumber(d->dpy);
  while (!g_dead) {
    std::map<HWND, unsigned> work;
    {
      std::lock_guard<std::mutex> lock(d->lock);
      // Swapping empties the queue in one step, so Request never has to wait for the lock while
      // windows are synced and painted.
      work.swap(d->pending);
    }
    for (auto& [hwnd, what] : work) Sync(d, hwnd, what);
    // Xlib may already have read events into its own queue, where poll on the socket cannot see
    // them, so that queue must be empty before the thread sleeps.
    while (!g_dead && XPending(d->dpy)) {
      XEvent e;
      XNextEvent(d->dpy, &e);
      OnEvent(d, e);
    }
    if (g_dead) break;
    {
      std::lock_guard<std::mutex> lock(d->lock);
      // Work may have arrived while events were handled. Anything queued after this check also
      // writes to the pipe, so the poll below returns at once.
      if (!d->pending.empty()) continue;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    char buf[64];
    // The bytes carry no data and are simply discarded. Request fills pending before it writes, so
    // the work behind each byte read here is found on the next round.
    while (read(d->wake[0], buf, sizeof buf) > 0) {
    }
  }
}

// Returns the shared connection, opening it on first use, or null when the view is off. After a
// failure the same DISPLAY value is not tried again, but a different one is.
Display_* Open() {
  const char* headless = std::getenv("WINSIM_HEADLESS");
  const char* name = std::getenv("DISPLAY");
  if ((headless && std::string(headless) == "1") || !name || !*name) return nullptr;
  std::lock_guard<std::mutex> lock(g_openLock);
  // Another thread may have opened the display while this one waited for the lock.
  if (Display_* d = g_display.load()) return d;
  if (g_dead || g_failedDisplay == name) return nullptr;
  ::Display* dpy = XOpenDisplay(name);
  if (!dpy) {
    g_failedDisplay = name;
    return nullptr;
  }
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(dpy, OnIoExit, nullptr);
  // Keeps a program started by this process from inheriting the connection.
  fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
  auto* d = new Display_;  // lives as long as the process, like its thread
  d->dpy = dpy;
  // Non-blocking on both ends: the drain in Run stops when the pipe is empty, and Request cannot
  // hang on a full one.
  if (pipe2(d->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    delete d;
    g_failedDisplay = name;
    return nullptr;
  }
  d->wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  d->wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  d->netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
  d->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // Started only after the atoms are fetched, because from here on the connection belongs to that
  // thread.
  std::thread(Run, d).detach();
  g_display = d;
  return d;
}

// Queues work for the X thread and wakes it. The entry must be stored before the byte is written,
// or the thread could wake, find nothing and sleep again.
void Request(Display_* d, HWND hwnd, unsigned what) {
  {
    std::lock_guard<std::mutex> lock(d->lock);
    d->pending[hwnd] |= what;
  }
  char c = 1;
  // A failed write on a full pipe loses nothing: the unread bytes already there wake the thread.
  [[maybe_unused]] ssize_t n = write(d->wake[1], &c, 1);
}

}  // namespace

void ViewStateChanged(HWND hwnd) {
  Display_* d = g_display.load();
  if (!d) {
    // Only a window that is really visible opens the display, so programs that merely create
    // hidden windows never connect.
    if (!ReadState(hwnd).shown) return;
    d = Open();
  }
  if (d && !g_dead) Request(d, hwnd, kSync | kRepaint);
}

void ViewPageChanged(HWND hwnd) {
  // What the page shows changed: the window owes a paint.
  if (hwnd) Invalidate(hwnd);
  Display_* d = g_display.load();
  if (d && hwnd && !g_dead) Request(d, hwnd, kRepaint);
}

}  // namespace winsim::user
