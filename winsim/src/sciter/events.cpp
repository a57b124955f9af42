// Event delivery: handlers on elements and windows, the sinking and bubbling phases with the
// kit's flags, posted events, and the built-in behaviours of buttons, check boxes, radios,
// selects, links and text inputs.
#include "sciter/kit_window.h"

#include "user/internal.h"
#include "user/x11_view.h"
#include "winsim/sciter_window.h"
#include "winsim/winuser.h"

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <mutex>

namespace winsim::sciter {

namespace {

constexpr int kWheelLine = 40;  // pixels a notch of the wheel scrolls

struct Call {
  uint32_t element = 0;  // the element the handler is on (the root for a window handler)
  HandlerEntry handler;
};

Document* TopOf(Document* d) {
  while (d && d->frameOwner && d->frameOwner->doc) d = d->frameOwner->doc;
  return d;
}

// Target first, up through frames to the top document's root.
std::vector<Node*> PathOf(Node* n) {
  std::vector<Node*> path;
  while (n) {
    path.push_back(n);
    if (n->parent)
      n = n->parent;
    else if (n->doc && n->doc->frameOwner && n->doc->root == n)
      n = n->doc->frameOwner;
    else
      n = nullptr;
  }
  return path;
}

bool Invoke(const Call& c, UINT group, void* params) {
  if (!ByUid(c.element)) return false;
  try {
    return c.handler.proc(c.handler.tag, reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(c.element)), group, params) !=
           FALSE;
  } catch (...) {
    return false;  // a handler's exception counts as not handled
  }
}

bool Subscribed(const HandlerEntry& h, UINT group) { return group == HANDLE_INITIALIZATION || (h.subscription & group); }

bool IsDisabled(const Node* n) {
  for (; n; n = n->parent)
    if (n->state & STATE_DISABLED) return true;
  return false;
}

std::wstring TypeOf(const Node* n) {
  const std::wstring* t = n->Attr("type");
  std::wstring s = t ? *t : L"";
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); });
  return s;
}

enum class Kind { kNone, kButton, kCheckbox, kRadio, kOption, kLink, kDropDown };

Kind KindOf(const Node* n) {
  if (n->tag == "button") {
    std::wstring t = TypeOf(n);
    if (t == L"checkbox") return Kind::kCheckbox;
    if (t == L"radio") return Kind::kRadio;
    return Kind::kButton;
  }
  if (n->tag == "input") {
    std::wstring t = TypeOf(n);
    if (t == L"checkbox") return Kind::kCheckbox;
    if (t == L"radio") return Kind::kRadio;
    if (t == L"button" || t == L"submit" || t == L"reset" || t == L"image") return Kind::kButton;
  }
  if (n->tag == "option") return Kind::kOption;
  if (n->tag == "select" && !IsListSelect(n)) return Kind::kDropDown;
  if (n->tag == "a" && n->Attr("href")) return Kind::kLink;
  return Kind::kNone;
}

// The element whose behaviour takes a click on n: n or its nearest ancestor with one.
Node* BehaviourElement(Node* n) {
  for (; n; n = n->parent)
    if (KindOf(n) != Kind::kNone) return n;
  return nullptr;
}

Node* SelectOf(Node* option) { return SelectOfOption(option); }

// Closes every open drop-down list of the window's documents but keep (the one being used).
void CloseDropDowns(Node* n, Node* keep) {
  if (!n->IsElement()) return;
  if (n != keep && n->tag == "select" && (n->state & STATE_OWNS_POPUP)) {
    n->state &= ~STATE_OWNS_POPUP;
    Touch(n);
  }
  for (Node* c : n->children) CloseDropDowns(c, keep);
  if (n->frameDoc && n->frameDoc->root) CloseDropDowns(n->frameDoc->root, keep);
}

// A check box of a check-box list: the option and the enabled options below it take the new
// state (a mixed one becomes checked), so that a click on a parent means its whole branch.
void ToggleCheckOption(Node* option) {
  bool on = !(option->state & STATE_CHECKED) || (option->state & STATE_INCOMPLETE);
  std::vector<Node*> stack{option};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n != option && n->tag == "option" && (n->state & STATE_DISABLED)) continue;
    if (n->tag == "option") n->state = on ? ((n->state | STATE_CHECKED) & ~STATE_INCOMPLETE)
                                          : (n->state & ~(STATE_CHECKED | STATE_INCOMPLETE));
    for (Node* c : n->children)
      if (c->IsElement()) stack.push_back(c);
  }
}

