// Windows path grammar: [root name "C:" or "\\server"][root directory][names separated by '\' or '/'].
#include "winsim/filesystem.h"

#include "winsim/strings.h"

#include <cwctype>
#include <functional>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace winsim::filesystem {

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

path::path(const std::string& utf8) : s_(FromUtf8(utf8)) {}
path::path(const char* utf8) : s_(utf8 ? FromUtf8(utf8) : std::wstring()) {}

size_t path::RootNameLength() const {
  if (s_.size() >= 2 && s_[1] == L':' && std::iswalpha(s_[0])) return 2;
  if (s_.size() >= 3 && IsSep(s_[0]) && IsSep(s_[1]) && !IsSep(s_[2])) {
    size_t i = 2;
    while (i < s_.size() && !IsSep(s_[i])) ++i;
    return i;
  }
  return 0;
}

size_t path::RelativeStart() const {
  size_t i = RootNameLength();
  while (i < s_.size() && IsSep(s_[i])) ++i;
  return i;
}

path path::root_name() const { return path(s_.substr(0, RootNameLength())); }

path path::root_directory() const {
  size_t rn = RootNameLength();
  return rn < s_.size() && IsSep(s_[rn]) ? path(s_.substr(rn, 1)) : path();
}

path path::root_path() const { return root_name().s_ + root_directory().s_; }

path path::relative_path() const { return path(s_.substr(RelativeStart())); }

path path::filename() const {
  size_t rel = RelativeStart();
  if (rel >= s_.size() || IsSep(s_.back())) return path();
  size_t i = s_.size();
  while (i > rel && !IsSep(s_[i - 1])) --i;
  return path(s_.substr(i));
}

path path::parent_path() const {
  size_t rel = RelativeStart();
  if (rel >= s_.size()) return *this;
  size_t end = s_.size() - filename().s_.size();
  while (end > rel && IsSep(s_[end - 1])) --end;
  return path(s_.substr(0, end));
}

path path::stem() const {
  std::wstring f = filename().s_;
  if (f == L"." || f == L"..") return path(f);
  size_t dot = f.rfind(L'.');
  return path(dot == std::wstring::npos || dot == 0 ? f : f.substr(0, dot));
}

path path::extension() const {
  std::wstring f = filename().s_;
  if (f == L"." || f == L"..") return path();
  size_t dot = f.rfind(L'.');
  return path(dot == std::wstring::npos || dot == 0 ? std::wstring() : f.substr(dot));
}

path& path::operator/=(const path& p) {
  if (p.is_absolute() || (p.has_root_name() && p.root_name().s_ != root_name().s_)) {
    s_ = p.s_;
    return *this;
  }
  std::wstring tail = p.s_.substr(p.RootNameLength());
  if (p.has_root_directory()) {
    s_ = root_name().s_ + tail;
    return *this;
  }
  if (has_filename()) s_ += preferred_separator;
  s_ += tail;
  return *this;
}

path operator/(const path& a, const path& b) {
  path r = a;
  r /= b;
  return r;
}

path& path::make_preferred() {
  for (auto& c : s_)
    if (c == L'/') c = L'\\';
  return *this;
}

path& path::remove_filename() { return *this = parent_path(); }

path& path::replace_filename(const path& p) {
  path parent = parent_path();
  return *this = parent / p;
}

path& path::replace_extension(const path& ext) {
  s_.resize(s_.size() - extension().s_.size());
  if (!ext.empty()) {
    if (ext.s_[0] != L'.') s_ += L'.';
    s_ += ext.s_;
  }
  return *this;
}

std::string path::string() const { return ToUtf8(s_); }

std::wstring path::generic_wstring() const {
  std::wstring g = s_;
  for (auto& c : g)
    if (c == L'\\') c = L'/';
  return g;
}

std::string path::generic_string() const { return ToUtf8(generic_wstring()); }

std::vector<path> path::Elements() const {
  std::vector<path> out;
  size_t rn = RootNameLength();
  if (rn) out.push_back(path(s_.substr(0, rn)));
  if (rn < s_.size() && IsSep(s_[rn])) out.push_back(path(s_.substr(rn, 1)));
  size_t i = RelativeStart();
  while (i < s_.size()) {
    size_t j = i;
    while (j < s_.size() && !IsSep(s_[j])) ++j;
    out.push_back(path(s_.substr(i, j - i)));
    while (j < s_.size() && IsSep(s_[j])) ++j;
    if (j == s_.size() && IsSep(s_.back())) out.push_back(path());
    i = j;
  }
  return out;
}

path::iterator path::begin() const {
  iterator it;
  it.elements_ = std::make_shared<const std::vector<path>>(Elements());
  return it;
}

bool path::iterator::operator==(const iterator& o) const {
  if (pos_ != o.pos_) return false;
  if (elements_ == o.elements_) return true;
  return elements_ && o.elements_ && *elements_ == *o.elements_;
}

path::iterator path::end() const {
  iterator it = begin();
  it.pos_ = it.elements_->size();
  return it;
}

int path::compare(const path& p) const {
  auto norm = [](const path& x) {
    std::vector<std::wstring> v;
    for (const auto& e : x.Elements()) {
      std::wstring s = e.s_;
      for (auto& c : s)
        if (c == L'/') c = L'\\';
      v.push_back(s);
    }
    return v;
  };
  auto a = norm(*this), b = norm(p);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::size_t hash_value(const path& p) {
  std::wstring joined;
  for (const auto& e : p) {
    joined += e.native();
    joined += L'\x1F';
  }
  for (auto& c : joined)
    if (c == L'/') c = L'\\';
  return std::hash<std::wstring>{}(joined);
}

path path::lexically_normal() const {
  if (s_.empty()) return path();
  std::wstring rootName = s_.substr(0, RootNameLength());
  for (auto& c : rootName)
    if (c == L'/') c = L'\\';
  bool rootDir = has_root_directory();
  std::vector<std::wstring> parts;
  bool trailing = false;
  for (const auto& e : relative_path()) {
    const std::wstring& n = e.native();
    if (n.empty() || n == L".") {
      trailing = true;
    } else if (n == L"..") {
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
        trailing = true;
      } else if (!rootDir) {
        parts.push_back(n);
        trailing = false;
      }
    } else {
      parts.push_back(n);
      trailing = false;
    }
  }
  std::wstring out = rootName + (rootDir ? L"\\" : L"");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += L'\\';
    out += parts[i];
  }
  if (trailing && !parts.empty() && parts.back() != L"..") out += L'\\';
  if (out.empty()) out = L".";
  return path(out);
}

path path::lexically_relative(const path& base) const {
  if (root_name() != base.root_name() || is_absolute() != base.is_absolute() ||
      (!has_root_directory() && base.has_root_directory()))
    return path();
  auto a = Elements(), b = base.Elements();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return path(L".");
  int n = 0;
  for (size_t k = i; k < b.size(); ++k) {
    const std::wstring& e = b[k].native();
    if (e == L"..")
      --n;
    else if (!e.empty() && e != L".")
      ++n;
  }
  if (n < 0) return path();
  if (n == 0 && i == a.size()) return path(L".");
  path r;
  for (int k = 0; k < n; ++k) r /= path(L"..");
  for (size_t k = i; k < a.size(); ++k) r /= a[k];
  return r;
}

std::ostream& operator<<(std::ostream& os, const path& p) { return os << std::quoted(p.string()); }
std::wostream& operator<<(std::wostream& os, const path& p) { return os << std::quoted(p.native()); }

}  // namespace winsim::filesystem
