// Stable HTML text of the DOM: attributes in document order, empty values bare, void elements
// without end tags. The localiser uses inner HTML as message ids, so this must not drift.
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <cctype>
#include <cstring>

namespace winsim::sciter {

namespace {

bool IsVoid(const std::string& tag) {
  static const char* const kVoid[] = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
  for (const char* v : kVoid)
    if (tag == v) return true;
  return false;
}

bool IsRawText(const std::string& tag) { return tag == "script" || tag == "style"; }

void EscapeText(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void EscapeAttr(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// State bits the layout engine sees as attributes (its selectors know no state pseudo-classes).
struct StateName {
  UINT bit;
  const char* name;
};
const StateName kStateNames[] = {
    {STATE_CHECKED, "checked"},   {STATE_DISABLED, "disabled"},   {STATE_HOVER, "hover"},
    {STATE_ACTIVE, "active"},     {STATE_FOCUS, "focus"},         {STATE_VISITED, "visited"},
    {STATE_CURRENT, "current"},   {STATE_READONLY, "read-only"},  {STATE_EXPANDED, "expanded"},
    {STATE_COLLAPSED, "collapsed"}, {STATE_INCOMPLETE, "incomplete"}, {STATE_BUSY, "busy"},
    {STATE_PRESSED, "pressed"},   {STATE_LINK, "link"},
};

void AppendLayoutExtras(std::string& out, const Node* n) {
  out += " winsim-uid=\"" + std::to_string(n->id) + "\"";
  for (auto& s : kStateNames)
    if (n->state & s.bit) out += std::string(" state-") + s.name;
  if (n->tag == "select" && IsListSelect(n)) out += " winsim-list";
  if (n->tag == "option") {
    Node* select = SelectOfOption(const_cast<Node*>(n));
    if (select && IsCheckList(select)) out += " winsim-check";
  }
  if (IsInput(n) || (n->tag == "progress" && !n->value.empty())) {
    out += " winsim-value=\"";
    EscapeAttr(out, ToUtf8(TextValueOf(n)));
    out += "\"";
  }
}

// "overflow-x" / "overflow-y" starting at i: the layout engine knows only "overflow", which is
// what one axis that is not visible makes of the other anyway.
bool IsOverflowAxis(const std::string& css, size_t i) {
  if (i > 0 && (std::isalnum(static_cast<unsigned char>(css[i - 1])) || css[i - 1] == '-')) return false;
  if (css.size() < i + 10) return false;
  std::string word = css.substr(i, 10);
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return word == "overflow-x" || word == "overflow-y";
}

std::string LayoutDeclarations(const std::string& style) {
  std::string out;
  for (size_t i = 0; i < style.size(); ++i) {
    if (IsOverflowAxis(style, i)) {
      out += "overflow";
      i += 9;
      continue;
    }
    out += style[i];
  }
  return out;
}

std::string StyleWithRuntime(const Node* n, bool forLayout) {
  const std::wstring* inline_ = n->Attr("style");
  std::string style = inline_ ? ToUtf8(*inline_) : "";
  if (!forLayout) return style;
  for (auto& s : n->styles) {
    if (!style.empty() && style.back() != ';') style += ";";
    style += s.first + ":" + ToUtf8(s.second);
    if (s.first == "visibility" && s.second == L"collapse") style += ";display:none";
  }
  return LayoutDeclarations(style);
}

void Write(std::string& out, const Node* n, const SerializeOptions& o);

// Options nest in a tree and hold captions, which the layout engine's HTML parser would undo (an
// option closes the one before, a caption outside a table is dropped): it sees them under names
// of their own, and the style sheets' type selectors are renamed to match.
const char* LayoutAlias(const std::string& tag) {
  if (tag == "select") return "winsim-select";
  if (tag == "option") return "winsim-option";
  if (tag == "caption") return "winsim-caption";
  return nullptr;
}

std::string LayoutTag(const Node* n) {
  if (n->tag == "frame") return "winsim-frame";  // an HTML5 parser drops <frame> in a body
  if (n->tag == "select") return "winsim-select";  // or the parser drops what a tree holds
  if (n->tag == "option") return "winsim-option";
  if (n->tag == "caption") {
    for (const Node* p = n->parent; p; p = p->parent)
      if (p->tag == "table") return "caption";
    return "winsim-caption";
  }
  return n->tag;
}

void WriteChildren(std::string& out, const Node* n, const SerializeOptions& o) {
  bool raw = IsRawText(n->tag);
  for (const Node* c : n->children) {
    if (c->IsElement()) {
      Write(out, c, o);
    } else if (raw) {
      if (o.forLayout && n->tag == "style")
        out += RewriteStatePseudos(o.media ? ApplyMediaVars(c->text, *o.media) : c->text);
      else
        out += c->text;
    } else {
      EscapeText(out, c->text);
    }
  }
}

void Write(std::string& out, const Node* n, const SerializeOptions& o) {
  if (!n->IsElement()) {
    EscapeText(out, n->text);
    return;
  }
  std::string tag = o.forLayout ? LayoutTag(n) : n->tag;
  out += "<" + tag;
  bool hasStyle = false;
  for (auto& a : n->attrs) {
    std::string value = ToUtf8(a.second);
    if (a.first == "style") {
      hasStyle = true;
      value = StyleWithRuntime(n, o.forLayout);
    }
    out += " " + a.first;
    if (!value.empty()) {
      out += "=\"";
      EscapeAttr(out, value);
      out += "\"";
    }
  }
  if (o.forLayout) {
    if (!hasStyle && !n->styles.empty()) {
      out += " style=\"";
      EscapeAttr(out, StyleWithRuntime(n, true));
      out += "\"";
    }
    AppendLayoutExtras(out, n);
  }
  out += ">";
  if (IsVoid(n->tag)) return;
  WriteChildren(out, n, o);
  out += "</" + tag + ">";
}

void CollectText(std::string& out, const Node* n) {
  if (!n->IsElement()) {
    out += n->text;
    return;
  }
  for (const Node* c : n->children) CollectText(out, c);
}

}  // namespace

std::string OuterHtml(const Node* n, const SerializeOptions& o) {
  std::string out;
  Write(out, n, o);
  return out;
}

std::string InnerHtml(const Node* n, const SerializeOptions& o) {
  std::string out;
  if (n->IsElement())
    WriteChildren(out, n, o);
  else
    EscapeText(out, n->text);
  return out;
}

std::string TextContent(const Node* n) {
  std::string out;
  CollectText(out, n);
  return out;
}

std::string RewriteStatePseudos(const std::string& css) {
  std::string out;
  out.reserve(css.size());
  // Only selectors are rewritten: a colon inside a declaration block separates a property.
  std::vector<bool> blocks;  // true: a declaration block
  size_t preludeStart = 0;
  int brackets = 0;
  for (size_t i = 0; i < css.size();) {
    char c = css[i];
    if (c == '{') {
      size_t p = css.find_first_not_of(" \t\r\n", preludeStart);
      blocks.push_back(!(p < i && css[p] == '@'));
    } else if (c == '}') {
      if (!blocks.empty()) blocks.pop_back();
    }
    if (c == '{' || c == '}' || (c == ';' && (blocks.empty() || !blocks.back()))) preludeStart = i + 1;
    bool inDeclarations = !blocks.empty() && blocks.back();
    if (inDeclarations && IsOverflowAxis(css, i)) {
      out += "overflow";
      i += 10;
      continue;
    }
    if (c == '[') ++brackets;
    if (c == ']' && brackets > 0) --brackets;
    if (!inDeclarations && brackets == 0 && std::isalpha(static_cast<unsigned char>(c)) &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(css[i - 1])) || std::strchr("-_#.:@\\", css[i - 1])))) {
      size_t p = css.find_first_not_of(" \t\r\n", preludeStart);
      size_t j = i;
      while (j < css.size() && (std::isalnum(static_cast<unsigned char>(css[j])) || css[j] == '-' || css[j] == '_')) ++j;
      std::string name = css.substr(i, j - i);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      bool selector = p == std::string::npos || p > i || css[p] != '@';
      out += selector && LayoutAlias(name) ? std::string(LayoutAlias(name)) : css.substr(i, j - i);
      i = j;
      continue;
    }
    if (c == ':' && !inDeclarations && (i + 1 >= css.size() || css[i + 1] != ':')) {
      size_t j = i + 1;
      while (j < css.size() && (std::isalnum(static_cast<unsigned char>(css[j])) || css[j] == '-')) ++j;
      std::string name = css.substr(i + 1, j - i - 1);
      std::string replacement;
      if (name == "enabled") replacement = ":not([state-disabled])";
      for (auto& s : kStateNames)
        if (name == s.name) replacement = std::string("[state-") + s.name + "]";
      out += replacement.empty() ? css.substr(i, j - i) : replacement;
      i = j;
      continue;
    }
    out += css[i++];
  }
  return out;
}

}  // namespace winsim::sciter