bool IsTextInput(const Node* n) { return IsInput(n) && n->tag != "select"; }

bool IsFocusable(const Node* n) {
  return IsInput(n) || KindOf(n) != Kind::kNone || n->Attr("tabindex");
}

void UncheckRadiosLike(Node* radio) {
  const std::wstring* name = radio->Attr("name");
  Node* scope = radio;
  while (scope->parent && scope->tag != "form") scope = scope->parent;
  std::vector<Node*> stack{scope};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n != radio && KindOf(n) == Kind::kRadio) {
      const std::wstring* other = n->Attr("name");
      if (name && other && *name == *other) n->state &= ~STATE_CHECKED;
    }
    for (Node* c : n->children) stack.push_back(c);
  }
  radio->state |= STATE_CHECKED;
}

POINT Relative(Node* n, POINT view) {
  Boxes b{};
  if (LayoutBoxes(n, &b)) return POINT{view.x - b.border.left, view.y - b.border.top};
  return view;
}

bool DeliverMouse(HWND, uint32_t uid, UINT cmd, POINT view, const Behaviour& behaviour) {
  MOUSE_PARAMS p{};
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n) return false;
    p.target = HandleOf(n);
    p.pos = Relative(n, view);
  }
  p.cmd = cmd;
  p.pos_view = view;
  p.button_state = MAIN_MOUSE_BUTTON;
  return Deliver(uid, HANDLE_MOUSE, &p, behaviour);
}

UINT KeyboardState() {
  return (GetKeyState(VK_CONTROL) < 0 ? CONTROL_KEY_PRESSED : 0) | (GetKeyState(VK_SHIFT) < 0 ? SHIFT_KEY_PRESSED : 0) |
         (GetKeyState(VK_MENU) < 0 ? ALT_KEY_PRESSED : 0);
}

bool DeliverKey(uint32_t uid, UINT cmd, UINT code) {
  KEY_PARAMS p{};
  p.cmd = cmd;
  p.target = reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(uid));
  p.key_code = code;
  p.alt_state = KeyboardState();
  return Deliver(uid, HANDLE_KEY, &p);
}

// Tab order: elements with a positive tabindex first, by it, then the others in document order,
// frames' documents in their place; only what is shown, enabled and not taken out by a negative
// tabindex.
void CollectTabStops(Node* n, std::vector<std::pair<long, Node*>>& out) {
  if (!n || !n->IsElement()) return;
  // A list's options are not stops of their own: the list is.
  if (n->tag == "option") return;
  if (IsFocusable(n) && !IsDisabled(n) && ElementShown(n)) {
    const std::wstring* index = n->Attr("tabindex");
    long order = index ? std::wcstol(index->c_str(), nullptr, 10) : 0;
    if (order >= 0) out.emplace_back(order, n);
  }
  for (Node* c : n->children) CollectTabStops(c, out);
  if (n->frameDoc && n->frameDoc->root) CollectTabStops(n->frameDoc->root, out);
}

// The element that Tab (forward) or Shift+Tab (back) moves the focus to; 0 when none takes it.
uint32_t NextTabStop(HWND hwnd, bool back) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w || !w->doc || !w->doc->root) return 0;
  std::vector<std::pair<long, Node*>> stops;
  CollectTabStops(w->doc->root, stops);
  if (stops.empty()) return 0;
  std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) {
    return (a.first > 0 && b.first > 0) ? a.first < b.first : (a.first > 0 && b.first == 0);
  });
  size_t at = stops.size();
  for (size_t i = 0; i < stops.size(); ++i)
    if (stops[i].second->id == w->focus) at = i;
  size_t next;
  if (at == stops.size())
    next = back ? stops.size() - 1 : 0;
  else
    next = back ? (at + stops.size() - 1) % stops.size() : (at + 1) % stops.size();
  return stops[next].second->id;
}

bool AnyDropDownOpen(const Node* n) {
  if (!n->IsElement()) return false;
  if (n->tag == "select" && (n->state & STATE_OWNS_POPUP)) return true;
  for (const Node* c : n->children)
    if (AnyDropDownOpen(c)) return true;
  return n->frameDoc && n->frameDoc->root && AnyDropDownOpen(n->frameDoc->root);
}

