// The automation channel: a Unix socket per process in the machine's root, answering one JSON
// request per line. Reads run under the kit's lock; clicks and typing run on the window's
// thread, through its message queue.
#include "internal/bounded_json.h"
#include "user/internal.h"

#include "winsim/machine.h"
#include "winsim/notifyicon.h"
#include "winsim/sciter_window.h"
#include "winsim/strings.h"
#include "winsim/ui_automation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace winsim::user {

namespace {

using nlohmann::json;

std::mutex g_serverMutex;
int g_listenFd = -1;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::string& g_socketPath = *new std::string;
std::string& g_serverRoot = *new std::string;

uint64_t Num(HWND h) { return reinterpret_cast<uintptr_t>(h); }
HWND Hwnd(const json& j) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(j.get<uint64_t>())); }
json RectJson(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }


// A socket address for path; a path too long for sun_path goes through the folder's descriptor.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  int dirFd = -1;
  ~Address() {
    if (dirFd >= 0) close(dirFd);
  }
};

bool MakeAddress(const std::string& path, Address* a) {
  a->addr.sun_family = AF_UNIX;
  std::string use = path;
  if (path.size() >= sizeof(a->addr.sun_path)) {
    std::string dir = path.substr(0, path.rfind('/'));
    a->dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->dirFd < 0) return false;
    use = "/proc/self/fd/" + std::to_string(a->dirFd) + path.substr(path.rfind('/'));
    if (use.size() >= sizeof(a->addr.sun_path)) return false;
  }
  std::memcpy(a->addr.sun_path, use.c_str(), use.size() + 1);
  a->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + use.size() + 1);
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Serve(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    return;
  }
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.empty()) continue;
      json reply;
      try {
        reply = winsim::ui::Handle(winsim::detail::ParseBoundedJson(line));
      } catch (const std::exception& e) {
        reply = json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
      }
      if (!WriteAll(fd, reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
        close(fd);
        return;
      }
    }
    if (buffer.size() > (1u << 20)) break;  // no request is that long
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
}

void AcceptLoop(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // closed by a machine change
    }
    std::thread(Serve, fd).detach();
  }
}

void StopLocked() {
  if (g_listenFd < 0) return;
  shutdown(g_listenFd, SHUT_RDWR);
  close(g_listenFd);
  g_listenFd = -1;
  if (!g_socketPath.empty()) unlink(g_socketPath.c_str());
  g_socketPath.clear();
}

}  // namespace

void EnsureAutomation() {
  static std::once_flag hook;
  std::call_once(hook, [] {
    OnMachineReset([] {
      std::lock_guard<std::mutex> lock(g_serverMutex);
      StopLocked();
    });
  });
  std::string root = MachineRoot();
  std::lock_guard<std::mutex> lock(g_serverMutex);
  if (g_listenFd >= 0 && g_serverRoot == root) return;
  StopLocked();
  std::string dir = root + "/.ui";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  chmod(dir.c_str(), 0700);
  std::string path = dir + "/" + std::to_string(getpid()) + ".sock";
  Address a;
  if (!MakeAddress(path, &a)) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    unlink(path.c_str());
    return;
  }
  g_listenFd = fd;
  g_socketPath = path;
  g_serverRoot = root;
  std::thread(AcceptLoop, fd).detach();
}

}  // namespace winsim::user

