// The kit's windows: documents loaded through the host callback, the window procedure's share,
// options, media variables and sizes.
#include "sciter/kit_window.h"
#include "user/x11_view.h"

#include "winsim/machine.h"
#include "winsim/sciter_window.h"
#include "winsim/strings.h"
#include "winsim/winuser.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace winsim::sciter {

namespace {

std::map<HWND, KitWindowPtr>& KitWindows() {
  static auto* m = new std::map<HWND, KitWindowPtr>;
  return *m;
}
// The process's options, apart from the kit's lock: a program sets them as it starts, while a
// page may be laid out on another thread (PrepareDocument).
std::mutex& GlobalOptionsLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<UINT, UINT_PTR>& GlobalOptions() {
  static auto* m = new std::map<UINT, UINT_PTR>;
  return *m;
}

bool StartsWithNoCase(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() && FoldCase(s.substr(0, prefix.size())) == FoldCase(prefix);
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

UINT TypeOfUrl(const std::wstring& url) {
  std::wstring u = Lower(url);
  size_t q = u.find_first_of(L"?#");
  if (q != std::wstring::npos) u.resize(q);
  auto ends = [&](const wchar_t* ext) {
    std::wstring e = ext;
    return u.size() >= e.size() && u.compare(u.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(L".css")) return RT_DATA_STYLE;
  if (ends(L".png") || ends(L".jpg") || ends(L".jpeg") || ends(L".gif") || ends(L".svg") || ends(L".ico") ||
      ends(L".bmp"))
    return RT_DATA_IMAGE;
  if (ends(L".htm") || ends(L".html")) return RT_DATA_HTML;
  if (ends(L".tis") || ends(L".js")) return RT_DATA_SCRIPT;
  if (ends(L".ttf") || ends(L".otf") || ends(L".woff") || ends(L".woff2")) return RT_DATA_FONT;
  return RT_DATA_RAW;
}

// What the kit loads by itself: files of the machine. Other addresses give nothing; the kit
// never goes to the network.
std::optional<std::string> LoadItself(const std::wstring& url) {
  std::wstring path;
  if (StartsWithNoCase(url, L"file://")) {
    path = url.substr(7);
    if (!path.empty() && path[0] == L'/' && path.size() > 2 && path[2] == L':') path = path.substr(1);
  } else if (url.size() > 2 && url[1] == L':' && iswalpha(url[0])) {
    path = url;
  } else {
    return std::nullopt;
  }
  auto full = FullWindowsPath(path);
  auto host = full ? HostPath(*full) : std::nullopt;
  if (!host) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the host hands over, copied, unless a prepared font has the same bytes (the kit shares those).
Bytes SharedCopy(const char* data, size_t size) {
  if (Bytes prepared = PreparedFontBytes(data, size)) return prepared;
  return std::make_shared<const std::string>(data, size);
}

// One sub-resource through the host callback: SC_LOAD_DATA, then SC_DATA_LOADED.
Bytes Request(HWND hwnd, const std::wstring& url, UINT type) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return nullptr;
  auto cached = w->cache.find(url);
  if (cached != w->cache.end()) return cached->second;
  w->requests.push_back(url);
  Bytes data;
  UINT answer = LOAD_OK;
  if (w->callback) {
    std::wstring savedUri = w->pendingUri;
    Bytes savedData = std::move(w->pendingData);
    w->pendingUri = url;
    w->pendingData.reset();
    SCN_LOAD_DATA n{};
    n.code = SC_LOAD_DATA;
    n.hwnd = hwnd;
    n.uri = url.c_str();
    n.dataType = type;
    n.principal = hwnd;
    n.initiator = hwnd;
    try {
      answer = w->callback(reinterpret_cast<LPSCITER_CALLBACK_NOTIFICATION>(&n), w->callbackParam);
    } catch (...) {
      answer = LOAD_DISCARD;
    }
    data = std::move(w->pendingData);
    if (!data && n.outData && n.outDataSize) data = SharedCopy(reinterpret_cast<const char*>(n.outData), n.outDataSize);
    w->pendingUri = savedUri;
    w->pendingData = std::move(savedData);
  }
  if (!data && answer == LOAD_OK)
    if (auto own = LoadItself(url)) data = std::make_shared<const std::string>(std::move(*own));
  if (data) w->cache[url] = data;
  if (w->callback) {
    SCN_DATA_LOADED n{};
    n.code = SC_DATA_LOADED;
    n.hwnd = hwnd;
    n.uri = url.c_str();
    n.data = data ? reinterpret_cast<LPCBYTE>(data->data()) : nullptr;
    n.dataSize = data ? static_cast<UINT>(data->size()) : 0;
    n.dataType = type;
    n.status = data ? 0 : 1;
    try {
      w->callback(reinterpret_cast<LPSCITER_CALLBACK_NOTIFICATION>(&n), w->callbackParam);
    } catch (...) {
    }
  }
  return data;
}

// Style sheets and images are asked for when the page is loaded, as the kit does, not when it
// is first painted.
void Prefetch(HWND hwnd, Node* n, const std::wstring& base) {
  if (!n->IsElement()) return;
  if (n->tag == "link" && n->Attr("href")) {
    const std::wstring* rel = n->Attr("rel");
    if (!rel || Lower(*rel) == L"stylesheet") Request(hwnd, CombineUrl(base, *n->Attr("href")), RT_DATA_STYLE);
  } else if (n->tag == "img" && n->Attr("src")) {
    Request(hwnd, CombineUrl(base, *n->Attr("src")), RT_DATA_IMAGE);
  }
  for (Node* c : n->children) Prefetch(hwnd, c, base);
  if (n->frameDoc && n->frameDoc->root) Prefetch(hwnd, n->frameDoc->root, n->frameDoc->baseUrl);
}

// Whether the element (or the nearest of its ancestors, frames left to their holders) is a
// window caption: role "window-caption", unless a control of its own lies in between.
bool IsWindowCaption(uint32_t uid) {
  Guard g(Lock());
  for (Node* n = ByUid(uid); n;) {
    if (n->tag == "button" || n->tag == "input" || n->tag == "select" || n->tag == "textarea" ||
        n->tag == "option" || (n->tag == "a" && n->Attr("href")))
      return false;
    if (const std::wstring* role = n->Attr("role"); role && *role == L"window-caption") return true;
    n = n->parent ? n->parent : (n->doc && n->doc->root == n ? n->doc->frameOwner : nullptr);
  }
  return false;
}

// The elements whose being shown changed since the last look: only where the change starts (an
// element whose parent changed the same way is left out), and only elements seen before.
std::vector<std::pair<uint32_t, bool>> VisualChanges(HWND hwnd) {
  Guard g(Lock());
  std::vector<std::pair<uint32_t, bool>> out;
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return out;
  w->visualCheckPending = false;
  if (!w->doc || !w->doc->root) return out;
  std::vector<uint32_t> all, shown;
  LaidOutElements(w->doc.get(), &all, &shown);
  if (w->visualBaseline) {
    auto has = [](const std::vector<uint32_t>& v, uint32_t id) { return std::binary_search(v.begin(), v.end(), id); };
    auto changed = [&](uint32_t id) { return has(w->laidOut, id) && has(all, id) && has(w->shown, id) != has(shown, id); };
    for (uint32_t id : all) {
      if (!changed(id)) continue;
      Node* n = ByUid(id);
      if (!n) continue;
      Node* up = n->parent ? n->parent : (n->doc && n->doc->root == n ? n->doc->frameOwner : nullptr);
      if (up && changed(up->id)) continue;
      out.emplace_back(id, has(shown, id));
    }
  }
  w->visualBaseline = true;
  w->laidOut = std::move(all);
  w->shown = std::move(shown);
  return out;
}

bool Load(HWND hwnd, const std::string& html, const std::wstring& baseUrl) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd, true);
  if (!w) return false;
  if (w->doc) SetDocumentWindow(w->doc, nullptr);
  w->cache.clear();
  SharedLoader loader = [hwnd](const std::wstring& url) { return Request(hwnd, url, TypeOfUrl(url)); };
  w->doc = LoadSharedDocument(html, baseUrl, loader);
  SetDocumentWindow(w->doc, hwnd);
  RECT r{};
  if (GetClientRect(hwnd, &r) && r.right > 0 && r.bottom > 0) SetViewSize(w->doc, r.right, r.bottom);
  if (w->doc->root) Prefetch(hwnd, w->doc->root, baseUrl);
  w->pressed = w->focus = 0;
  w->visualBaseline = false;
  ScheduleVisualCheck(hwnd);
  return true;
}

}  // namespace