uint32_t FocusOrRoot(HWND hwnd) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return 0;
  if (w->focus && ByUid(w->focus)) return w->focus;
  return w->doc && w->doc->root ? w->doc->root->id : 0;
}

HWND WindowOfNode(Node* n) {
  Document* top = TopOf(n ? n->doc : nullptr);
  return top ? top->hwnd : nullptr;
}

}  // namespace

bool Deliver(uint32_t target, UINT group, void* params, const Behaviour& behaviour) {
  std::vector<Call> sinking, bubbling;
  std::vector<std::pair<size_t, uint32_t>> marks;  // where the behaviour acts in the bubbling list
  {
    Guard g(Lock());
    Node* t = ByUid(target);
    if (!t) return false;
    std::vector<Node*> path = PathOf(t);
    Document* top = TopOf(t->doc);
    std::vector<Call> window;
    if (top && top->hwnd && top->root)
      if (KitWindowPtr w = KitWindowOf(top->hwnd))
        for (auto& h : w->handlers)
          if (Subscribed(h, group)) window.push_back(Call{top->root->id, h});
    sinking = window;
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      for (auto& h : (*it)->handlers)
        if (Subscribed(h, group)) sinking.push_back(Call{(*it)->id, h});
    for (Node* n : path) {
      if (behaviour.act && n->id == behaviour.at) marks.emplace_back(bubbling.size(), n->id);
      for (auto& h : n->handlers)
        if (Subscribed(h, group)) bubbling.push_back(Call{n->id, h});
    }
    bubbling.insert(bubbling.end(), window.begin(), window.end());
  }
  UINT* cmd = static_cast<UINT*>(params);
  const UINT base = *cmd & ~(SINKING | HANDLED);
  bool handled = false;
  for (auto& c : sinking) {
    *cmd = base | SINKING | (handled ? HANDLED : 0);
    if (Invoke(c, group, params)) handled = true;
  }
  bool acted = false;
  for (size_t i = 0; i <= bubbling.size(); ++i) {
    if (!acted && !marks.empty() && marks.front().first == i) {
      acted = true;
      if (behaviour.act()) handled = true;
    }
    if (i == bubbling.size()) break;
    *cmd = base | (handled ? HANDLED : 0);
    if (Invoke(bubbling[i], group, params)) handled = true;
  }
  *cmd = base;
  return handled;
}

bool DeliverBehaviourEvent(uint32_t target, uint32_t source, UINT code, UINT_PTR reason) {
  BEHAVIOR_EVENT_PARAMS p{};
  p.cmd = code;
  p.heTarget = reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(target));
  p.he = reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(source ? source : target));
  p.reason = reason;
  ValueInit(&p.data);
  bool handled = Deliver(target, HANDLE_BEHAVIOR_EVENT, &p);
  ValueClear(&p.data);
  return handled;
}

UINT PostedEventMessage() {
  static UINT msg = RegisterWindowMessageW(L"winsim-kit::posted-event");
  return msg;
}

UINT ActionMessage() {
  static UINT msg = RegisterWindowMessageW(L"winsim-kit::action");
  return msg;
}

void SetFocusElement(HWND hwnd, uint32_t uid, bool byMouse) {
  uint32_t old = 0;
  {
    Guard g(Lock());
    KitWindowPtr w = KitWindowOf(hwnd);
    if (!w || w->focus == uid) return;
    old = w->focus;
    w->focus = uid;
    if (Node* o = ByUid(old)) o->state &= ~STATE_FOCUS;
    if (Node* n = ByUid(uid)) {
      n->state |= STATE_FOCUS;
      if (IsMaskedInput(n)) PlaceMaskedCaret(n);
    }
  }
  FOCUS_PARAMS p{};
  if (old && ByUid(old)) {
    p.cmd = FOCUS_LOST;
    p.target = reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(old));
    Deliver(old, HANDLE_FOCUS, &p);
  }
  if (uid) {
    p = FOCUS_PARAMS{};
    p.cmd = FOCUS_GOT;
    p.by_mouse_click = byMouse ? TRUE : FALSE;
    p.target = reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(uid));
    Deliver(uid, HANDLE_FOCUS, &p);
  }
}

