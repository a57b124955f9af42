// Values and initial states of the kit's inputs: text, password, masked, check boxes, radios,
// selects, text areas; other elements carry their text as their value.
#include "sciter/dom.h"
#include "winsim/strings.h"
#include "winsim/winuser.h"

#include <algorithm>

#include <cwchar>
#include <cwctype>

namespace winsim::sciter {

namespace {

std::wstring AttrOr(const Node* n, const char* name, const wchar_t* fallback) {
  const std::wstring* v = n->Attr(name);
  return v ? *v : fallback;
}

// Check boxes and radios: inputs, and buttons of those types as the kit has them.
bool IsCheckable(const Node* n) {
  if (n->tag != "input" && n->tag != "button") return false;
  std::wstring t = InputType(n);
  return t == L"checkbox" || t == L"radio";
}

bool IsTextLike(const Node* n) {
  if (n->tag == "textarea") return true;
  if (n->tag != "input") return false;
  std::wstring t = InputType(n);
  return t != L"checkbox" && t != L"radio" && t != L"button" && t != L"submit" && t != L"reset" && t != L"image";
}

void CollectOptions(Node* n, std::vector<Node*>& out) {
  for (Node* c : n->children) {
    if (!c->IsElement()) continue;
    if (c->tag == "option")
      out.push_back(c);
    else
      CollectOptions(c, out);
  }
}

std::wstring OptionValue(const Node* option) {
  if (const std::wstring* v = option->Attr("value")) return *v;
  std::wstring text = FromUtf8(TextContent(option));
  size_t b = text.find_first_not_of(L" \t\r\n"), e = text.find_last_not_of(L" \t\r\n");
  return b == std::wstring::npos ? L"" : text.substr(b, e - b + 1);
}

Node* SelectedOption(Node* select) {
  std::vector<Node*> options;
  CollectOptions(select, options);
  for (Node* o : options)
    if (o->state & STATE_CHECKED) return o;
  return nullptr;
}

bool IsMaskSlot(wchar_t m) { return m == L'#' || m == L'A' || m == L'X'; }

bool FitsSlot(wchar_t m, wchar_t c) {
  switch (m) {
    case L'#': return iswdigit(c) != 0;
    case L'A': return iswalpha(c) != 0;
    default: return iswalnum(c) != 0;
  }
}

// Lays text into the mask: slots take fitting characters in order; a literal of the mask met
// early in the text closes the current group; the rest of the slots stay blank (a space).
std::wstring ApplyMask(const std::wstring& mask, const std::wstring& text) {
  std::wstring out = mask;
  size_t ti = 0;
  for (size_t mi = 0; mi < mask.size(); ++mi) {
    if (!IsMaskSlot(mask[mi])) {
      if (ti < text.size() && text[ti] == mask[mi]) ++ti;
      continue;
    }
    out[mi] = L' ';
    while (ti < text.size()) {
      if (FitsSlot(mask[mi], text[ti])) {
        out[mi] = text[ti++];
        break;
      }
      size_t next = mi;
      while (next < mask.size() && IsMaskSlot(mask[next])) ++next;
      if (next < mask.size() && text[ti] == mask[next]) break;  // group ends early
      ++ti;                                                     // a character no slot takes
    }
  }
  return out;
}

// A run of slots of the mask, [start, end).
struct Group {
  size_t start, end;
};

std::vector<Group> GroupsOf(const std::wstring& mask) {
  std::vector<Group> out;
  for (size_t i = 0; i < mask.size();) {
    if (!IsMaskSlot(mask[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < mask.size() && IsMaskSlot(mask[j])) ++j;
    out.push_back(Group{i, j});
    i = j;
  }
  return out;
}

// How far the group is typed: up to its last character that is not blank.
size_t Typed(const std::wstring& value, const Group& g) {
  size_t k = g.end;
  while (k > g.start && (k > value.size() || value[k - 1] == L' ')) --k;
  return k - g.start;
}

// The masked input being edited: its mask, groups and the caret's group, the caret put where
// one can stand (inside what was typed; the end of a full group is the start of the next).
struct MaskedEdit {
  Node* n;
  std::wstring mask;
  std::vector<Group> groups;
  size_t g = 0;

  explicit MaskedEdit(Node* node) : n(node), mask(AttrOr(node, "mask", L"")), groups(GroupsOf(mask)) {
    if (n->value.size() != mask.size()) n->value = ApplyMask(mask, n->value);
    Settle();
  }
  bool Empty() const { return groups.empty(); }
  const Group& G() const { return groups[g]; }
  void Settle() {
    if (groups.empty()) return;
    size_t& c = n->caret;
    g = groups.size() - 1;
    for (size_t i = 0; i < groups.size(); ++i)
      if (c < groups[i].end) {
        g = i;
        break;
      }
    c = std::max(c, G().start);
    c = std::min(c, G().start + Typed(n->value, G()));
    if (c == G().end && g + 1 < groups.size()) c = groups[++g].start;
  }
  void MoveTo(size_t c) {
    n->caret = c;
    Settle();
  }
  // Takes the character at i out of its group; the rest of the group closes up.
  void Remove(size_t i, const Group& in) {
    for (size_t k = i; k + 1 < in.end; ++k) n->value[k] = n->value[k + 1];
    n->value[in.end - 1] = L' ';
  }
};

void SetRadioChecked(Node* radio) {
  const std::wstring* name = radio->Attr("name");
  Node* scope = radio;
  while (scope->parent && scope->tag != "form") scope = scope->parent;
  std::vector<Node*> stack{scope};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n != radio && IsCheckable(n) && InputType(n) == L"radio") {
      const std::wstring* other = n->Attr("name");
      if (name && other && *name == *other) n->state &= ~STATE_CHECKED;
    }
    for (Node* c : n->children) stack.push_back(c);
  }
  radio->state |= STATE_CHECKED;
}

std::wstring ValueText(const VALUE* v) {
  VALUE copy{};
  ValueCopy(&copy, v);
  ValueToString(&copy, CVT_SIMPLE);
  LPCWSTR chars = nullptr;
  UINT count = 0;
  std::wstring out;
  if (ValueStringData(&copy, &chars, &count) == HV_OK) out.assign(chars, count);
  ValueClear(&copy);
  return out;
}

}  // namespace

bool IsListSelect(const Node* select) {
  if (select->tag != "select") return false;
  if (select->Attr("multiple") || InputType(select) == L"tree") return true;
  const std::wstring* size = select->Attr("size");
  return size && std::wcstol(size->c_str(), nullptr, 10) > 1;
}

bool IsCheckList(const Node* select) {
  const std::wstring* multiple = select->tag == "select" ? select->Attr("multiple") : nullptr;
  return multiple && FoldCase(*multiple) == L"CHECKBOX";
}

Node* SelectOfOption(Node* option) {
  for (Node* p = option->parent; p; p = p->parent)
    if (p->tag == "select") return p;
  return nullptr;
}

std::vector<Node*> OptionsOf(Node* select) {
  std::vector<Node*> out;
  std::vector<Node*> stack(select->children.rbegin(), select->children.rend());
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (!n->IsElement()) continue;
    if (n->tag == "option") out.push_back(n);
    stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
  }
  return out;
}

