// The kit's element functions over our DOM. Every entry point takes the kit's lock and checks
// its handles against the registry, so a stale handle is an error code, never a crash.
#include "sciter/dom.h"
#include "user/x11_view.h"
#include "sciter/selector.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace winsim::sciter {

namespace {

std::map<HWND, std::weak_ptr<Document>>& Windows() {
  static auto* m = new std::map<HWND, std::weak_ptr<Document>>;
  return *m;
}

Document* TopDocument(Document* d) {
  while (d && d->frameOwner && d->frameOwner->doc) d = d->frameOwner->doc;
  return d;
}

bool IsAncestorOrSelf(const Node* a, const Node* n) {
  for (; n; n = n->parent)
    if (n == a) return true;
  return false;
}

std::string LowerName(LPCSTR name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SendWide(const std::wstring& s, LPCWSTR_RECEIVER* rcv, LPVOID param) {
  rcv(s.c_str(), static_cast<UINT>(s.size()), param);
}

void LoadFramesIn(Node* n) {
  if (!n->IsElement()) return;
  if ((n->tag == "frame" || n->tag == "iframe") && n->Attr("src") && !n->frameDoc) LoadFrame(n);
  for (Node* c : n->children) LoadFramesIn(c);
}

// Position in children of the index-th element child (the kit counts elements only).
size_t NodePosition(const Node* parent, UINT index) {
  UINT seen = 0;
  for (size_t i = 0; i < parent->children.size(); ++i) {
    if (!parent->children[i]->IsElement()) continue;
    if (seen++ == index) return i;
  }
  return parent->children.size();
}

size_t PositionOf(const Node* n) {
  auto& v = n->parent->children;
  return static_cast<size_t>(std::find(v.begin(), v.end(), n) - v.begin());
}

void Collect(const Node* n, const SelectorList& sel, std::vector<uint32_t>& out) {
  for (const Node* c : n->children) {
    if (!c->IsElement()) continue;
    if (Matches(sel, c)) out.push_back(c->id);
    Collect(c, sel, out);  // a frame's document is not among its children: selection stays out
  }
}

Node* CloneTree(const Node* src) {
  Node* n = NewNode(src->kind);
  n->tag = src->tag;
  n->text = src->text;
  n->attrs = src->attrs;
  n->styles = src->styles;
  n->state = src->state;
  n->value = src->value;
  n->valueSet = src->valueSet;
  for (const Node* c : src->children) {
    Node* k = CloneTree(c);
    k->parent = n;
    n->children.push_back(k);
  }
  return n;
}

std::optional<std::wstring> InlineStyle(const Node* n, const std::string& name) {
  const std::wstring* style = n->Attr("style");
  if (!style) return std::nullopt;
  std::wstring s = *style, wname = FromUtf8(name);
  std::optional<std::wstring> found;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t semi = s.find(L';', pos);
    if (semi == std::wstring::npos) semi = s.size();
    std::wstring decl = s.substr(pos, semi - pos);
    size_t colon = decl.find(L':');
    if (colon != std::wstring::npos) {
      auto trim = [](std::wstring t) {
        size_t b = t.find_first_not_of(L" \t\r\n"), e = t.find_last_not_of(L" \t\r\n");
        return b == std::wstring::npos ? std::wstring() : t.substr(b, e - b + 1);
      };
      if (FoldCase(trim(decl.substr(0, colon))) == FoldCase(wname)) found = trim(decl.substr(colon + 1));
    }
    pos = semi + 1;
  }
  return found;
}

SCDOM_RESULT SelectImpl(HELEMENT he, const std::string& css, SciterElementCallback* callback, LPVOID param) {
  Guard g(Lock());
  Node* n = Resolve(he);
  if (!n) return SCDOM_INVALID_HANDLE;
  if (!callback) return SCDOM_INVALID_PARAMETER;
  auto sel = ParseSelector(css);
  if (!sel) return SCDOM_INVALID_PARAMETER;
  std::vector<uint32_t> matches;
  Collect(n, *sel, matches);
  // Callbacks may change the tree: matches are taken first and looked up again one by one.
  for (uint32_t id : matches) {
    Node* m = ByUid(id);
    if (m && callback(HandleOf(m), param)) break;
  }
  return SCDOM_OK;
}

SCDOM_RESULT SelectParentImpl(HELEMENT he, const std::string& css, UINT depth, HELEMENT* found) {
  Guard g(Lock());
  if (!found) return SCDOM_INVALID_PARAMETER;
  *found = nullptr;
  Node* n = Resolve(he);
  if (!n) return SCDOM_INVALID_HANDLE;
  auto sel = ParseSelector(css);
  if (!sel) return SCDOM_INVALID_PARAMETER;
  for (UINT level = 0; n && (depth == 0 || level < depth); n = n->parent, ++level)
    if (Matches(*sel, n)) {
      *found = HandleOf(n);
      break;
    }
  return SCDOM_OK;
}

}  // namespace