void MouseMove(HWND hwnd, uint32_t uid, POINT view) {
  if (uid) DeliverMouse(hwnd, uid, MOUSE_MOVE, view, {});
}

void MouseWheel(HWND hwnd, uint32_t uid, POINT view, int delta) {
  if (!uid) return;
  MOUSE_PARAMS p{};
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n) return;
    p.target = HandleOf(n);
    p.pos = Relative(n, view);
  }
  p.cmd = MOUSE_WHEEL;
  p.pos_view = view;
  p.button_state = static_cast<UINT>(delta);  // the wheel's delta, as the kit reports it
  if (Deliver(uid, HANDLE_MOUSE, &p)) return;
  // Not handled: the nearest box that the wheel scrolls and that can still move that way.
  Guard g(Lock());
  for (Node* n = ByUid(uid); n;) {
    ScrollInfo info{};
    if (ScrollInfoOf(n, &info) && info.wheel) {
      LONG limit = info.content.cy - info.view.cy;
      LONG y = std::max<LONG>(0, std::min<LONG>(limit, info.pos.y - delta * kWheelLine / WHEEL_DELTA));
      if (y != info.pos.y) {
        n->scrollY = y;
        winsim::user::ViewPageChanged(hwnd);
        return;
      }
    }
    n = n->parent ? n->parent : (n->doc && n->doc->root == n ? n->doc->frameOwner : nullptr);
  }
}

void MouseDown(HWND hwnd, uint32_t uid, POINT view) {
  uint32_t b = 0;
  bool focusable = false;
  {
    Guard g(Lock());
    KitWindowPtr w = KitWindowOf(hwnd);
    Node* n = ByUid(uid);
    if (!w || !n) return;
    w->pressed = uid;
    Node* be = IsDisabled(n) ? nullptr : BehaviourElement(n);
    b = be ? be->id : 0;
    // A press outside an open list closes it.
    Node* keep = be && be->tag == "option" ? SelectOf(be) : be;
    if (w->doc && w->doc->root) CloseDropDowns(w->doc->root, keep && keep->tag == "select" ? keep : nullptr);
    Node* f = be ? be : n;
    focusable = !IsDisabled(f) && IsFocusable(f);
  }
  if (focusable) SetFocusElement(hwnd, b ? b : uid);
  Behaviour press;
  if (b) {
    press.at = b;
    press.act = [b] {
      Guard g(Lock());
      if (Node* n = ByUid(b)) n->state |= STATE_ACTIVE | STATE_PRESSED;
      return true;
    };
  }
  DeliverMouse(hwnd, uid, MOUSE_DOWN, view, press);
  if (b) {
    Kind k;
    {
      Guard g(Lock());
      Node* n = ByUid(b);
      k = n ? KindOf(n) : Kind::kNone;
    }
    if (k == Kind::kButton || k == Kind::kCheckbox || k == Kind::kRadio) DeliverBehaviourEvent(b, b, BUTTON_PRESS, BY_MOUSE_CLICK);
  }
}