std::wstring InputType(const Node* n) {
  std::wstring t = FoldCase(AttrOr(n, "type", L"text"));
  for (auto& c : t) c = static_cast<wchar_t>(std::towlower(c));
  return t.empty() ? L"text" : t;
}

bool IsInput(const Node* n) { return n->IsElement() && (IsTextLike(n) || n->tag == "select"); }

std::wstring TextValueOf(const Node* n) {
  if (n->tag == "progress") return n->value;
  if (n->tag == "select") {
    Node* o = SelectedOption(const_cast<Node*>(n));
    return o ? FromUtf8(TextContent(o)) : L"";
  }
  if (n->tag == "input" && InputType(n) == L"password") return std::wstring(n->value.size(), L'\x2022');
  if (n->tag == "input" && InputType(n) == L"masked") {
    std::wstring shown = n->value;
    std::wstring placeholder = AttrOr(n, "placeholder", L" ");
    std::wstring mask = AttrOr(n, "mask", L"");
    for (size_t i = 0; i < shown.size() && i < mask.size(); ++i)
      if (IsMaskSlot(mask[i]) && shown[i] == L' ' && !placeholder.empty()) shown[i] = placeholder[0];
    return shown;
  }
  return n->value;
}

void InitElementState(Node* n) {
  if (n->Attr("disabled")) n->state |= STATE_DISABLED;
  if (n->Attr("readonly")) n->state |= STATE_READONLY;
  if (n->tag == "a" && n->Attr("href")) n->state |= STATE_LINK;
  if (IsCheckable(n) && n->Attr("checked")) n->state |= STATE_CHECKED;
  // Options are chosen by "selected", and ticked in a check-box list by "checked".
  if (n->tag == "option" && (n->Attr("selected") || n->Attr("checked"))) n->state |= STATE_CHECKED;
  if (n->tag == "progress") {
    n->value = AttrOr(n, "value", L"");
  } else if (n->tag == "textarea") {
    n->value = FromUtf8(TextContent(n));
  } else if (n->tag == "input" && InputType(n) == L"masked") {
    n->value = ApplyMask(AttrOr(n, "mask", L""), AttrOr(n, "value", L""));
  } else if (IsTextLike(n)) {
    n->value = AttrOr(n, "value", L"");
  }
  if (n->tag == "select" && !n->Attr("multiple")) {
    // One current option: the first marked selected, else the first of all.
    std::vector<Node*> options;
    CollectOptions(n, options);
    Node* chosen = nullptr;
    for (Node* o : options) {
      if ((o->state & STATE_CHECKED) && !chosen) chosen = o;
      o->state &= ~STATE_CHECKED;
    }
    if (!chosen && !options.empty()) chosen = options[0];
    if (chosen) chosen->state |= STATE_CHECKED;
  }
}