UINT VisualCheckMessage() {
  static UINT msg = RegisterWindowMessageW(L"winsim-kit::visual-check");
  return msg;
}

void ScheduleVisualCheck(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w || w->visualCheckPending) return;
  w->visualCheckPending = PostMessageW(hwnd, VisualCheckMessage(), 0, 0) != FALSE;
}

KitWindowPtr KitWindowOf(HWND hwnd, bool create) {
  Guard g(Lock());
  auto it = KitWindows().find(hwnd);
  if (it != KitWindows().end()) return it->second;
  if (!create || !IsWindow(hwnd)) return nullptr;
  auto w = std::make_shared<KitWindow>();
  w->hwnd = hwnd;
  KitWindows()[hwnd] = w;
  return w;
}

void DropKitWindow(HWND hwnd) {
  KitWindowPtr w;
  {
    Guard g(Lock());
    auto it = KitWindows().find(hwnd);
    if (it == KitWindows().end()) return;
    w = it->second;
    KitWindows().erase(it);
    if (w->doc) SetDocumentWindow(w->doc, nullptr);
  }
  if (w->callback) {
    SCITER_CALLBACK_NOTIFICATION n{SC_ENGINE_DESTROYED, hwnd};
    try {
      w->callback(&n, w->callbackParam);
    } catch (...) {
    }
  }
}