void MouseUp(HWND hwnd, uint32_t uid, POINT view) {
  uint32_t b = 0, pressed = 0;
  {
    Guard g(Lock());
    KitWindowPtr w = KitWindowOf(hwnd);
    Node* n = ByUid(uid);
    if (!w || !n) return;
    pressed = w->pressed;
    w->pressed = 0;
    Node* be = IsDisabled(n) ? nullptr : BehaviourElement(n);
    Node* pe = ByUid(pressed);
    Node* pbe = pe && !IsDisabled(pe) ? BehaviourElement(pe) : nullptr;
    // A click is a press and a release on the same behaviour's element.
    b = be && be == pbe ? be->id : 0;
    if (pbe) pbe->state &= ~(STATE_ACTIVE | STATE_PRESSED);
  }
  Kind kind = Kind::kNone;
  uint32_t select = 0;
  bool selectionChanged = false;
  Behaviour release;
  if (b) {
    release.at = b;
    release.act = [&] {
      Guard g(Lock());
      Node* n = ByUid(b);
      if (!n) return false;
      kind = KindOf(n);
      switch (kind) {
        case Kind::kCheckbox:
          n->state ^= STATE_CHECKED;
          Touch(n);
          break;
        case Kind::kRadio:
          UncheckRadiosLike(n);
          Touch(n);
          break;
        case Kind::kOption: {
          Node* s = SelectOf(n);
          if (!s) break;
          select = s->id;
          if (!IsListSelect(s)) {
            s->state &= ~STATE_OWNS_POPUP;  // the choice closes the list
            Touch(s);
          }
          if (IsCheckList(s)) {
            ToggleCheckOption(n);
            selectionChanged = true;
          } else if (s->Attr("multiple")) {
            n->state ^= STATE_CHECKED;
            selectionChanged = true;
          } else if (!(n->state & STATE_CHECKED)) {
            std::vector<Node*> stack{s};
            while (!stack.empty()) {
              Node* o = stack.back();
              stack.pop_back();
              if (o->tag == "option") o->state &= ~STATE_CHECKED;
              for (Node* c : o->children) stack.push_back(c);
            }
            n->state |= STATE_CHECKED;
            selectionChanged = true;
          }
          Touch(n);
          break;
        }
        case Kind::kLink:
          n->state |= STATE_VISITED;
          break;
        case Kind::kDropDown:
          n->state ^= STATE_OWNS_POPUP;
          Touch(n);
          break;
        default:
          break;
      }
      return true;
    };
  }
  DeliverMouse(hwnd, uid, MOUSE_UP, view, release);
  if (!b || !ByUid(b)) return;
  switch (kind) {
    case Kind::kButton:
      DeliverBehaviourEvent(b, b, BUTTON_CLICK, BY_MOUSE_CLICK);
      break;
    case Kind::kCheckbox:
    case Kind::kRadio:
      DeliverBehaviourEvent(b, b, BUTTON_CLICK, BY_MOUSE_CLICK);
      DeliverBehaviourEvent(b, b, BUTTON_STATE_CHANGED, BY_MOUSE_CLICK);
      break;
    case Kind::kOption:
      if (select && selectionChanged) DeliverBehaviourEvent(select, b, SELECT_SELECTION_CHANGED, BY_MOUSE_CLICK);
      break;
    case Kind::kLink:
      DeliverBehaviourEvent(b, b, HYPERLINK_CLICK, BY_MOUSE_CLICK);
      break;
    default:
      break;
  }
}

void KeyChar(HWND hwnd, wchar_t ch) {
  uint32_t uid = FocusOrRoot(hwnd);
  if (!uid) return;
  if (DeliverKey(uid, KEY_CHAR, static_cast<UINT>(ch))) return;
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n || !IsTextInput(n) || IsDisabled(n) || (n->state & STATE_READONLY) || ch < 0x20) return;
    if (IsMaskedInput(n)) {
      if (!MaskedChar(n, ch)) return;
      n->valueSet = true;
      Touch(n);
    } else {
      if (!InputAcceptsChar(HandleOf(n), ch)) return;
      VALUE v;
      ValueInit(&v);
      std::wstring text = n->value + ch;
      ValueStringDataSet(&v, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_STRING);
      SetElementValue(n, &v);
      ValueClear(&v);
    }
  }
  DeliverBehaviourEvent(uid, uid, EDIT_VALUE_CHANGED, BY_INS_CHAR);
}

