// @media rules on the window's media variables. The layout engine knows only standard media
// queries, so a rule whose condition names media variables is decided here, before the sheet
// reaches it: kept (its condition reduced to the standard part, if any) or dropped.
//
// A condition is a comma-separated list of queries; a query joins terms with "and". A term on
// media variables is `name == "value"`, `name != "value"` (quotes optional), `(name: value)` for
// a name that is no standard media feature, or a bare name (true when set to anything but "",
// "0" or "false"); parentheses around a term are allowed. Names compare without case.
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <algorithm>
#include <cctype>

namespace winsim::sciter {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}

bool IsStandardWord(const std::string& w) {
  static const char* const kWords[] = {"all", "screen", "print", "speech", "handheld", "projection", "tv", "tty",
                                       "braille", "embossed", "aural", "not", "only"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

bool IsStandardFeature(std::string f) {
  for (const char* prefix : {"min-", "max-"})
    if (f.compare(0, 4, prefix) == 0) f = f.substr(4);
  static const char* const kFeatures[] = {"width", "height", "device-width", "device-height", "orientation",
                                          "aspect-ratio", "device-aspect-ratio", "color", "color-index",
                                          "monochrome", "resolution", "scan", "grid"};
  for (const char* k : kFeatures)
    if (f == k) return true;
  return false;
}

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::string lower = LowerAscii(s);
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (depth != 0) continue;
    bool word = sep != ",";
    if (lower.compare(i, sep.size(), sep) != 0) continue;
    if (word && ((i > 0 && !std::isspace(static_cast<unsigned char>(s[i - 1]))) ||
                 (i + sep.size() < s.size() && !std::isspace(static_cast<unsigned char>(s[i + sep.size()])))))
      continue;
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::optional<std::wstring> Var(const MediaVarMap& media, const std::string& name) {
  std::wstring key = FoldCase(FromUtf8(Trim(name)));
  for (auto& [k, v] : media)
    if (FoldCase(k) == key) return v;
  return std::nullopt;
}

bool Truthy(const std::optional<std::wstring>& v) { return v && !v->empty() && *v != L"0" && *v != L"false"; }

// nullopt: a standard term, left to the layout engine.
std::optional<bool> EvaluateTerm(std::string term, const MediaVarMap& media) {
  term = Trim(term);
  bool parens = term.size() >= 2 && term.front() == '(' && term.back() == ')';
  std::string inner = parens ? Trim(term.substr(1, term.size() - 2)) : term;
  for (const char* op : {"==", "!="}) {
    size_t at = inner.find(op);
    if (at == std::string::npos) continue;
    auto v = Var(media, inner.substr(0, at));
    bool equal = v && FoldCase(*v) == FoldCase(FromUtf8(Unquote(inner.substr(at + 2))));
    return op[0] == '=' ? equal : !equal;
  }
  size_t colon = inner.find(':');
  if (parens && colon != std::string::npos) {
    std::string name = LowerAscii(Trim(inner.substr(0, colon)));
    if (IsStandardFeature(name)) return std::nullopt;
    auto v = Var(media, name);
    return v && FoldCase(*v) == FoldCase(FromUtf8(Unquote(inner.substr(colon + 1))));
  }
  std::string word = LowerAscii(inner);
  if (word.empty() || IsStandardWord(word) || (parens && IsStandardFeature(word))) return std::nullopt;
  if (word.find_first_of(" \t") != std::string::npos) return std::nullopt;  // "not screen" and the like
  return Truthy(Var(media, word));
}

// The condition reduced to its standard part, "" when it holds entirely, nullopt when it fails.
// A condition without terms on media variables is returned unchanged.
std::optional<std::string> Reduce(const std::string& condition, const MediaVarMap& media, bool* usesVars) {
  std::vector<std::string> kept;
  bool anyHolds = false;
  *usesVars = false;
  for (const std::string& query : Split(condition, ",")) {
    std::vector<std::string> standard;
    bool holds = true;
    for (const std::string& term : Split(query, "and")) {
      auto r = EvaluateTerm(term, media);
      if (!r) {
        standard.push_back(Trim(term));
        continue;
      }
      *usesVars = true;
      holds = holds && *r;
    }
    if (!holds) continue;
    if (standard.empty()) {
      anyHolds = true;
      continue;
    }
    std::string joined;
    for (auto& t : standard) joined += (joined.empty() ? "" : " and ") + t;
    kept.push_back(joined);
  }
  if (!*usesVars) return condition;
  if (anyHolds) return std::string();
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto& k : kept) out += (out.empty() ? "" : ", ") + k;
  return out;
}

// Index just past the block that opens at css[open] ('{'), skipping strings and comments.
size_t BlockEnd(const std::string& css, size_t open) {
  int depth = 0;
  for (size_t i = open; i < css.size(); ++i) {
    char c = css[i];
    if (c == '"' || c == '\'') {
      size_t close = css.find(c, i + 1);
      if (close == std::string::npos) return css.size();
      i = close;
    } else if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      size_t close = css.find("*/", i + 2);
      if (close == std::string::npos) return css.size();
      i = close + 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return css.size();
}

}  // namespace

std::string ApplyMediaVars(const std::string& css, const MediaVarMap& media) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t at = i;
    for (;;) {
      at = css.find('@', at);
      if (at == std::string::npos) break;
      if (LowerAscii(css.substr(at, 6)) == "@media" &&
          (at + 6 >= css.size() || !std::isalnum(static_cast<unsigned char>(css[at + 6])) || css[at + 6] == '(')) break;
      ++at;
    }
    if (at == std::string::npos) break;
    size_t open = css.find('{', at);
    if (open == std::string::npos) break;
    size_t end = BlockEnd(css, open);
    out.append(css, i, at - i);
    bool usesVars = false;
    auto reduced = Reduce(css.substr(at + 6, open - at - 6), media, &usesVars);
    size_t bodyEnd = css[end - 1] == '}' ? end - 1 : end;
    std::string body = ApplyMediaVars(css.substr(open + 1, bodyEnd - open - 1), media);
    if (!usesVars)
      out += css.substr(at, open - at) + "{" + body + "}";
    else if (reduced && reduced->empty())
      out += body;
    else if (reduced)
      out += "@media " + *reduced + " {" + body + "}";
    i = end;
  }
  out.append(css, i, std::string::npos);
  return out;
}

}  // namespace winsim::sciter