// ---- host side ----------------------------------------------------------------------------------

SCDOM_RESULT GetRootElement(const DocumentPtr& doc, HELEMENT* phe) {
  Guard g(Lock());
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  if (!doc || !doc->root) return SCDOM_INVALID_PARAMETER;
  *phe = HandleOf(doc->root);
  return SCDOM_OK;
}

std::wstring BaseUrl(const DocumentPtr& doc) {
  Guard g(Lock());
  return doc ? doc->baseUrl : L"";
}

DocumentPtr FrameDocument(HELEMENT frame) {
  Guard g(Lock());
  Node* n = Resolve(frame);
  return n ? n->frameDoc : nullptr;
}

DocumentPtr DocumentOf(HELEMENT he) {
  Guard g(Lock());
  Node* n = Resolve(he);
  return n && n->doc ? n->doc->shared_from_this() : nullptr;
}

SCDOM_RESULT GetElementByUID(const DocumentPtr& doc, UINT uid, HELEMENT* phe) {
  Guard g(Lock());
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  Node* n = ByUid(uid);
  if (!doc || !n || TopDocument(n->doc) != doc.get()) return SCDOM_INVALID_PARAMETER;
  *phe = HandleOf(n);
  return SCDOM_OK;
}

void SetDocumentWindow(const DocumentPtr& doc, HWND hwnd) {
  Guard g(Lock());
  if (!doc) return;
  if (doc->hwnd) Windows().erase(doc->hwnd);
  doc->hwnd = hwnd;
  if (hwnd) {
    Windows()[hwnd] = doc;
    winsim::user::ViewPageChanged(hwnd);
  }
}

HWND DocumentWindow(const DocumentPtr& doc) {
  Guard g(Lock());
  Document* top = TopDocument(doc.get());
  return top ? top->hwnd : nullptr;
}

void SetViewSize(const DocumentPtr& doc, int width, int height) {
  Guard g(Lock());
  if (!doc || width <= 0 || height <= 0) return;
  doc->viewWidth = width;
  doc->viewHeight = height;
  ++doc->version;
}

}  // namespace winsim::sciter

using namespace winsim::sciter;
using winsim::FromUtf8;
using winsim::ToUtf8;

#define SCITER_ELEMENT(n, he)  \
  Guard guard_(Lock());        \
  Node* n = Resolve(he);       \
  if (!n) return SCDOM_INVALID_HANDLE

SCDOM_RESULT Sciter_UseElement(HELEMENT he) {
  SCITER_ELEMENT(n, he);
  ++n->refs;
  return SCDOM_OK;
}