std::wstring ElementText(const Node* n) {
  if (IsTextLike(n)) return n->value;
  return FromUtf8(TextContent(n));
}

void SetElementTextContent(Node* n, const std::string& utf8) {
  for (Node* c : n->children) {
    c->parent = nullptr;
    SetDocument(c, nullptr);
    FreeIfOrphan(c);
  }
  n->children.clear();
  if (!utf8.empty()) {
    Node* t = NewNode(Node::kText);
    t->text = utf8;
    AppendChild(n, t);
  }
  if (n->tag == "textarea") n->value = FromUtf8(utf8);
  Touch(n);
}

bool InputAcceptsChar(HELEMENT he, wchar_t ch) {
  Guard g(Lock());
  Node* n = Resolve(he);
  if (!n || !IsTextLike(n)) return false;
  if (InputType(n) == L"masked") {
    std::wstring mask = AttrOr(n, "mask", L"");
    for (wchar_t m : mask)
      if (IsMaskSlot(m) && FitsSlot(m, ch)) return true;
    return false;
  }
  const std::wstring* filter = n->Attr("filter");
  if (!filter || filter->empty()) return true;
  std::wstring f = *filter;
  bool negate = f[0] == L'^';
  bool inSet = false;
  for (size_t i = negate ? 1 : 0; i < f.size(); ++i) {
    if (i + 2 < f.size() && f[i + 1] == L'~') {
      if (ch >= f[i] && ch <= f[i + 2]) inSet = true;
      i += 2;
    } else if (f[i] == ch) {
      inSet = true;
    }
  }
  return inSet != negate;
}

bool IsMaskedInput(const Node* n) { return n->tag == "input" && InputType(n) == L"masked"; }

void PlaceMaskedCaret(Node* n) {
  n->caret = 0;
  MaskedEdit e(n);
  // After the last character typed; in an empty input, at its first slot.
  for (auto g = e.groups.rbegin(); g != e.groups.rend(); ++g)
    if (size_t typed = Typed(n->value, *g)) {
      e.MoveTo(g->start + typed);
      return;
    }
}

bool MaskedChar(Node* n, wchar_t ch) {
  MaskedEdit e(n);
  if (e.Empty()) return false;
  size_t c = n->caret;
  Group g = e.G();
  if (c < g.end && FitsSlot(e.mask[c], ch)) {
    if (n->value[g.end - 1] != L' ') return false;  // the group is full
    for (size_t k = g.end - 1; k > c; --k)
      if (n->value[k - 1] != L' ' && !FitsSlot(e.mask[k], n->value[k - 1])) return false;
    for (size_t k = g.end - 1; k > c; --k) n->value[k] = n->value[k - 1];
    n->value[c] = ch;
    e.MoveTo(c + 1);
    return true;
  }
  // A separator after something typed in the group goes on to the next group; where nothing is
  // typed yet it is passed over, as the caret already stands past one.
  if (c > g.start && e.g + 1 < e.groups.size()) {
    const Group& next = e.groups[e.g + 1];
    if (e.mask.find(ch, g.end) < next.start) e.MoveTo(next.start);
  }
  return false;
}