namespace winsim::ui {

namespace {

using nlohmann::json;
using namespace winsim::user;
namespace kit = winsim::sciter;

json Fail(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

std::wstring Page(HWND hwnd) {
  auto doc = kit::WindowDocument(hwnd);
  return doc ? kit::BaseUrl(doc) : L"";
}

volatile int* volatile g_nowhere = nullptr;
// Left to fault: neither the compiler nor a sanitizer may take the write away first.
__attribute__((noinline, no_sanitize("undefined"))) void NullWrite() { *g_nowhere = 1; }

// The window a request names, else the kit window nearest the top that is visible, else any.
HWND TargetWindow(const json& req) {
  if (req.contains("hwnd")) return Hwnd(req["hwnd"]);
  auto kitWindows = kit::KitWindowHandles();
  auto has = [&](HWND h) { return std::find(kitWindows.begin(), kitWindows.end(), h) != kitWindows.end(); };
  HWND any = nullptr;
  for (auto& w : TopLevelWindows()) {
    std::vector<HWND> candidates{w->hwnd};
    for (auto& c : AllWindows())
      if (GetAncestor(c->hwnd, GA_ROOT) == w->hwnd && c->hwnd != w->hwnd) candidates.push_back(c->hwnd);
    for (HWND h : candidates)
      if (has(h) && kit::WindowDocument(h)) {
        if (IsWindowVisible(h)) return h;
        if (!any) any = h;
      }
  }
  return any;
}

void CollectMatches(HELEMENT root, const std::string& css, std::vector<HELEMENT>& out) {
  SciterSelectElements(
      root, css.c_str(),
      [](HELEMENT he, LPVOID p) -> BOOL {
        static_cast<std::vector<HELEMENT>*>(p)->push_back(he);
        return FALSE;
      },
      &out);
  // Into frames as well: a test looks for what the user sees.
  std::vector<HELEMENT> frames;
  SciterSelectElements(
      root, "frame",
      [](HELEMENT he, LPVOID p) -> BOOL {
        static_cast<std::vector<HELEMENT>*>(p)->push_back(he);
        return FALSE;
      },
      &frames);
  for (HELEMENT f : frames) {
    HELEMENT inner = nullptr;
    if (kit::FrameDocument(f) && SciterGetNthChild(f, 0, &inner) == SCDOM_OK && inner) {
      BOOL self = FALSE;
      HELEMENT found = nullptr;
      SciterSelectParent(inner, css.c_str(), 1, &found);
      self = found != nullptr;
      if (self) out.push_back(inner);
      CollectMatches(inner, css, out);
    }
  }
}

std::vector<HELEMENT> Matches(HWND hwnd, const std::string& css) {
  std::vector<HELEMENT> out;
  HELEMENT root = nullptr;
  if (SciterGetRootElement(hwnd, &root) != SCDOM_OK || !root) return out;
  HELEMENT self = nullptr;
  SciterSelectParent(root, css.c_str(), 1, &self);
  if (self) out.push_back(root);
  CollectMatches(root, css, out);
  return out;
}

void ReceiveWide(LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }
void ReceiveNarrow(LPCSTR s, UINT n, LPVOID p) { static_cast<std::string*>(p)->assign(s, n); }
void ReceiveBytes(LPCBYTE s, UINT n, LPVOID p) { static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(s), n); }

json Describe(HELEMENT he) {
  json e;
  UINT uid = 0, state = 0, count = 0;
  SciterGetElementUID(he, &uid);
  SciterGetElementState(he, &state);
  std::string tag, html;
  std::wstring text;
  SciterGetElementTypeCB(he, ReceiveNarrow, &tag);
  SciterGetElementTextCB(he, ReceiveWide, &text);
  SciterGetElementHtmlCB(he, TRUE, ReceiveBytes, &html);
  json attrs = json::object();
  SciterGetAttributeCount(he, &count);
  for (UINT i = 0; i < count; ++i) {
    std::string name;
    std::wstring value;
    SciterGetNthAttributeNameCB(he, i, ReceiveNarrow, &name);
    SciterGetNthAttributeValueCB(he, i, ReceiveWide, &value);
    attrs[name] = ToUtf8(value);
  }
  BOOL visible = FALSE, enabled = FALSE;
  SciterIsElementVisible(he, &visible);
  SciterIsElementEnabled(he, &enabled);
  e["uid"] = uid;
  e["tag"] = tag;
  e["id"] = attrs.value("id", "");
  e["text"] = ToUtf8(text);
  e["html"] = html;
  e["attributes"] = attrs;
  e["state"] = state;
  if (tag == "progress") {
    // A bar's value, so that a test can follow what the page shows; null while indeterminate.
    VALUE value;
    ValueInit(&value);
    double number = 0;
    if (SciterGetValue(he, &value) == SCDOM_OK && ValueFloatData(&value, &number) == HV_OK)
      e["value"] = number;
    else
      e["value"] = nullptr;
    ValueClear(&value);
  }
  e["checked"] = (state & STATE_CHECKED) != 0;
  e["visible"] = visible != FALSE;
  e["enabled"] = enabled != FALSE;
  POINT pos{};
  RECT view{};
  SIZE content{};
  if (SciterGetScrollInfo(he, &pos, &view, &content) == SCDOM_OK)
    e["scroll"] = json{{"x", pos.x}, {"y", pos.y}, {"viewHeight", view.bottom - view.top}, {"contentHeight", content.cy}};
  return e;
}

json Windows() {
  json list = json::array();
  for (auto& w : AllWindows()) {
    if (!w->thread) continue;  // the shell's own
    json j;
    RECT r{};
    GetWindowRect(w->hwnd, &r);
    j["hwnd"] = Num(w->hwnd);
    j["class"] = ToUtf8(w->className);
    j["title"] = ToUtf8(TitleOf(w));
    j["visible"] = IsWindowVisible(w->hwnd) != FALSE;
    j["enabled"] = IsWindowEnabled(w->hwnd) != FALSE;
    j["iconic"] = w->minimized;
    j["topmost"] = (w->exStyle & WS_EX_TOPMOST) != 0;
    j["rect"] = RectJson(r);
    j["parent"] = (w->style & WS_CHILD) ? Num(w->parent) : 0;
    j["owner"] = Num(w->owner);
    j["thread"] = w->thread;
    j["page"] = ToUtf8(Page(w->hwnd));
    j["laidOut"] = kit::WindowLaidOut(w->hwnd);
    list.push_back(j);
  }
  return list;
}

json PromptList() {
  json list = json::array();
  for (auto& p : Prompts()) {
    json items = json::array();
    for (auto& [id, text] : p->items) items.push_back(json{{"id", id}, {"text", ToUtf8(text)}});
    list.push_back(json{{"id", p->id},
                        {"kind", p->kind},
                        {"hwnd", Num(p->hwnd)},
                        {"owner", Num(p->owner)},
                        {"text", ToUtf8(p->text)},
                        {"caption", ToUtf8(p->caption)},
                        {"type", p->type},
                        {"items", items}});
  }
  return list;
}

json Tray() {
  json list = json::array();
  for (auto& i : TrayIcons())
    list.push_back(json{{"hwnd", Num(i.hwnd)},
                        {"id", i.id},
                        {"tip", ToUtf8(i.tip)},
                        {"balloonText", ToUtf8(i.balloonText)},
                        {"balloonTitle", ToUtf8(i.balloonTitle)},
                        {"balloonTimeout", i.balloonTimeout},
                        {"balloons", i.balloons}});
  return list;
}

json ButtonAnswer(const json& v) {
  if (!v.is_string()) return v;
  static const std::map<std::string, int>& names = *new const std::map<std::string, int>{
      {"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
      {"ignore", IDIGNORE}, {"yes", IDYES},       {"no", IDNO}};
  std::string s = v.get<std::string>();
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  auto it = names.find(s);
  return it == names.end() ? v : json(it->second);
}

std::string WindowName(HWND h) {
  WindowPtr w = Find(h);
  std::string name = "window " + std::to_string(Num(h));
  const std::wstring title = w ? TitleOf(w) : std::wstring();
  if (!title.empty()) name += " \"" + ToUtf8(title) + "\"";
  return name;
}

bool OwnedBy(HWND w, HWND owner) {
  for (int depth = 0; w && depth < 64; ++depth) {
    w = GetWindow(w, GW_OWNER);
    if (w == owner) return true;
  }
  return false;
}

// The shown, enabled window that a disabled top-level window's user is held in: one it owns,
// else a box without an owner that holds its thread's windows (MB_TASKMODAL).
HWND OpenOver(HWND root) {
  for (auto& w : TopLevelWindows())
    if (w->hwnd != root && OwnedBy(w->hwnd, root) && IsWindowVisible(w->hwnd) && IsWindowEnabled(w->hwnd)) return w->hwnd;
  const DWORD thread = GetWindowThreadProcessId(root, nullptr);
  for (auto& p : Prompts())
    if (!p->owner && p->hwnd && p->thread == thread && (p->type & MB_TASKMODAL) && IsWindowVisible(p->hwnd)) return p->hwnd;
  return nullptr;
}

// The top-level window that the mouse at pt (screen) is over: nearest the top, an owned window
// always above its owner.
HWND TopWindowAt(POINT pt) {
  std::vector<HWND> under;
  for (auto& w : TopLevelWindows()) {
    if (!w->thread || !IsWindowVisible(w->hwnd) || w->minimized) continue;
    RECT r = ScreenRect(w);
    if (pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom) under.push_back(w->hwnd);
  }
  if (under.empty()) return nullptr;
  HWND top = under.front();
  for (size_t round = 0; round < under.size(); ++round)
    for (HWND h : under)
      if (h != top && OwnedBy(h, top)) top = h;
  return top;
}

// An element's name as a message gives it: its tag, id and classes ("div.page-overlay").
std::string ElementName(HELEMENT he) {
  if (!he) return "nothing";
  std::string tag;
  std::wstring id, classes;
  SciterGetElementTypeCB(he, ReceiveNarrow, &tag);
  SciterGetAttributeByNameCB(he, "id", ReceiveWide, &id);
  SciterGetAttributeByNameCB(he, "class", ReceiveWide, &classes);
  std::string name = tag;
  if (!id.empty()) name += "#" + ToUtf8(id);
  std::wistringstream words(classes);
  for (std::wstring c; words >> c;) name += "." + ToUtf8(c);
  return name;
}

// Whether inner is outer or lies inside it, frames included.
bool Inside(HELEMENT inner, HELEMENT outer) {
  for (int depth = 0; inner && depth < 4096; ++depth) {
    if (inner == outer) return true;
    HELEMENT parent = nullptr;
    if (SciterGetParentElement(inner, &parent) != SCDOM_OK) return false;
    inner = parent;
  }
  return false;
}

// Why a window takes no input, or empty: it, or a parent of it, is disabled (the error names the
// window open over it), or it is not shown.
std::string WindowTakesNoInput(HWND hwnd, HWND root) {
  for (HWND h = hwnd; h; h = h == root ? nullptr : GetAncestor(h, GA_PARENT))
    if (!IsWindowEnabled(h)) {
      std::string why = WindowName(h) + " is disabled and takes no input";
      if (HWND over = OpenOver(root)) why += ": " + WindowName(over) + " is open over it";
      return why;
    }
  if (!IsWindowVisible(hwnd)) return WindowName(hwnd) + " is not shown";
  return "";
}

// Why a user's input could not reach the element, or empty when it can. Windows gives no mouse
// or keyboard input to a disabled window, nor to the children of one; a user reaches only an
// element that is shown; the mouse acts on the window on top at the element's middle, on a
// screen, and there on what the page's own hit test finds on top (a dim layer over the page
// takes the click, not the button under it).
std::string Unreachable(HWND hwnd, HELEMENT he, const std::string& css, bool pointer) {
  HWND root = GetAncestor(hwnd, GA_ROOT);
  if (!root) root = hwnd;
  if (std::string why = WindowTakesNoInput(hwnd, root); !why.empty()) return why;
  BOOL visible = FALSE;
  SciterIsElementVisible(he, &visible);
  if (!visible) return css + " is not shown: its style, a parent's or its frame's hides it";
  if (!pointer) return "";
  if (IsIconic(root)) return WindowName(root) + " is minimised";
  POINT pt{};
  if (!kit::ClickPoint(he, &pt)) return css + " is not shown";
  RECT client{};
  GetClientRect(hwnd, &client);
  if (kit::ClippedAt(he, pt)) return css + " is scrolled out of view: a user scrolls it in first";
  if (pt.x < client.left || pt.x >= client.right || pt.y < client.top || pt.y >= client.bottom)
    return css + " lies outside its window";
  POINT screen = pt;
  ClientToScreen(hwnd, &screen);
  if (!MonitorFromPoint(screen, MONITOR_DEFAULTTONULL))
    return css + " lies off every screen: " + WindowName(root) + " is moved away from them";
  HWND top = TopWindowAt(screen);
  if (top && top != root) return css + " is covered by " + WindowName(top);
  HELEMENT hit = nullptr;
  SciterFindElement(hwnd, pt, &hit);
  if (!Inside(hit, he)) {
    if (hit && Inside(he, hit)) return css + " has no box at its middle: a click there reaches " + ElementName(hit);
    return css + " is covered by " + ElementName(hit) + " of its page";
  }
  return "";
}

// The element a request names in its window: the match at "index", else the first shown one;
// an error text when there is none or a user could not reach it.
struct Picked {
  HWND window = nullptr;  // the window the request named or found
  HWND hwnd = nullptr;    // the element's own window
  HELEMENT he = nullptr;
  std::string error;
};

Picked Pick(const json& req, bool pointer) {
  Picked p;
  p.window = TargetWindow(req);
  if (!p.window || !IsWindow(p.window)) {
    p.error = "no window with a page";
    return p;
  }
  std::string css = req.value("selector", "");
  if (css.empty()) {
    p.error = "a selector is needed";
    return p;
  }
  auto matches = Matches(p.window, css);
  size_t index = req.value("index", 0u);
  if (index >= matches.size()) {
    p.error = "no element matches " + css;
    return p;
  }
  // Without an index a user acts on what is shown: a hidden frame's element of the same id
  // is passed over.
  if (!req.contains("index"))
    for (size_t i = 0; i < matches.size(); ++i) {
      BOOL visible = FALSE;
      SciterIsElementVisible(matches[i], &visible);
      if (visible) {
        index = i;
        break;
      }
    }
  p.he = matches[index];
  SciterGetElementHwnd(p.he, &p.hwnd, TRUE);
  if (!p.hwnd) p.hwnd = p.window;
  p.error = Unreachable(p.hwnd, p.he, css, pointer);
  return p;
}

// Runs act on the thread of the window `thread` once the picked element has been looked at again
// there, just before. It is queued as input: what that thread has posted comes first, also what
// it posts while the act waits (a page change, a window hidden by the last click, work a handler
// deferred), as it does for a user's next input. refused: why the element is out of reach by
// then; finished false: the thread did not come back in time (the action may have opened
// something modal and wait in it).
struct Acted {
  bool finished = false;
  std::string refused;
};

Acted ActWhenReachable(HWND thread, const Picked& p, const json& req, bool pointer, std::function<void()> act) {
  auto refused = std::make_shared<std::string>();
  const HWND hwnd = p.hwnd;
  HELEMENT he = p.he;
  const std::string css = req.value("selector", "");
  Sciter_UseElement(he);
  Acted a;
  a.finished = kit::RunOnWindowThread(thread, [hwnd, he, css, pointer, act, refused] {
    *refused = Unreachable(hwnd, he, css, pointer);
    if (refused->empty()) act();
  }, std::chrono::milliseconds(req.value("timeoutMs", 5000)), true);
  Sciter_UnuseElement(he);
  if (a.finished) a.refused = *refused;
  return a;
}

// Runs fn for the selected element on the window's thread.
json ActOnElement(const json& req, bool pointer, const std::function<void(HELEMENT)>& fn) {
  Picked p = Pick(req, pointer);
  if (!p.error.empty()) return Fail(p.error);
  HELEMENT he = p.he;
  Acted a = ActWhenReachable(p.hwnd, p, req, pointer, [he, fn] { fn(he); });
  if (!a.refused.empty()) return Fail(a.refused);
  // Not finished: the action opened something modal (a message box, a dialog) and waits in it.
  return json{{"ok", true}, {"finished", a.finished}, {"hwnd", Num(p.window)}};
}

// A drag with the left button from the middle of the selected element by (dx, dy): the window
// asks WM_NCHITTEST there, and where it answers HTCAPTION the move loop moves its top-level
// window by the distance; elsewhere nothing moves.
json Drag(const json& req) {
  Picked p = Pick(req, true);
  if (!p.error.empty()) return Fail(p.error);
  HWND hwnd = p.window;
  RECT box{};
  if (SciterGetElementLocation(p.he, &box, VIEW_RELATIVE | BORDER_BOX) != SCDOM_OK)
    return Fail(req.value("selector", "") + " is not shown");
  int dx = req.value("dx", 0), dy = req.value("dy", 0);
  // Shared with the action, which may still run after a timeout.
  struct Outcome {
    LRESULT hit = HTNOWHERE;
    RECT after{};
  };
  auto out = std::make_shared<Outcome>();
  Acted a = ActWhenReachable(hwnd, p, req, true, [hwnd, box, dx, dy, out] {
    POINT pt{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
    ClientToScreen(hwnd, &pt);
    out->hit = SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
    HWND top = GetAncestor(hwnd, GA_ROOT);
    if (!top) top = hwnd;
    RECT r{};
    GetWindowRect(top, &r);
    if (out->hit == HTCAPTION)
      SetWindowPos(top, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetWindowRect(top, &out->after);
  });
  if (!a.refused.empty()) return Fail(a.refused);
  if (!a.finished) return Fail("the window did not answer in time");
  LRESULT hit = out->hit;
  RECT after = out->after;
  return json{{"ok", true}, {"hit", hit}, {"moved", hit == HTCAPTION}, {"rect", RectJson(after)}};
}

// Turns of the wheel over the middle of the selected element: WM_MOUSEWHEEL as Windows sends it
// (delta in the high word, screen coordinates); delta 120 is a notch away from the user.
json Wheel(const json& req) {
  int delta = req.value("delta", -WHEEL_DELTA);
  if (delta < -32768 || delta > 32767) return Fail("delta is out of range");
  Picked p = Pick(req, true);
  if (!p.error.empty()) return Fail(p.error);
  HWND hwnd = p.window;
  RECT box{};
  if (SciterGetElementLocation(p.he, &box, VIEW_RELATIVE | BORDER_BOX) != SCDOM_OK)
    return Fail(req.value("selector", "") + " is not shown");
  Acted a = ActWhenReachable(hwnd, p, req, true, [hwnd, box, delta] {
    POINT pt{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
    ClientToScreen(hwnd, &pt);
    SendMessageW(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(delta))), MAKELPARAM(pt.x, pt.y));
  });
  if (!a.refused.empty()) return Fail(a.refused);
  if (!a.finished) return Fail("the window did not answer in time");
  return json{{"ok", true}, {"hwnd", Num(hwnd)}};
}

// ---- keys ----

// A key as the keyboard gives it: its virtual key, the character it makes (0: none) and the
// modifiers held with it.
struct Stroke {
  UINT vk = 0;
  wchar_t ch = 0;
  bool shift = false;
  bool alt = false;
};

std::optional<Stroke> StrokeNamed(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  Stroke k;
  if (name.rfind("shift+", 0) == 0) {
    k.shift = true;
    name = name.substr(6);
  } else if (name.rfind("alt+", 0) == 0) {
    k.alt = true;
    name = name.substr(4);
  }
  using Keys = std::map<std::string, std::pair<UINT, wchar_t>>;
  static const Keys& keys = *new const Keys{
      {"enter", {VK_RETURN, L'\r'}}, {"return", {VK_RETURN, L'\r'}}, {"space", {VK_SPACE, L' '}},
      {"escape", {VK_ESCAPE, 0x1B}},   {"esc", {VK_ESCAPE, 0x1B}},     {"tab", {VK_TAB, L'\t'}},
      {"backspace", {VK_BACK, L'\b'}}, {"delete", {VK_DELETE, 0}},     {"left", {VK_LEFT, 0}},
      {"right", {VK_RIGHT, 0}},        {"up", {VK_UP, 0}},              {"down", {VK_DOWN, 0}},
      {"home", {VK_HOME, 0}},          {"end", {VK_END, 0}},            {"f4", {VK_F4, 0}}};
  auto it = keys.find(name);
  if (it == keys.end()) return std::nullopt;
  k.vk = it->second.first;
  k.ch = k.alt ? 0 : it->second.second;
  return k;
}

// The key a typed character stands for, when it is one that a page or a dialog acts on.
std::optional<Stroke> StrokeOfChar(wchar_t c) {
  switch (c) {
    case L'\r':
    case L'\n':
      return Stroke{VK_RETURN, L'\r'};
    case L'\t':
      return Stroke{VK_TAB, L'\t'};
    case 0x1B:
      return Stroke{VK_ESCAPE, 0x1B};
    case L'\b':
      return Stroke{VK_BACK, L'\b'};
    case L' ':
      return Stroke{VK_SPACE, L' '};
    default:
      return std::nullopt;
  }
}

bool IsDialogWindow(HWND h) {
  WindowPtr w = Find(h);
  return w && w->dialogProc;
}

bool IsMessageBox(HWND h) {
  for (auto& p : Prompts())
    if (p->hwnd == h && p->kind == "messageBox") return true;
  return false;
}

// A key pressed with the focus in the window, on its thread, as Windows delivers it: in a dialog
// the dialog manager first (Enter and Escape), else WM_KEYDOWN, the character it makes
// (TranslateMessage's WM_CHAR) and WM_KEYUP, Shift or Alt held meanwhile.
void Press(HWND focus, const Stroke& k) {
  const HWND root = GetAncestor(focus, GA_ROOT);
  if (k.shift) SetKeyDown(VK_SHIFT, true);
  if (k.alt) SetKeyDown(VK_MENU, true);
  if (k.alt || !root || root == focus || !IsDialogWindow(root) || !DialogKey(root, focus, k.vk)) {
    const LPARAM context = k.alt ? (1 << 29) : 0;
    SetKeyDown(k.vk, true);
    SendMessageW(focus, k.alt ? WM_SYSKEYDOWN : WM_KEYDOWN, k.vk, 1 | context);
    if (k.ch && IsWindow(focus)) SendMessageW(focus, WM_CHAR, k.ch, 1 | context);
    SetKeyDown(k.vk, false);
    if (IsWindow(focus))
      SendMessageW(focus, k.alt ? WM_SYSKEYUP : WM_KEYUP, k.vk, static_cast<LPARAM>(0xC0000001u) | context);
  }
  SetKeyDown(VK_SHIFT, false);
  SetKeyDown(VK_MENU, false);
}

// Why keys cannot reach the window, or empty when they can: a disabled window, or one of a
// disabled parent, takes none; nor does one that is not shown.
std::string KeysUnreachable(HWND hwnd) {
  HWND root = GetAncestor(hwnd, GA_ROOT);
  if (!root) root = hwnd;
  if (std::string why = WindowTakesNoInput(hwnd, root); !why.empty()) return why;
  if (IsIconic(root)) return WindowName(root) + " is minimised";
  return "";
}

// The window that a user's keys go to: the one named, else the page nearest the top, and there
// the window a modal box or dialog holds it in; the kit's window of a dialog that hosts one.
HWND KeyWindow(const json& req) {
  HWND h = TargetWindow(req);
  if (!h || !IsWindow(h)) return nullptr;
  if (!req.contains("hwnd")) {
    for (int depth = 0; depth < 16; ++depth) {
      HWND root = GetAncestor(h, GA_ROOT);
      if (!root || IsWindowEnabled(root)) break;
      HWND over = OpenOver(root);
      if (!over) break;
      h = over;
    }
  }
  if (IsMessageBox(h)) return h;
  auto kitWindows = kit::KitWindowHandles();
  auto isKit = [&](HWND c) { return std::find(kitWindows.begin(), kitWindows.end(), c) != kitWindows.end(); };
  if (isKit(h)) return h;
  for (auto& c : AllWindows())
    if (c->hwnd != h && GetAncestor(c->hwnd, GA_ROOT) == h && isKit(c->hwnd) && IsWindowVisible(c->hwnd)) return c->hwnd;
  return h;
}

// Presses keys one after the other, each at the window the keys go to by then (a key may open
// a dialog, which takes the next one). pressed: how many were; finished false when the last one
// has not come back (it opened something modal).
json Keys(const json& req) {
  std::vector<Stroke> strokes;
  std::vector<std::string> names;
  if (req.contains("keys") && req["keys"].is_array())
    for (auto& k : req["keys"]) names.push_back(k.is_string() ? k.get<std::string>() : "");
  else
    names.push_back(req.value("key", ""));
  for (auto& name : names) {
    auto k = StrokeNamed(name);
    if (!k) return Fail("no key named \"" + name + "\" (Enter, Space, Escape, Tab, Shift+Tab, Backspace, Delete, "
                        "Left, Right, Up, Down, Home, End, Alt+F4)");
    strokes.push_back(*k);
  }
  size_t pressed = 0;
  bool finished = true;
  HWND last = nullptr;
  for (const Stroke& k : strokes) {
    HWND hwnd = KeyWindow(req);
    if (!hwnd) return Fail("no window takes the keys");
    last = hwnd;
    if (IsMessageBox(hwnd)) {
      bool acted = false;
      std::string error = PromptKey(hwnd, k.vk, k.shift, &acted);
      if (!error.empty()) return Fail(error);
      ++pressed;
      continue;
    }
    if (std::string why = KeysUnreachable(hwnd); !why.empty()) return Fail(why);
    auto refused = std::make_shared<std::string>();
    finished = kit::RunOnWindowThread(hwnd, [hwnd, k, refused] {
      *refused = KeysUnreachable(hwnd);
      if (refused->empty()) Press(hwnd, k);
    }, std::chrono::milliseconds(req.value("timeoutMs", 5000)), true);
    if (finished && !refused->empty()) return Fail(*refused);
    ++pressed;
    if (!finished) break;
  }
  return json{{"ok", true}, {"finished", finished}, {"pressed", pressed}, {"hwnd", Num(last)}};
}

}  // namespace

std::string SocketPath() {
  std::lock_guard<std::mutex> lock(winsim::user::g_serverMutex);
  return winsim::user::g_socketPath;
}

json Handle(const json& req) {
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return Fail("a request names its cmd");
  const std::string cmd = req["cmd"];
  try {
    if (cmd == "windows")
      return json{{"ok", true}, {"pid", getpid()}, {"windows", Windows()}, {"prompts", PromptList()}};
    if (cmd == "select") {
      HWND hwnd = TargetWindow(req);
      if (!hwnd || !IsWindow(hwnd)) return Fail("no window with a page");
      std::string css = req.value("selector", "");
      if (css.empty()) return Fail("a selector is needed");
      json elements = json::array();
      for (HELEMENT he : Matches(hwnd, css)) elements.push_back(Describe(he));
      return json{{"ok", true}, {"hwnd", Num(hwnd)}, {"elements", elements}};
    }
    if (cmd == "click") return ActOnElement(req, true, [](HELEMENT he) { kit::ClickElement(he); });
    if (cmd == "drag") return Drag(req);
    if (cmd == "wheel") return Wheel(req);
    if (cmd == "type") {
      // Characters go to the element, which takes the focus first; Enter, Tab, Escape, Space and
      // Backspace are pressed as keys, so that a page or its dialog acts on them as on a user's.
      std::wstring text = FromUtf8(req.value("text", ""));
      return ActOnElement(req, false, [text](HELEMENT he) {
        HWND hwnd = nullptr;
        SciterGetElementHwnd(he, &hwnd, TRUE);
        kit::TypeText(he, L"");
        std::wstring run;
        for (size_t i = 0; i <= text.size() && hwnd; ++i) {
          auto stroke = i < text.size() ? StrokeOfChar(text[i]) : std::nullopt;
          if (i < text.size() && !stroke) {
            run += text[i];
            continue;
          }
          if (!run.empty()) kit::TypeIntoFocus(hwnd, run);
          run.clear();
          if (stroke && IsWindow(hwnd)) Press(hwnd, *stroke);
        }
      });
    }
    if (cmd == "key") return Keys(req);
    if (cmd == "answer") {
      std::string kind = req.value("kind", "");
      if (kind == "messagebox") kind = "messageBox";
      json value = req.contains("value") ? req["value"] : json();
      if (kind == "messageBox") value = ButtonAnswer(value);
      std::string error = AnswerPrompt(kind, req.value("id", uint64_t{0}), value);
      return error.empty() ? json{{"ok", true}} : Fail(error);
    }
    if (cmd == "tray") return json{{"ok", true}, {"icons", Tray()}};
    if (cmd == "tray-click") {
      HWND hwnd = req.contains("hwnd") ? Hwnd(req["hwnd"]) : nullptr;
      bool right = req.value("button", "left") == "right";
      if (!ClickTrayIcon(hwnd, req.value("id", 0u), right)) return Fail("no such tray icon");
      return json{{"ok", true}};
    }
    if (cmd == "taskbar-created") {
      SimulateTaskbarRestart();
      return json{{"ok", true}};
    }
    if (cmd == "fault") {
      // A test's scripted crash: a null write inside a message of the window's thread, as a
      // fault in one of its handlers would be. The thread does not come back from it.
      HWND hwnd = TargetWindow(req);
      if (!hwnd || !IsWindow(hwnd)) return Fail("no window with a page");
      kit::RunOnWindowThread(hwnd, [] { NullWrite(); }, std::chrono::milliseconds(0));
      return json{{"ok", true}, {"hwnd", Num(hwnd)}};
    }
    if (cmd == "png") {
      HWND hwnd = TargetWindow(req);
      auto doc = hwnd ? kit::WindowDocument(hwnd) : nullptr;
      if (!doc) return Fail("no window with a page");
      std::string path = req.value("path", "");
      if (path.empty()) return Fail("a path is needed");
      RECT r{};
      GetClientRect(hwnd, &r);
      int w = r.right > 0 ? r.right : 800, h = r.bottom > 0 ? r.bottom : 600;
      if (kit::RenderToPng(doc, w, h, path) != SCDOM_OK) return Fail("cannot write " + path);
      return json{{"ok", true}, {"width", w}, {"height", h}, {"path", path}};
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Fail("unknown cmd " + cmd);
}

std::vector<int> Processes() {
  std::vector<int> out;
  std::error_code ec;
  std::string dir = MachineRoot() + "/.ui";
  for (auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 6 || name.substr(name.size() - 5) != ".sock") continue;
    int pid = std::atoi(name.c_str());
    if (pid <= 0) continue;
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(entry.path(), ec);  // left by a process that ended
      continue;
    }
    out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int Connect(int pid) {
  std::string path = MachineRoot() + "/.ui/" + std::to_string(pid) + ".sock";
  winsim::user::Address a;
  if (!winsim::user::MakeAddress(path, &a)) throw std::runtime_error("no channel for process " + std::to_string(pid));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0) {
    int e = errno;
    close(fd);
    throw std::runtime_error("cannot reach process " + std::to_string(pid) + ": " + std::strerror(e));
  }
  return fd;
}

json Request(int pid, const json& request, std::chrono::milliseconds timeout) {
  int fd = Connect(pid);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (!winsim::user::WriteAll(fd, request.dump() + "\n")) throw std::runtime_error("cannot send the request");
  std::string buffer;
  char chunk[65536];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer in time");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("no answer in time");
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) throw std::runtime_error("the process closed the channel");
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return winsim::detail::ParseBoundedJson(buffer.substr(0, buffer.find('\n')));
}

}  // namespace winsim::ui