SCDOM_RESULT Sciter_UnuseElement(HELEMENT he) {
  SCITER_ELEMENT(n, he);
  if (n->refs > 0) --n->refs;
  FreeIfOrphan(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetRootElement(HWINDOW hwnd, HELEMENT* phe) {
  Guard g(Lock());
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  auto it = Windows().find(hwnd);
  DocumentPtr doc = it == Windows().end() ? nullptr : it->second.lock();
  if (!doc) return SCDOM_INVALID_HWND;
  return GetRootElement(doc, phe);
}

SCDOM_RESULT SciterGetChildrenCount(HELEMENT he, UINT* count) {
  SCITER_ELEMENT(n, he);
  if (!count) return SCDOM_INVALID_PARAMETER;
  if (n->frameDoc && n->frameDoc->root)
    *count = 1;
  else
    *count = static_cast<UINT>(n->ElementChildren().size());
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetNthChild(HELEMENT he, UINT index, HELEMENT* phe) {
  SCITER_ELEMENT(n, he);
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  if (n->frameDoc && n->frameDoc->root) {
    if (index != 0) return SCDOM_INVALID_PARAMETER;
    *phe = HandleOf(n->frameDoc->root);
    return SCDOM_OK;
  }
  auto kids = n->ElementChildren();
  if (index >= kids.size()) return SCDOM_INVALID_PARAMETER;
  *phe = HandleOf(kids[index]);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetParentElement(HELEMENT he, HELEMENT* p_parent_he) {
  SCITER_ELEMENT(n, he);
  if (!p_parent_he) return SCDOM_INVALID_PARAMETER;
  *p_parent_he = nullptr;
  if (n->parent)
    *p_parent_he = HandleOf(n->parent);
  else if (n->doc && n->doc->root == n && n->doc->frameOwner)
    *p_parent_he = HandleOf(n->doc->frameOwner);  // a frame's document hangs below the frame
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementIndex(HELEMENT he, UINT* p_index) {
  SCITER_ELEMENT(n, he);
  if (!p_index) return SCDOM_INVALID_PARAMETER;
  *p_index = 0;
  if (!n->parent) return SCDOM_OK;
  UINT i = 0;
  for (Node* c : n->parent->children) {
    if (c == n) break;
    if (c->IsElement()) ++i;
  }
  *p_index = i;
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementHtmlCB(HELEMENT he, BOOL outer, LPCBYTE_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!rcv) return SCDOM_INVALID_PARAMETER;
  std::string html = outer ? OuterHtml(n) : InnerHtml(n);
  rcv(reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterSetElementHtml(HELEMENT he, const BYTE* html, UINT htmlLength, UINT where) {
  SCITER_ELEMENT(n, he);
  if (!html && htmlLength) return SCDOM_INVALID_PARAMETER;
  if (where > SOH_INSERT_AFTER) return SCDOM_INVALID_PARAMETER;
  bool outside = where >= SOH_REPLACE;
  if (outside && !n->parent) return SCDOM_OPERATION_FAILED;
  std::string text(html ? reinterpret_cast<const char*>(html) : "", htmlLength);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  Node* container = outside ? n->parent : n;
  auto nodes = ParseFragment(container->doc, text, container->tag);
  size_t at = 0;
  switch (where) {
    case SIH_REPLACE_CONTENT:
      SetElementTextContent(n, "");
      at = 0;
      break;
    case SIH_INSERT_AT_START: at = 0; break;
    case SIH_APPEND_AFTER_LAST: at = n->children.size(); break;
    case SOH_REPLACE:
    case SOH_INSERT_BEFORE: at = PositionOf(n); break;
    case SOH_INSERT_AFTER: at = PositionOf(n) + 1; break;
  }
  for (Node* c : nodes) InsertChild(container, at++, c);
  if (where == SOH_REPLACE) {
    Detach(n);
    FreeIfOrphan(n);
  }
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementTextCB(HELEMENT he, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!rcv) return SCDOM_INVALID_PARAMETER;
  SendWide(ElementText(n), rcv, rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterSetElementText(HELEMENT he, LPCWSTR utf16, UINT length) {
  SCITER_ELEMENT(n, he);
  if (!utf16 && length) return SCDOM_INVALID_PARAMETER;
  std::wstring text(utf16 ? utf16 : L"", utf16 ? length : 0);
  if (!IsInput(n) || n->tag == "select") {
    SetElementTextContent(n, ToUtf8(text));
    return SCDOM_OK;
  }
  VALUE v{};  // an input's text is its value
  ValueStringDataSet(&v, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_STRING);
  SCDOM_RESULT r = SetElementValue(n, &v);
  ValueClear(&v);
  return r;
}

SCDOM_RESULT SciterGetAttributeCount(HELEMENT he, LPUINT p_count) {
  SCITER_ELEMENT(n, he);
  if (!p_count) return SCDOM_INVALID_PARAMETER;
  *p_count = static_cast<UINT>(n->attrs.size());
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetNthAttributeNameCB(HELEMENT he, UINT index, LPCSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!rcv || index >= n->attrs.size()) return SCDOM_INVALID_PARAMETER;
  const std::string& name = n->attrs[index].first;
  rcv(name.c_str(), static_cast<UINT>(name.size()), rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetNthAttributeValueCB(HELEMENT he, UINT index, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!rcv || index >= n->attrs.size()) return SCDOM_INVALID_PARAMETER;
  SendWide(n->attrs[index].second, rcv, rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetAttributeByNameCB(HELEMENT he, LPCSTR name, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!name || !*name || !rcv) return SCDOM_INVALID_PARAMETER;
  const std::wstring* v = n->Attr(LowerName(name));
  if (!v) return SCDOM_OK_NOT_HANDLED;
  SendWide(*v, rcv, rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterSetAttributeByName(HELEMENT he, LPCSTR name, LPCWSTR value) {
  SCITER_ELEMENT(n, he);
  if (!name || !*name) return SCDOM_INVALID_PARAMETER;
  for (const char* p = name; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == '=' || *p == '>' || *p == '<' || *p == '"')
      return SCDOM_INVALID_PARAMETER;
  std::string key = LowerName(name);
  if (value)
    n->SetAttr(key, value);
  else
    n->RemoveAttr(key);
  if (key == "src" && (n->tag == "frame" || n->tag == "iframe") && n->doc) LoadFrame(n);
  Touch(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterClearAttributes(HELEMENT he) {
  SCITER_ELEMENT(n, he);
  n->attrs.clear();
  Touch(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetStyleAttributeCB(HELEMENT he, LPCSTR name, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!name || !*name || !rcv) return SCDOM_INVALID_PARAMETER;
  std::string key = LowerName(name);
  for (auto& s : n->styles)
    if (s.first == key) {
      SendWide(s.second, rcv, rcv_param);
      return SCDOM_OK;
    }
  if (auto v = InlineStyle(n, key)) {
    SendWide(*v, rcv, rcv_param);
    return SCDOM_OK;
  }
  return SCDOM_OK_NOT_HANDLED;
}

SCDOM_RESULT SciterSetStyleAttribute(HELEMENT he, LPCSTR name, LPCWSTR value) {
  SCITER_ELEMENT(n, he);
  if (!name || !*name) return SCDOM_INVALID_PARAMETER;
  std::string key = LowerName(name);
  auto it = std::find_if(n->styles.begin(), n->styles.end(), [&](auto& s) { return s.first == key; });
  if (!value) {
    if (it != n->styles.end()) n->styles.erase(it);
  } else if (it != n->styles.end()) {
    it->second = value;
  } else {
    n->styles.emplace_back(key, value);
  }
  Touch(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementState(HELEMENT he, UINT* pstateBits) {
  SCITER_ELEMENT(n, he);
  if (!pstateBits) return SCDOM_INVALID_PARAMETER;
  *pstateBits = n->state;
  return SCDOM_OK;
}

SCDOM_RESULT SciterSetElementState(HELEMENT he, UINT stateBitsToSet, UINT stateBitsToClear, BOOL) {
  SCITER_ELEMENT(n, he);
  n->state = (n->state & ~stateBitsToClear) | stateBitsToSet;
  Touch(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementType(HELEMENT he, LPCSTR* p_type) {
  SCITER_ELEMENT(n, he);
  if (!p_type) return SCDOM_INVALID_PARAMETER;
  *p_type = n->tag.c_str();  // lives as long as the element
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementTypeCB(HELEMENT he, LPCSTR_RECEIVER* rcv, LPVOID rcv_param) {
  SCITER_ELEMENT(n, he);
  if (!rcv) return SCDOM_INVALID_PARAMETER;
  rcv(n->tag.c_str(), static_cast<UINT>(n->tag.size()), rcv_param);
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementUID(HELEMENT he, UINT* puid) {
  SCITER_ELEMENT(n, he);
  if (!puid) return SCDOM_INVALID_PARAMETER;
  *puid = n->id;
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementByUID(HWINDOW hwnd, UINT uid, HELEMENT* phe) {
  Guard g(Lock());
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  auto it = Windows().find(hwnd);
  DocumentPtr doc = it == Windows().end() ? nullptr : it->second.lock();
  if (!doc) return SCDOM_INVALID_HWND;
  return GetElementByUID(doc, uid, phe);
}

SCDOM_RESULT SciterGetElementHwnd(HELEMENT he, HWINDOW* p_hwnd, BOOL) {
  SCITER_ELEMENT(n, he);
  if (!p_hwnd) return SCDOM_INVALID_PARAMETER;
  Document* top = TopDocument(n->doc);
  *p_hwnd = top ? top->hwnd : nullptr;
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetElementLocation(HELEMENT he, LPRECT p_location, UINT areas) {
  SCITER_ELEMENT(n, he);
  if (!p_location) return SCDOM_INVALID_PARAMETER;
  Boxes b{};
  if (!LayoutBoxes(n, &b)) return SCDOM_OPERATION_FAILED;
  RECT r;
  switch (areas & 0xF0) {
    case PADDING_BOX: r = b.padding; break;
    case BORDER_BOX: r = b.border; break;
    case MARGIN_BOX: r = b.margin; break;
    default: r = b.content; break;
  }
  LONG dx = 0, dy = 0;
  switch (areas & 0x0F) {
    case SELF_RELATIVE:
      dx = b.border.left;
      dy = b.border.top;
      break;
    case CONTAINER_RELATIVE: {
      Boxes pb{};
      if (n->parent && LayoutBoxes(n->parent, &pb)) {
        dx = pb.content.left;
        dy = pb.content.top;
      }
      break;
    }
    default: break;  // root and view coincide: views do not scroll
  }
  *p_location = RECT{r.left - dx, r.top - dy, r.right - dx, r.bottom - dy};
  return SCDOM_OK;
}

SCDOM_RESULT SciterScrollToView(HELEMENT he, UINT) {
  SCITER_ELEMENT(n, he);
  (void)n;
  return SCDOM_OK;
}

SCDOM_RESULT SciterGetScrollInfo(HELEMENT he, LPPOINT scrollPos, LPRECT viewRect, LPSIZE contentSize) {
  SCITER_ELEMENT(n, he);
  ScrollInfo info{};
  Boxes b{};
  if (!ScrollInfoOf(n, &info) || !LayoutBoxes(n, &b)) return SCDOM_OPERATION_FAILED;
  if (scrollPos) *scrollPos = info.pos;
  if (viewRect) *viewRect = b.padding;
  if (contentSize) *contentSize = info.content;
  return SCDOM_OK;
}

SCDOM_RESULT SciterSetScrollPos(HELEMENT he, POINT scrollPos, BOOL) {
  SCITER_ELEMENT(n, he);
  ScrollInfo info{};
  if (!ScrollInfoOf(n, &info)) return SCDOM_OPERATION_FAILED;
  n->scrollX = 0;
  n->scrollY = std::max<LONG>(0, std::min<LONG>(scrollPos.y, info.content.cy - info.view.cy));
  if (Document* top = TopDocument(n->doc); top && top->hwnd) winsim::user::ViewPageChanged(top->hwnd);
  return SCDOM_OK;
}

SCDOM_RESULT SciterUpdateElement(HELEMENT he, BOOL) {
  SCITER_ELEMENT(n, he);
  Touch(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterIsElementVisible(HELEMENT he, BOOL* pVisible) {
  SCITER_ELEMENT(n, he);
  if (!pVisible) return SCDOM_INVALID_PARAMETER;
  // Deep visibility, from the computed style: style sheets, the element's own style, its
  // parents and the frames it sits in.
  *pVisible = ElementShown(n) ? TRUE : FALSE;
  return SCDOM_OK;
}

SCDOM_RESULT SciterIsElementEnabled(HELEMENT he, BOOL* pEnabled) {
  SCITER_ELEMENT(n, he);
  if (!pEnabled) return SCDOM_INVALID_PARAMETER;
  *pEnabled = TRUE;
  for (Node* a = n; a; a = a->parent)
    if (a->state & STATE_DISABLED) *pEnabled = FALSE;
  return SCDOM_OK;
}

SCDOM_RESULT SciterCreateElement(LPCSTR tagname, LPCWSTR textOrNull, HELEMENT* phe) {
  Guard g(Lock());
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = nullptr;
  if (!tagname || !*tagname) return SCDOM_INVALID_PARAMETER;
  for (const char* p = tagname; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return SCDOM_INVALID_PARAMETER;
  // Held by nothing until inserted or used; freed when the last reference goes.
  Node* n = NewNode(Node::kElement);
  n->tag = LowerName(tagname);
  if (textOrNull && *textOrNull) SetElementTextContent(n, ToUtf8(textOrNull));
  InitElementState(n);
  *phe = HandleOf(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterCloneElement(HELEMENT he, HELEMENT* phe) {
  SCITER_ELEMENT(n, he);
  if (!phe) return SCDOM_INVALID_PARAMETER;
  *phe = HandleOf(CloneTree(n));
  return SCDOM_OK;
}

SCDOM_RESULT SciterInsertElement(HELEMENT he, HELEMENT hparent, UINT index) {
  SCITER_ELEMENT(n, he);
  Node* parent = Resolve(hparent);
  if (!parent) return SCDOM_INVALID_HANDLE;
  if (IsAncestorOrSelf(n, parent)) return SCDOM_INVALID_PARAMETER;  // would make a cycle
  if (n->doc && n->doc->root == n) return SCDOM_OPERATION_FAILED;
  if (n->parent) Detach(n);
  InsertChild(parent, NodePosition(parent, index), n);
  LoadFramesIn(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterDetachElement(HELEMENT he) {
  SCITER_ELEMENT(n, he);
  if (n->doc && n->doc->root == n) return SCDOM_OPERATION_FAILED;
  Detach(n);
  FreeIfOrphan(n);
  return SCDOM_OK;
}

SCDOM_RESULT SciterDeleteElement(HELEMENT he) { return SciterDetachElement(he); }

SCDOM_RESULT SciterSelectElements(HELEMENT he, LPCSTR CSS_selectors, SciterElementCallback* callback, LPVOID param) {
  return SelectImpl(he, CSS_selectors ? CSS_selectors : "", callback, param);
}

SCDOM_RESULT SciterSelectElementsW(HELEMENT he, LPCWSTR CSS_selectors, SciterElementCallback* callback,
                                   LPVOID param) {
  return SelectImpl(he, CSS_selectors ? ToUtf8(CSS_selectors) : "", callback, param);
}

SCDOM_RESULT SciterSelectParent(HELEMENT he, LPCSTR selector, UINT depth, HELEMENT* heFound) {
  if (!selector) return SCDOM_INVALID_PARAMETER;
  return SelectParentImpl(he, selector, depth, heFound);
}

SCDOM_RESULT SciterSelectParentW(HELEMENT he, LPCWSTR selector, UINT depth, HELEMENT* heFound) {
  if (!selector) return SCDOM_INVALID_PARAMETER;
  return SelectParentImpl(he, ToUtf8(selector), depth, heFound);
}

SCDOM_RESULT SciterGetValue(HELEMENT he, VALUE* pval) {
  SCITER_ELEMENT(n, he);
  if (!pval) return SCDOM_INVALID_PARAMETER;
  return GetElementValue(n, pval);
}

SCDOM_RESULT SciterSetValue(HELEMENT he, const VALUE* pval) {
  SCITER_ELEMENT(n, he);
  if (!pval) return SCDOM_INVALID_PARAMETER;
  n->valueSet = true;
  return SetElementValue(n, pval);
}
