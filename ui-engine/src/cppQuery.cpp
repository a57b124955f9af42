#include "cppQuery.h"

#include <winsim/winuser.h>

#include <cstring>
#include <stdexcept>

namespace cppQuery {

std::wstring Utf8ToWide(const char* bytes, size_t size) {
  std::wstring out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  if (size >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) i = 3;
  while (i < size) {
    unsigned char c = s[i];
    if (c == 0) break;
    int extra;
    char32_t cp;
    if (c < 0x80) { extra = 0; cp = c; }
    else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else { out += L'?'; ++i; continue; }
    if (i + extra >= size) {  // sequence cut off at the end
      out += L'?';
      break;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out += L'?';
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += extra + 1;
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    // UTF-16 pairs that reach us as two units are joined; a lone high half at the end is dropped.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) break;
      char32_t lo = static_cast<char32_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::wstring EscapeHtml(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'&': out += L"&amp;"; break;
      case L'"': out += L"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
void ReceiveWide(LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }
void ReceiveBytes(LPCBYTE b, UINT n, LPVOID p) {
  static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(b), n);
}
BOOL CollectOne(HELEMENT he, LPVOID p) {
  static_cast<ElementSet*>(p)->Add(he);
  return FALSE;
}
void SetHtml(HELEMENT he, const std::wstring& html, UINT where) {
  if (html.empty()) {
    SciterSetElementText(he, nullptr, 0);
    return;
  }
  std::string utf8 = WideToUtf8(html);
  SciterSetElementHtml(he, reinterpret_cast<const BYTE*>(utf8.data()), static_cast<UINT>(utf8.size()), where);
}
}  // namespace

ElementSet::ElementSet(HELEMENT he) { Add(he); }
ElementSet::ElementSet(const ElementSet& other) {
  for (HELEMENT he : other.elements_) Add(he);
}
ElementSet& ElementSet::operator=(const ElementSet& other) {
  if (this == &other) return *this;
  ElementSet copy(other);
  std::swap(elements_, copy.elements_);
  return *this;
}
ElementSet::~ElementSet() {
  for (HELEMENT he : elements_) Sciter_UnuseElement(he);
}
void ElementSet::Add(HELEMENT he) {
  if (!he) return;
  if (Sciter_UseElement(he) == SCDOM_OK) elements_.push_back(he);
}

HELEMENT ElementSet::First() const {
  if (elements_.empty()) throw std::out_of_range("invalid vector subscript");
  return elements_.front();
}

ElementSet& ElementSet::Hide() { return SetStyle("visibility", L"collapse"); }
ElementSet& ElementSet::Show() { return SetStyle("visibility", L"visible"); }
ElementSet& ElementSet::SetStyle(const char* name, const std::wstring& value) {
  for (HELEMENT he : elements_) SciterSetStyleAttribute(he, name, value.c_str());
  return *this;
}
ElementSet& ElementSet::ChangeState(UINT bitsToSet, UINT bitsToClear) {
  for (HELEMENT he : elements_) SciterSetElementState(he, bitsToSet, bitsToClear, TRUE);
  return *this;
}
ElementSet& ElementSet::SetState(UINT bits, bool flag) {
  return flag ? ChangeState(bits, 0) : ChangeState(0, bits);
}
ElementSet& ElementSet::SetAttribute(const char* name, const std::wstring& value) {
  for (HELEMENT he : elements_) SciterSetAttributeByName(he, name, value.c_str());
  return *this;
}
ElementSet& ElementSet::SetAttribute(const char* name, const std::string& value) {
  return SetAttribute(name, Utf8ToWide(value.data(), value.size()));
}
ElementSet& ElementSet::SetAttribute(const char* name, const char* value) {
  if (!value) return RemoveAttribute(name);
  return SetAttribute(name, std::string(value));
}
ElementSet& ElementSet::RemoveAttribute(const char* name) {
  for (HELEMENT he : elements_) SciterSetAttributeByName(he, name, nullptr);
  return *this;
}
ElementSet& ElementSet::Update(bool renderNow) {
  for (HELEMENT he : elements_) SciterUpdateElement(he, renderNow ? TRUE : FALSE);
  return *this;
}
ElementSet& ElementSet::SetText(const std::wstring& html) {
  for (HELEMENT he : elements_) SetHtml(he, html, SIH_REPLACE_CONTENT);
  return *this;
}
ElementSet& ElementSet::AppendText(const std::wstring& html) {
  for (HELEMENT he : elements_) SetHtml(he, html, SIH_APPEND_AFTER_LAST);
  return *this;
}
ElementSet& ElementSet::SetPlainText(const std::wstring& text) {
  for (HELEMENT he : elements_) SciterSetElementText(he, text.c_str(), static_cast<UINT>(text.size()));
  return *this;
}
ElementSet& ElementSet::Detach() {
  for (HELEMENT he : elements_) SciterDetachElement(he);
  return *this;
}

ElementSet& ElementSet::SetValue(const std::wstring& value) {
  HELEMENT he = First();  // before the value is made: an empty set throws with nothing to free
  VALUE v{};
  ValueInit(&v);
  ValueStringDataSet(&v, value.c_str(), static_cast<UINT>(value.size()), UT_STRING_STRING);
  SciterSetValue(he, &v);
  ValueClear(&v);
  return *this;
}
ElementSet& ElementSet::SetValue(const wchar_t* value) { return SetValue(std::wstring(value ? value : L"")); }
ElementSet& ElementSet::SetValue(const std::string& value) { return SetValue(Utf8ToWide(value.data(), value.size())); }
ElementSet& ElementSet::SetValue(const char* value) { return SetValue(std::string(value ? value : "")); }
ElementSet& ElementSet::SetValue(int value) {
  HELEMENT he = First();
  VALUE v{};
  ValueInit(&v);
  ValueIntDataSet(&v, value, T_INT, 0);
  SciterSetValue(he, &v);
  ValueClear(&v);
  return *this;
}

bool ElementSet::HasState(UINT bits) const {
  if (elements_.empty()) return false;
  UINT state = 0;
  SciterGetElementState(elements_.front(), &state);
  return (state & bits) != 0;
}
bool ElementSet::Matches(const char* selector) const {
  return !elements_.empty() && cppQuery::Matches(elements_.front(), selector);
}
int ElementSet::GetIntValue() const {
  VALUE v{};
  ValueInit(&v);
  SciterGetValue(First(), &v);
  INT n = 0;
  if (ValueIntData(&v, &n) != HV_OK) {
    n = 0;
    LPCWSTR chars = nullptr;
    UINT count = 0;
    if (ValueStringData(&v, &chars, &count) == HV_OK && chars) {
      std::wstring text(chars, count);
      try {
        n = std::stoi(text);
      } catch (const std::exception&) {
        n = 0;
      }
    }
  }
  ValueClear(&v);
  return n;
}
ElementSet ElementSet::Parent() const {
  HELEMENT parent = nullptr;
  SciterGetParentElement(First(), &parent);
  return ElementSet(parent);
}
std::wstring ElementSet::GetAttribute(const char* name) const {
  std::wstring out;
  SciterGetAttributeByNameCB(First(), name, ReceiveWide, &out);
  return out;
}
std::wstring ElementSet::GetText() const {
  std::wstring out;
  SciterGetElementTextCB(First(), ReceiveWide, &out);
  return out;
}
std::wstring ElementSet::GetHtml() const {
  std::string out;
  SciterGetElementHtmlCB(First(), TRUE, ReceiveBytes, &out);
  return Utf8ToWide(out.data(), out.size());
}

ElementSet ElementSet::Find(const char* selector) const {
  ElementSet result;
  for (HELEMENT he : elements_) {
    HWINDOW hwnd = nullptr;
    if (SciterGetElementHwnd(he, &hwnd, TRUE) != SCDOM_OK || !hwnd || !IsWindow(hwnd)) continue;
    HELEMENT start = he;
    HELEMENT isFrame = nullptr;
    UINT children = 0;
    SciterSelectParent(he, "frame", 1, &isFrame);
    if (isFrame && SciterGetChildrenCount(he, &children) == SCDOM_OK && children > 0) {
      HELEMENT first = nullptr;
      if (SciterGetNthChild(he, 0, &first) == SCDOM_OK && first) start = first;
    }
    ElementSet working;
    FindAll(start, selector, working);
    for (HELEMENT found : working.elements_) result.Add(found);
  }
  return result;
}

void ElementSet::PostEvent(UINT code, UINT_PTR reason, HELEMENT source) const {
  HELEMENT he = First();
  SciterPostEvent(he, code, source ? source : he, reason);
}

void FindAll(HELEMENT he, const char* selector, ElementSet& out) {
  if (!he || !selector || !*selector) return;
  SciterSelectElements(he, selector, CollectOne, &out);
}

bool Matches(HELEMENT he, const char* selector) {
  if (!he || !selector || !*selector) return false;
  HELEMENT found = nullptr;
  return SciterSelectParent(he, selector, 1, &found) == SCDOM_OK && found == he;
}

ElementSet host::Select(const char* selector) const {
  ElementSet result;
  if (!selector || !*selector) return result;
  HELEMENT root = nullptr;
  if (SciterGetRootElement(hwnd_, &root) != SCDOM_OK || !root) return result;
  FindAll(root, selector, result);
  return result;
}

}  // namespace cppQuery
