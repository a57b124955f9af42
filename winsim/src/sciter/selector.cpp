#include "sciter/selector.h"
#include "winsim/strings.h"

#include <cctype>
#include <cwctype>

namespace winsim::sciter {

namespace {

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  std::optional<SelectorList> List(char terminator) {
    SelectorList list;
    for (;;) {
      SkipWs();
      std::vector<Compound> complex;
      char combinator = 0;
      for (;;) {
        Compound c;
        if (!ParseCompound(c)) return std::nullopt;
        c.combinator = complex.empty() ? 0 : combinator;
        complex.push_back(std::move(c));
        bool ws = SkipWs();
        if (AtEnd() || Peek() == ',' || Peek() == terminator) break;
        if (Peek() == '>' || Peek() == '+' || Peek() == '~') {
          combinator = s_[pos_++];
          SkipWs();
        } else if (ws) {
          combinator = ' ';
        } else {
          return std::nullopt;
        }
      }
      list.push_back(std::move(complex));
      if (AtEnd() || Peek() == terminator) return list;
      ++pos_;  // ','
    }
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  size_t pos_ = 0;

 private:
  bool SkipWs() {
    size_t start = pos_;
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) ++pos_;
    return pos_ != start;
  }

  static bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }

  std::string Ident() {
    std::string out;
    while (!AtEnd()) {
      char c = Peek();
      if (c == '\\' && pos_ + 1 < s_.size()) {
        out += s_[pos_ + 1];
        pos_ += 2;
      } else if (IdentChar(c)) {
        out += c;
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  bool ParseAttr(Compound& c) {
    ++pos_;  // '['
    SkipWs();
    AttrTest t;
    t.name = Lower(Ident());
    if (t.name.empty()) return false;
    SkipWs();
    if (AtEnd()) return false;
    if (Peek() != ']') {
      char op = Peek();
      if (op == '=') {
        t.op = '=';
        ++pos_;
      } else if ((op == '~' || op == '^' || op == '$' || op == '*' || op == '|') && pos_ + 1 < s_.size() &&
                 s_[pos_ + 1] == '=') {
        t.op = op;
        pos_ += 2;
      } else {
        return false;
      }
      SkipWs();
      if (AtEnd()) return false;
      std::string value;
      if (Peek() == '\'' || Peek() == '"') {
        char q = s_[pos_++];
        size_t end = s_.find(q, pos_);
        if (end == std::string::npos) return false;
        value = s_.substr(pos_, end - pos_);
        pos_ = end + 1;
      } else {
        value = Ident();
        if (value.empty()) return false;
      }
      t.value = FromUtf8(value);
      SkipWs();
      if (!AtEnd() && (Peek() == 'i' || Peek() == 'I')) {
        t.ignoreCase = true;
        ++pos_;
        SkipWs();
      }
    }
    if (AtEnd() || Peek() != ']') return false;
    ++pos_;
    c.attrs.push_back(std::move(t));
    return true;
  }

  bool ParsePseudo(Compound& c) {
    ++pos_;  // ':'
    std::string name = Lower(Ident());
    static const char* const kKnown[] = {
        "first-child", "last-child", "only-child", "root",    "empty",    "checked",  "disabled",
        "enabled",     "hover",      "active",     "focus",   "visited",  "current",  "expanded",
        "collapsed",   "incomplete", "busy",       "read-only", "link",   "pressed"};
    if (name == "not") {
      if (AtEnd() || Peek() != '(') return false;
      ++pos_;
      auto inner = List(')');
      if (!inner || AtEnd() || Peek() != ')') return false;
      ++pos_;
      c.nots.push_back(std::move(*inner));
      return true;
    }
    for (const char* k : kKnown)
      if (name == k) {
        c.pseudos.push_back(name);
        return true;
      }
    return false;
  }

  bool ParseCompound(Compound& c) {
    bool any = false;
    if (!AtEnd() && Peek() == '*') {
      c.tag = "*";
      ++pos_;
      any = true;
    } else if (!AtEnd() && IdentChar(Peek())) {
      c.tag = Lower(Ident());
      any = true;
    }
    while (!AtEnd()) {
      char ch = Peek();
      if (ch == '#' || ch == '.') {
        ++pos_;
        std::string name = Ident();
        if (name.empty()) return false;
        (ch == '#' ? c.ids : c.classes).push_back(FromUtf8(name));
      } else if (ch == '[') {
        if (!ParseAttr(c)) return false;
      } else if (ch == ':') {
        if (!ParsePseudo(c)) return false;
      } else {
        break;
      }
      any = true;
    }
    return any;
  }

  const std::string& s_;
};

bool HasWord(const std::wstring& list, const std::wstring& word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && iswspace(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !iswspace(list[j])) ++j;
    if (j > i && list.compare(i, j - i, word) == 0) return true;
    i = j;
  }
  return false;
}

bool AttrMatches(const AttrTest& t, const Node* n) {
  const std::wstring* v = n->Attr(t.name);
  if (!v) return false;
  std::wstring have = t.ignoreCase ? FoldCase(*v) : *v;
  std::wstring want = t.ignoreCase ? FoldCase(t.value) : t.value;
  switch (t.op) {
    case 0: return true;
    case '=': return have == want;
    case '~': return HasWord(have, want);
    case '^': return !want.empty() && have.compare(0, want.size(), want) == 0;
    case '$': return !want.empty() && have.size() >= want.size() && have.compare(have.size() - want.size(), want.size(), want) == 0;
    case '*': return !want.empty() && have.find(want) != std::wstring::npos;
    case '|': return have == want || have.compare(0, want.size() + 1, want + L"-") == 0;
  }
  return false;
}

const Node* PrevElement(const Node* n) {
  if (!n->parent) return nullptr;
  const Node* prev = nullptr;
  for (const Node* c : n->parent->children) {
    if (c == n) return prev;
    if (c->IsElement()) prev = c;
  }
  return nullptr;
}

const Node* NextElement(const Node* n) {
  if (!n->parent) return nullptr;
  bool seen = false;
  for (const Node* c : n->parent->children) {
    if (seen && c->IsElement()) return c;
    if (c == n) seen = true;
  }
  return nullptr;
}

bool PseudoMatches(const std::string& p, const Node* n) {
  if (p == "first-child") return n->parent && !PrevElement(n);
  if (p == "last-child") return n->parent && !NextElement(n);
  if (p == "only-child") return n->parent && !PrevElement(n) && !NextElement(n);
  if (p == "root") return n->doc && n->doc->root == n;
  if (p == "empty") return n->children.empty();
  if (p == "enabled") return !(n->state & STATE_DISABLED);
  static const std::pair<const char*, UINT> kStates[] = {
      {"checked", STATE_CHECKED}, {"disabled", STATE_DISABLED},     {"hover", STATE_HOVER},
      {"active", STATE_ACTIVE},   {"focus", STATE_FOCUS},           {"visited", STATE_VISITED},
      {"current", STATE_CURRENT}, {"expanded", STATE_EXPANDED},     {"collapsed", STATE_COLLAPSED},
      {"incomplete", STATE_INCOMPLETE}, {"busy", STATE_BUSY},       {"read-only", STATE_READONLY},
      {"link", STATE_LINK},       {"pressed", STATE_PRESSED}};
  for (auto& s : kStates)
    if (p == s.first) return (n->state & s.second) != 0;
  return false;
}

bool CompoundMatches(const Compound& c, const Node* n) {
  if (!n->IsElement()) return false;
  if (!c.tag.empty() && c.tag != "*" && c.tag != n->tag) return false;
  for (auto& id : c.ids) {
    const std::wstring* v = n->Attr("id");
    if (!v || *v != id) return false;
  }
  for (auto& cls : c.classes) {
    const std::wstring* v = n->Attr("class");
    if (!v || !HasWord(*v, cls)) return false;
  }
  for (auto& a : c.attrs)
    if (!AttrMatches(a, n)) return false;
  for (auto& p : c.pseudos)
    if (!PseudoMatches(p, n)) return false;
  for (auto& inner : c.nots)
    if (Matches(inner, n)) return false;
  return true;
}

// Right to left: compounds[i] must match n, and what precedes it must match around n.
bool ComplexMatches(const std::vector<Compound>& cs, size_t i, const Node* n) {
  if (!CompoundMatches(cs[i], n)) return false;
  if (i == 0) return true;
  switch (cs[i].combinator) {
    case '>': return n->parent && ComplexMatches(cs, i - 1, n->parent);
    case '+': {
      const Node* p = PrevElement(n);
      return p && ComplexMatches(cs, i - 1, p);
    }
    case '~':
      for (const Node* p = PrevElement(n); p; p = PrevElement(p))
        if (ComplexMatches(cs, i - 1, p)) return true;
      return false;
    default:
      for (const Node* a = n->parent; a; a = a->parent)
        if (ComplexMatches(cs, i - 1, a)) return true;
      return false;
  }
}

}  // namespace

std::optional<SelectorList> ParseSelector(const std::string& text) {
  Parser p(text);
  auto list = p.List(0);
  if (!list || !p.AtEnd()) return std::nullopt;
  return list;
}

bool Matches(const SelectorList& list, const Node* n) {
  for (auto& complex : list)
    if (!complex.empty() && ComplexMatches(complex, complex.size() - 1, n)) return true;
  return false;
}

}  // namespace winsim::sciter