bool MaskedKey(Node* n, UINT vk) {
  MaskedEdit e(n);
  if (e.Empty()) return false;
  size_t c = n->caret;
  Group g = e.G();
  switch (vk) {
    case VK_BACK:
      if (c > g.start) {
        e.Remove(c - 1, g);
        e.MoveTo(c - 1);
        return true;
      }
      if (e.g > 0) {
        // At the start of a group: the last character of the one before goes.
        Group before = e.groups[e.g - 1];
        size_t typed = Typed(n->value, before);
        if (!typed) {
          e.MoveTo(before.start);
          return false;
        }
        e.Remove(before.start + typed - 1, before);
        e.MoveTo(before.start + typed - 1);
        return true;
      }
      return false;
    case VK_DELETE:
      if (c >= g.start + Typed(n->value, g)) return false;
      e.Remove(c, g);
      e.MoveTo(c);
      return true;
    case VK_LEFT:
      if (c > g.start) {
        e.MoveTo(c - 1);
      } else if (e.g > 0) {
        Group before = e.groups[e.g - 1];
        // Before the separator is after the last character of the group before; where that group
        // is full, the place before its last character.
        n->caret = before.start + std::min(Typed(n->value, before), before.end - before.start - 1);
        e.g = e.g - 1;
      }
      return false;
    case VK_RIGHT:
      if (c < g.start + Typed(n->value, g))
        e.MoveTo(c + 1);
      else if (e.g + 1 < e.groups.size())
        e.MoveTo(e.groups[e.g + 1].start);
      return false;
    case VK_HOME:
      e.MoveTo(e.groups.front().start);
      return false;
    case VK_END:
      PlaceMaskedCaret(n);
      return false;
    default:
      return false;
  }
}

SCDOM_RESULT GetElementValue(Node* n, VALUE* out) {
  ValueClear(out);
  if (IsCheckable(n)) {
    ValueIntDataSet(out, (n->state & STATE_CHECKED) ? 1 : 0, T_BOOL, 0);
    return SCDOM_OK;
  }
  if (n->tag == "select") {
    Node* o = SelectedOption(n);
    if (o) {
      std::wstring v = OptionValue(o);
      ValueStringDataSet(out, v.c_str(), static_cast<UINT>(v.size()), UT_STRING_STRING);
    }
    return SCDOM_OK;
  }
  if (n->tag == "progress") {
    // A number, or nothing while the bar is indeterminate.
    wchar_t* end = nullptr;
    double d = std::wcstod(n->value.c_str(), &end);
    if (!n->value.empty() && end != n->value.c_str()) ValueFloatDataSet(out, d, T_FLOAT, 0);
    return SCDOM_OK;
  }
  std::wstring text = ElementText(n);
  ValueStringDataSet(out, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_STRING);
  return SCDOM_OK;
}

SCDOM_RESULT SetElementValue(Node* n, const VALUE* v) {
  if (IsCheckable(n)) {
    INT on = 0;
    if (v->t == T_UNDEFINED || v->t == T_NULL)
      on = 0;
    else if (ValueIntData(v, &on) != HV_OK)
      return SCDOM_INVALID_PARAMETER;
    if (!on)
      n->state &= ~STATE_CHECKED;
    else if (InputType(n) == L"radio")
      SetRadioChecked(n);
    else
      n->state |= STATE_CHECKED;
    Touch(n);
    return SCDOM_OK;
  }
  std::wstring text = (v->t == T_UNDEFINED || v->t == T_NULL) ? L"" : ValueText(v);
  if (n->tag == "select") {
    std::vector<Node*> options;
    CollectOptions(n, options);
    for (Node* o : options) o->state &= ~STATE_CHECKED;
    for (Node* o : options)
      if (OptionValue(o) == text) {
        o->state |= STATE_CHECKED;
        break;
      }
    Touch(n);
    return SCDOM_OK;
  }
  if (n->tag == "progress") {
    wchar_t* end = nullptr;
    std::wcstod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str()) return SCDOM_INVALID_PARAMETER;
    n->value = text;
  } else if (n->tag == "input" && InputType(n) == L"masked") {
    n->value = ApplyMask(AttrOr(n, "mask", L""), text);
    PlaceMaskedCaret(n);
  } else if (IsTextLike(n)) {
    n->value = text;
  } else {
    SetElementTextContent(n, ToUtf8(text));
  }
  Touch(n);
  return SCDOM_OK;
}

}  // namespace winsim::sciter