namespace {

// The built-in behaviour of a key on the focused element that no handler took: Tab moves the
// focus; Space presses a button, a check box or a radio (its release clicks it); Enter clicks a
// button or follows a link; Escape closes an open drop-down list.
void KeyBehaviour(HWND hwnd, uint32_t uid, UINT vk) {
  if (vk == VK_TAB) {
    const uint32_t next = NextTabStop(hwnd, GetKeyState(VK_SHIFT) < 0);
    if (next) SetFocusElement(hwnd, next, false);
    return;
  }
  Kind kind = Kind::kNone;
  {
    Guard g(Lock());
    KitWindowPtr w = KitWindowOf(hwnd);
    Node* n = ByUid(uid);
    if (!w || !n) return;
    if (vk == VK_ESCAPE) {
      if (w->doc && w->doc->root && AnyDropDownOpen(w->doc->root)) CloseDropDowns(w->doc->root, nullptr);
      return;
    }
    if (uid != w->focus || IsDisabled(n)) return;
    kind = KindOf(n);
    if (vk == VK_SPACE && (kind == Kind::kButton || kind == Kind::kCheckbox || kind == Kind::kRadio)) {
      n->state |= STATE_ACTIVE | STATE_PRESSED;
      w->keyPressed = uid;
    } else if (vk == VK_RETURN && kind == Kind::kLink) {
      n->state |= STATE_VISITED;
    } else if (vk != VK_RETURN || kind != Kind::kButton) {
      return;
    }
  }
  if (kind == Kind::kLink) {
    DeliverBehaviourEvent(uid, uid, HYPERLINK_CLICK, BY_KEY_CLICK);
    return;
  }
  DeliverBehaviourEvent(uid, uid, BUTTON_PRESS, BY_KEY_CLICK);
  if (vk == VK_RETURN && ByUid(uid)) DeliverBehaviourEvent(uid, uid, BUTTON_CLICK, BY_KEY_CLICK);
}

// Space let go on the button it pressed: the click, with a check box's or radio's new state.
void KeyRelease(HWND hwnd, uint32_t uid, UINT vk) {
  Kind kind = Kind::kNone;
  {
    Guard g(Lock());
    KitWindowPtr w = KitWindowOf(hwnd);
    if (!w || vk != VK_SPACE || !w->keyPressed) return;
    Node* n = ByUid(w->keyPressed);
    const bool same = w->keyPressed == uid;
    w->keyPressed = 0;
    if (!n) return;
    n->state &= ~(STATE_ACTIVE | STATE_PRESSED);
    Touch(n);
    if (!same || IsDisabled(n)) return;
    kind = KindOf(n);
    if (kind == Kind::kCheckbox) n->state ^= STATE_CHECKED;
    if (kind == Kind::kRadio) UncheckRadiosLike(n);
  }
  DeliverBehaviourEvent(uid, uid, BUTTON_CLICK, BY_KEY_CLICK);
  if (kind == Kind::kCheckbox || kind == Kind::kRadio) DeliverBehaviourEvent(uid, uid, BUTTON_STATE_CHANGED, BY_KEY_CLICK);
}

}  // namespace

void KeyDown(HWND hwnd, UINT vk) {
  uint32_t uid = FocusOrRoot(hwnd);
  if (!uid) return;
  if (DeliverKey(uid, KEY_DOWN, vk)) return;
  bool editing = false;
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n) return;
    editing = IsTextInput(n) && !IsDisabled(n) && vk != VK_TAB && vk != VK_ESCAPE;
  }
  if (!editing) {
    KeyBehaviour(hwnd, uid, vk);
    return;
  }
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n) return;
    if (IsMaskedInput(n)) {
      // The caret moves in a read-only input too; only its value stays.
      bool edits = vk == VK_BACK || vk == VK_DELETE;
      if (edits && (n->state & STATE_READONLY)) return;
      if (!MaskedKey(n, vk)) return;
    } else {
      if (vk != VK_BACK || (n->state & STATE_READONLY) || n->value.empty()) return;
      n->value.pop_back();
    }
    n->valueSet = true;
    Touch(n);
  }
  DeliverBehaviourEvent(uid, uid, EDIT_VALUE_CHANGED, BY_DEL_CHAR);
}

void KeyUp(HWND hwnd, UINT vk) {
  uint32_t uid = FocusOrRoot(hwnd);
  if (!uid) return;
  if (DeliverKey(uid, KEY_UP, vk)) {
    Guard g(Lock());
    if (KitWindowPtr w = KitWindowOf(hwnd)) w->keyPressed = 0;
    return;
  }
  KeyRelease(hwnd, uid, vk);
}

UINT DialogCode(HWND hwnd, UINT vk) {
  // The page takes Tab, the arrows and characters itself; Enter and Escape only where its focus
  // uses them, so that a dialog's default and cancel buttons take the rest.
  UINT code = DLGC_WANTTAB | DLGC_WANTARROWS | DLGC_WANTCHARS;
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return code;
  Node* n = ByUid(w->focus);
  if (vk == VK_RETURN && n && !IsDisabled(n)) {
    const Kind kind = KindOf(n);
    if (kind == Kind::kButton || kind == Kind::kLink || n->tag == "textarea") code |= DLGC_WANTMESSAGE;
  }
  if (vk == VK_ESCAPE && w->doc && w->doc->root && AnyDropDownOpen(w->doc->root)) code |= DLGC_WANTMESSAGE;
  return code;
}

// ---- actions ----