DocumentPtr WindowDocument(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  return w ? w->doc : nullptr;
}

std::optional<UINT_PTR> WindowOption(HWND hwnd, UINT option) {
  if (!hwnd) {
    std::lock_guard<std::mutex> g(GlobalOptionsLock());
    auto it = GlobalOptions().find(option);
    if (it == GlobalOptions().end()) return std::nullopt;
    return it->second;
  }
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return std::nullopt;
  auto it = w->options.find(option);
  if (it == w->options.end()) return std::nullopt;
  return it->second;
}

MediaVarMap MediaVarsOf(const Document* doc) {
  while (doc && doc->frameOwner && doc->frameOwner->doc) doc = doc->frameOwner->doc;
  return doc && doc->hwnd ? MediaVars(doc->hwnd) : MediaVarMap{};
}

std::map<std::wstring, std::wstring> MediaVars(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  return w ? w->media : std::map<std::wstring, std::wstring>{};
}

std::vector<std::wstring> LoadRequests(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  return w ? w->requests : std::vector<std::wstring>{};
}

bool WindowLaidOut(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  return w && w->doc && LaidOutAsItStands(w->doc.get());
}

int WindowUpdates(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  return w ? w->updates : 0;
}

std::vector<HWND> KitWindowHandles() {
  Guard g(Lock());
  std::vector<HWND> out;
  for (auto& [h, w] : KitWindows()) out.push_back(h);
  return out;
}

}  // namespace winsim::sciter

using namespace winsim::sciter;

LPCWSTR SciterClassName() { return L"H-SMILE-FRAME"; }

