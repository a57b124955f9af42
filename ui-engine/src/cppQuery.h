// CSS selection over a view's document and the sets of elements it returns.
#pragma once

#include <winsim/sciter.h>

#include <string>
#include <vector>

namespace cppQuery {

// UTF-8 from the kit to wide text: a leading byte-order signature is dropped, a NUL ends the
// text, a bad lead byte or a cut sequence becomes "?".
std::wstring Utf8ToWide(const char* bytes, size_t size);
std::string WideToUtf8(const std::wstring& text);
// Markup-safe form of outside text (server messages, file names) for the HTML setters.
std::wstring EscapeHtml(const std::wstring& text);

class ElementSet {
 public:
  ElementSet() = default;
  explicit ElementSet(HELEMENT he);
  ElementSet(const ElementSet& other);
  ElementSet& operator=(const ElementSet& other);
  ~ElementSet();

  void Add(HELEMENT he);
  size_t Size() const { return elements_.size(); }
  bool Empty() const { return elements_.empty(); }
  HELEMENT operator[](size_t i) const { return elements_.at(i); }
  const std::vector<HELEMENT>& Elements() const { return elements_; }

  ElementSet& Hide();
  ElementSet& Show();
  ElementSet& ChangeState(UINT bitsToSet, UINT bitsToClear);
  ElementSet& SetState(UINT bits, bool flag);
  ElementSet& SetAttribute(const char* name, const std::wstring& value);
  // A narrow value is UTF-8.
  ElementSet& SetAttribute(const char* name, const std::string& value);
  ElementSet& SetAttribute(const char* name, const char* value);
  ElementSet& RemoveAttribute(const char* name);
  ElementSet& SetStyle(const char* name, const std::wstring& value);
  ElementSet& Update(bool renderNow);
  // HTML text: markup in it is parsed. Outside texts go through SetPlainText.
  ElementSet& SetText(const std::wstring& html);
  ElementSet& AppendText(const std::wstring& html);
  ElementSet& AppendHtml(const std::wstring& html) { return AppendText(html); }
  ElementSet& SetPlainText(const std::wstring& text);
  ElementSet& Detach();

  // The first element's value: an input's content, a check box's state, a select's chosen
  // option (by its value), a text element's text. A narrow text is UTF-8. An empty set is out
  // of range, as for the reads.
  ElementSet& SetValue(const std::wstring& value);
  ElementSet& SetValue(const wchar_t* value);
  ElementSet& SetValue(const std::string& value);
  ElementSet& SetValue(const char* value);
  ElementSet& SetValue(int value);

  // False on an empty set: callers ask it of optional controls.
  bool HasState(UINT bits) const;
  // False on an empty set.
  bool Matches(const char* selector) const;
  std::wstring GetAttribute(const char* name) const;
  std::wstring GetText() const;
  std::wstring GetHtml() const;
  std::wstring GetOuterHtml() const { return GetHtml(); }
  // The first element's value as a number: check boxes 1 or 0, texts read as decimal (0 when
  // they are none).
  int GetIntValue() const;
  ElementSet Parent() const;

  ElementSet Find(const char* selector) const;
  void PostEvent(UINT code, UINT_PTR reason, HELEMENT source = nullptr) const;

 private:
  HELEMENT First() const;
  std::vector<HELEMENT> elements_;
};

// Appends every match of selector below he to out, each with its own reference.
void FindAll(HELEMENT he, const char* selector, ElementSet& out);
// Whether the element itself matches the selector (a list of selectors: any of them).
bool Matches(HELEMENT he, const char* selector);

class host {
 public:
  host() = default;
  explicit host(HWND hwnd) : hwnd_(hwnd) {}
  void SetHostWindow(HWND hwnd) { hwnd_ = hwnd; }
  HWND HostWindow() const { return hwnd_; }
  ElementSet Select(const char* selector) const;
  bool Matches(HELEMENT he, const char* selector) const { return cppQuery::Matches(he, selector); }

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace cppQuery