bool ClickPoint(HELEMENT he, POINT* view) {
  Guard g(Lock());
  Node* n = Resolve(he);
  if (!n || !view) return false;
  if (n->tag == "option")
    if (Node* select = SelectOfOption(n); select && !IsListSelect(select)) {
      for (auto& [option, row] : PopupRows(select))
        if (option == n) {
          *view = POINT{(row.left + row.right) / 2, (row.top + row.bottom) / 2};
          return true;
        }
      return false;
    }
  Boxes b{};
  if (!LayoutBoxes(n, &b)) return false;
  *view = POINT{(b.first.left + b.first.right) / 2, (b.first.top + b.first.bottom) / 2};
  return true;
}

bool ClippedAt(HELEMENT he, POINT view) {
  Guard g(Lock());
  Node* n = Resolve(he);
  if (!n) return false;
  auto outside = [&](const RECT& r) { return view.x < r.left || view.x >= r.right || view.y < r.top || view.y >= r.bottom; };
  for (Node* a = n->parent ? n->parent : (n->doc ? n->doc->frameOwner : nullptr); a;) {
    ScrollInfo info{};
    Boxes b{};
    if (a->frameDoc && LayoutBoxes(a, &b) && outside(b.content)) return true;
    if (ScrollInfoOf(a, &info) && LayoutBoxes(a, &b) && outside(b.padding)) return true;
    a = a->parent ? a->parent : (a->doc && a->doc->root == a ? a->doc->frameOwner : nullptr);
  }
  return false;
}

void ClickElement(HELEMENT he) {
  HWND hwnd = nullptr;
  uint32_t uid = 0;
  POINT view{0, 0};
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return;
    hwnd = WindowOfNode(n);
    uid = n->id;
    ClickPoint(he, &view);
  }
  if (!hwnd) return;
  MouseDown(hwnd, uid, view);
  {
    Guard g(Lock());
    Node* n = ByUid(uid);
    if (!n || !n->doc) return;
  }
  MouseUp(hwnd, uid, view);
}

void TypeText(HELEMENT he, const std::wstring& text) {
  HWND hwnd = nullptr;
  uint32_t uid = 0;
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return;
    hwnd = WindowOfNode(n);
    uid = n->id;
  }
  if (!hwnd) return;
  SetFocusElement(hwnd, uid);
  TypeIntoFocus(hwnd, text);
}

void TypeIntoFocus(HWND hwnd, const std::wstring& text) {
  for (wchar_t ch : text) {
    if (ch == L'\b') {
      KeyDown(hwnd, VK_BACK);
      KeyUp(hwnd, VK_BACK);
      continue;
    }
    KeyChar(hwnd, ch);
  }
}

namespace {
struct Action {
  std::function<void()> run;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};
}  // namespace

bool RunOnWindowThread(HWND hwnd, std::function<void()> action, std::chrono::milliseconds timeout, bool asInput) {
  if (!IsWindow(hwnd)) return false;
  auto a = std::make_shared<Action>();
  a->run = std::move(action);
  auto* holder = new std::shared_ptr<Action>(a);
  const LPARAM lParam = reinterpret_cast<LPARAM>(holder);
  if (!(asInput ? winsim::user::PostInputMessage(hwnd, ActionMessage(), 0, lParam)
                : PostMessageW(hwnd, ActionMessage(), 0, lParam))) {
    delete holder;
    return false;
  }
  std::unique_lock<std::mutex> lock(a->m);
  return a->cv.wait_for(lock, timeout, [&] { return a->done; });
}

bool RunActionMessage(UINT msg, LPARAM lParam) {
  if (msg != ActionMessage() || !lParam) return false;
  std::unique_ptr<std::shared_ptr<Action>> holder(reinterpret_cast<std::shared_ptr<Action>*>(lParam));
  std::shared_ptr<Action> a = *holder;
  struct Done {
    Action* a;
    ~Done() {
      std::lock_guard<std::mutex> lock(a->m);
      a->done = true;
      a->cv.notify_all();
    }
  } done{a.get()};
  if (a->run) a->run();
  return true;
}

}  // namespace winsim::sciter

using namespace winsim::sciter;