LRESULT SciterProcND(HWINDOW hwnd, UINT msg, WPARAM wParam, LPARAM lParam, BOOL* pbHandled) {
  BOOL ignored = FALSE;
  if (!pbHandled) pbHandled = &ignored;
  *pbHandled = FALSE;
  auto point = [&]() { return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; };
  auto elementAt = [&](POINT pt) -> uint32_t {
    HELEMENT he = nullptr;
    SciterFindElement(hwnd, pt, &he);
    Guard g(Lock());
    Node* n = Resolve(he);
    return n ? n->id : 0;
  };
  switch (msg) {
    case WM_NCCREATE:
    case WM_CREATE:
      KitWindowOf(hwnd, true);
      return 0;
    case WM_SIZE: {
      Guard g(Lock());
      if (KitWindowPtr w = KitWindowOf(hwnd); w && w->doc && LOWORD(lParam) && HIWORD(lParam))
        SetViewSize(w->doc, LOWORD(lParam), HIWORD(lParam));
      return 0;
    }
    case WM_DESTROY:
      DropKitWindow(hwnd);
      return 0;
    case WM_PAINT: {
      // What a paint draws is the page laid out as it stands; the pixels go to a display or a
      // picture only when one is asked for.
      Guard g(Lock());
      if (KitWindowPtr w = KitWindowOf(hwnd); w && w->doc) LayOut(w->doc.get());
      *pbHandled = TRUE;
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEMOVE: {
      if (!KitWindowOf(hwnd)) return 0;
      POINT pt = point();
      uint32_t uid = elementAt(pt);
      if (msg == WM_LBUTTONDOWN)
        MouseDown(hwnd, uid, pt);
      else if (msg == WM_LBUTTONUP)
        MouseUp(hwnd, uid, pt);
      else
        MouseMove(hwnd, uid, pt);
      *pbHandled = TRUE;
      return 0;
    }
    case WM_MOUSEWHEEL: {
      if (!KitWindowOf(hwnd)) return 0;
      POINT pt = point();  // screen coordinates, as Windows sends them
      ScreenToClient(hwnd, &pt);
      MouseWheel(hwnd, elementAt(pt), pt, GET_WHEEL_DELTA_WPARAM(wParam));
      *pbHandled = TRUE;
      return 0;
    }
    case WM_NCHITTEST: {
      // Over a window caption the window is dragged by it, as by a title bar.
      if (!KitWindowOf(hwnd)) return 0;
      POINT pt = point();
      ScreenToClient(hwnd, &pt);
      if (!IsWindowCaption(elementAt(pt))) return 0;
      *pbHandled = TRUE;
      return HTCAPTION;
    }
    case WM_CHAR:
      if (!KitWindowOf(hwnd)) return 0;
      KeyChar(hwnd, static_cast<wchar_t>(wParam));
      *pbHandled = TRUE;
      return 0;
    case WM_KEYDOWN:
      if (!KitWindowOf(hwnd)) return 0;
      KeyDown(hwnd, static_cast<UINT>(wParam));
      *pbHandled = TRUE;
      return 0;
    case WM_KEYUP:
      if (!KitWindowOf(hwnd)) return 0;
      KeyUp(hwnd, static_cast<UINT>(wParam));
      *pbHandled = TRUE;
      return 0;
    case WM_GETDLGCODE:
      if (!KitWindowOf(hwnd)) return 0;
      *pbHandled = TRUE;
      return DialogCode(hwnd, static_cast<UINT>(wParam));
  }
  if (RunActionMessage(msg, lParam)) {
    *pbHandled = TRUE;
    return 0;
  }
  if (msg == VisualCheckMessage()) {
    for (auto& [uid, shown] : VisualChanges(hwnd)) DeliverBehaviourEvent(uid, uid, VISUAL_STATUS_CHANGED, shown ? 1 : 0);
    *pbHandled = TRUE;
    return 0;
  }
  if (msg == PostedEventMessage()) {
    PostedEvent e;
    {
      Guard g(Lock());
      KitWindowPtr w = KitWindowOf(hwnd);
      if (!w || w->posted.empty()) return 0;
      e = w->posted.front();
      w->posted.pop_front();
    }
    DeliverBehaviourEvent(e.target, e.source, e.code, e.reason);
    *pbHandled = TRUE;
    return 0;
  }
  return 0;
}

VOID SciterSetCallback(HWINDOW hwnd, LPSciterHostCallback cb, LPVOID cbParam) {
  Guard g(Lock());
  if (KitWindowPtr w = KitWindowOf(hwnd, true)) {
    w->callback = cb;
    w->callbackParam = cbParam;
  }
}

BOOL SciterLoadHtml(HWINDOW hwnd, LPCBYTE html, UINT htmlSize, LPCWSTR baseUrl) {
  if (!IsWindow(hwnd) || (!html && htmlSize)) return FALSE;
  std::string bytes = html ? std::string(reinterpret_cast<const char*>(html), htmlSize) : std::string();
  return Load(hwnd, bytes, baseUrl ? baseUrl : L"") ? TRUE : FALSE;
}

BOOL SciterLoadFile(HWINDOW hwnd, LPCWSTR url) {
  if (!IsWindow(hwnd) || !url) return FALSE;
  KitWindowOf(hwnd, true);
  Bytes data = Request(hwnd, url, RT_DATA_HTML);
  if (!data) {
    // An address the kit would fetch: an empty page, since the machine has no network for it.
    if (!StartsWithNoCase(url, L"http://") && !StartsWithNoCase(url, L"https://")) return FALSE;
    data = std::make_shared<const std::string>("<html><body></body></html>");
  }
  return Load(hwnd, *data, url) ? TRUE : FALSE;
}

BOOL SciterDataReady(HWINDOW hwnd, LPCWSTR uri, LPCBYTE data, UINT dataLength) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w || !uri) return FALSE;
  if (!data || !dataLength) return TRUE;
  Bytes bytes = SharedCopy(reinterpret_cast<const char*>(data), dataLength);
  if (!w->pendingUri.empty() && w->pendingUri == uri) {
    w->pendingData = std::move(bytes);
    return TRUE;
  }
  if (w->pendingUri.empty()) w->pendingData = bytes;
  w->cache[uri] = std::move(bytes);
  return TRUE;
}

BOOL SciterSetOption(HWINDOW hwnd, UINT option, UINT_PTR value) {
  if (!hwnd) {
    std::lock_guard<std::mutex> g(GlobalOptionsLock());
    GlobalOptions()[option] = value;
    return TRUE;
  }
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd, true);
  if (!w) return FALSE;
  w->options[option] = value;
  return TRUE;
}

BOOL SciterSetMediaVars(HWINDOW hwnd, const VALUE* mediaVars) {
  if (!mediaVars) return FALSE;
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd, true);
  if (!w) return FALSE;
  INT n = 0;
  if (ValueElementsCount(mediaVars, &n) != HV_OK) return FALSE;
  for (INT i = 0; i < n; ++i) {
    VALUE key, val;
    ValueInit(&key);
    ValueInit(&val);
    ValueNthElementKey(mediaVars, i, &key);
    ValueNthElementValue(mediaVars, i, &val);
    ValueToString(&key, CVT_SIMPLE);
    ValueToString(&val, CVT_SIMPLE);
    LPCWSTR k = nullptr, v = nullptr;
    UINT kn = 0, vn = 0;
    if (ValueStringData(&key, &k, &kn) == HV_OK && ValueStringData(&val, &v, &vn) == HV_OK && k)
      w->media[std::wstring(k, kn)] = v ? std::wstring(v, vn) : L"";
    ValueClear(&key);
    ValueClear(&val);
  }
  // Every frame's sheets are decided on them too.
  std::function<void(Node*)> touchFrames = [&](Node* n) {
    if (n->frameDoc && n->frameDoc->root) {
      ++n->frameDoc->version;
      touchFrames(n->frameDoc->root);
    }
    for (Node* c : n->children) touchFrames(c);
  };
  if (w->doc && w->doc->root) touchFrames(w->doc->root);
  if (w->doc) Touch(w->doc.get());
  return TRUE;
}

BOOL SciterSetMediaType(HWINDOW hwnd, LPCWSTR mediaType) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd, true);
  if (!w || !mediaType) return FALSE;
  w->mediaType = mediaType;
  return TRUE;
}

UINT SciterGetMinWidth(HWINDOW hwnd) {
  DocumentPtr doc = WindowDocument(hwnd);
  return doc ? static_cast<UINT>(std::max(MinContentWidth(doc), 0)) : 0;
}

UINT SciterGetMinHeight(HWINDOW hwnd, UINT width) {
  DocumentPtr doc = WindowDocument(hwnd);
  return doc && width ? static_cast<UINT>(std::max(ContentHeight(doc, static_cast<int>(width)), 0)) : 0;
}

VOID SciterUpdateWindow(HWINDOW hwnd) {
  Guard g(Lock());
  if (KitWindowPtr w = KitWindowOf(hwnd)) ++w->updates;
  winsim::user::ViewPageChanged(hwnd);
}

SCDOM_RESULT SciterFindElement(HWINDOW hwnd, POINT pt, HELEMENT* phe) {
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  DocumentPtr doc = WindowDocument(hwnd);
  if (!doc) return SCDOM_INVALID_HWND;
  return ElementAtPoint(doc, pt, phe);
}