SCDOM_RESULT SciterAttachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag) {
  if (!pep) return SCDOM_INVALID_PARAMETER;
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return SCDOM_INVALID_HANDLE;
    for (auto& h : n->handlers)
      if (h.proc == pep && h.tag == tag) return SCDOM_OK;
  }
  UINT mask = HANDLE_ALL;
  try {
    if (!pep(tag, he, SUBSCRIPTIONS_REQUEST, &mask)) mask = HANDLE_ALL;
  } catch (...) {
    mask = HANDLE_ALL;
  }
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return SCDOM_INVALID_HANDLE;
    n->handlers.push_back(HandlerEntry{pep, tag, mask});
  }
  INITIALIZATION_PARAMS p{BEHAVIOR_ATTACH};
  try {
    pep(tag, he, HANDLE_INITIALIZATION, &p);
  } catch (...) {
  }
  return SCDOM_OK;
}

SCDOM_RESULT SciterDetachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag) {
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return SCDOM_INVALID_HANDLE;
    auto it = std::find_if(n->handlers.begin(), n->handlers.end(),
                           [&](const HandlerEntry& h) { return h.proc == pep && h.tag == tag; });
    if (it == n->handlers.end()) return SCDOM_INVALID_PARAMETER;
    n->handlers.erase(it);
  }
  INITIALIZATION_PARAMS p{BEHAVIOR_DETACH};
  try {
    pep(tag, he, HANDLE_INITIALIZATION, &p);
  } catch (...) {
  }
  return SCDOM_OK;
}

SCDOM_RESULT SciterWindowAttachEventHandler(HWINDOW hwnd, LPELEMENT_EVENT_PROC pep, LPVOID tag, UINT subscription) {
  if (!pep) return SCDOM_INVALID_PARAMETER;
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd, true);
  if (!w) return SCDOM_INVALID_HWND;
  for (auto& h : w->handlers)
    if (h.proc == pep && h.tag == tag) {
      h.subscription = subscription;
      return SCDOM_OK;
    }
  w->handlers.push_back(HandlerEntry{pep, tag, subscription});
  return SCDOM_OK;
}

SCDOM_RESULT SciterWindowDetachEventHandler(HWINDOW hwnd, LPELEMENT_EVENT_PROC pep, LPVOID tag) {
  Guard g(Lock());
  KitWindowPtr w = KitWindowOf(hwnd);
  if (!w) return SCDOM_INVALID_HWND;
  auto it = std::find_if(w->handlers.begin(), w->handlers.end(),
                         [&](const HandlerEntry& h) { return h.proc == pep && h.tag == tag; });
  if (it == w->handlers.end()) return SCDOM_INVALID_PARAMETER;
  w->handlers.erase(it);
  return SCDOM_OK;
}

SCDOM_RESULT SciterSendEvent(HELEMENT he, UINT appEventCode, HELEMENT heSource, UINT_PTR reason, BOOL* handled) {
  uint32_t target = 0, source = 0;
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return SCDOM_INVALID_HANDLE;
    target = n->id;
    Node* s = heSource ? Resolve(heSource) : n;
    source = s ? s->id : target;
  }
  bool h = DeliverBehaviourEvent(target, source, appEventCode, reason);
  if (handled) *handled = h;
  return SCDOM_OK;
}

SCDOM_RESULT SciterPostEvent(HELEMENT he, UINT appEventCode, HELEMENT heSource, UINT_PTR reason) {
  HWND hwnd = nullptr;
  {
    Guard g(Lock());
    Node* n = Resolve(he);
    if (!n) return SCDOM_INVALID_HANDLE;
    hwnd = WindowOfNode(n);
    KitWindowPtr w = hwnd ? KitWindowOf(hwnd) : nullptr;
    if (!w) return SCDOM_INVALID_HWND;
    Node* s = heSource ? Resolve(heSource) : n;
    w->posted.push_back(PostedEvent{n->id, s ? s->id : n->id, appEventCode, reason});
  }
  return PostMessageW(hwnd, PostedEventMessage(), 0, 0) ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

SCDOM_RESULT SciterFireEvent(const BEHAVIOR_EVENT_PARAMS* evt, BOOL post, BOOL* handled) {
  if (!evt) return SCDOM_INVALID_PARAMETER;
  if (post) return SciterPostEvent(evt->heTarget, evt->cmd, evt->he, evt->reason);
  return SciterSendEvent(evt->heTarget, evt->cmd, evt->he, evt->reason, handled);
}
