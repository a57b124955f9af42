// Markup to the kit's DOM: gumbo parses, we add the kit's shorthand, includes and frames.
#include "sciter/dom.h"
#include "winsim/strings.h"

#include <gumbo.h>

#include <cctype>
#include <cstring>

namespace winsim::sciter {

namespace {

// Frames are framesets' children to an HTML5 parser and would be dropped inside a body.
constexpr const char* kFrameAlias = "winsim-frame";
constexpr int kMaxIncludeDepth = 8;

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inside a tree select, options nest and carry captions; an HTML5 parser would close an option
// at the next one and drop a caption outside a table, so there they are parsed under aliases.
constexpr const char* kSelectAlias = "winsim-select";  // a select parses what it holds its own way
constexpr const char* kOptionAlias = "winsim-option";
constexpr const char* kCaptionAlias = "winsim-caption";

bool IsTreeSelectTag(const std::string& lowerTag) {
  size_t at = lowerTag.find("type");
  while (at != std::string::npos) {
    size_t eq = lowerTag.find_first_not_of(" \t\r\n", at + 4);
    if (eq != std::string::npos && lowerTag[eq] == '=') {
      size_t v = lowerTag.find_first_not_of(" \t\r\n\"'", eq + 1);
      if (v != std::string::npos && lowerTag.compare(v, 4, "tree") == 0) return true;
    }
    at = lowerTag.find("type", at + 4);
  }
  return lowerTag.find("|tree") != std::string::npos;
}

// <frame ...> -> <winsim-frame ...>; <input|text(name) ...> -> <input type="text" name="name" ...>.
std::string Preprocess(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 64);
  const std::string lower = Lower(in);
  size_t i = 0;
  bool inTree = false;
  if (in.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < in.size()) {
    char c = in[i];
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    if (in.compare(i, 4, "<!--") == 0) {
      size_t end = in.find("-->", i + 4);
      end = end == std::string::npos ? in.size() : end + 3;
      out.append(in, i, end - i);
      i = end;
      continue;
    }
    size_t j = i + 1;
    bool closing = j < in.size() && in[j] == '/';
    if (closing) ++j;
    size_t nameStart = j;
    while (j < in.size() && IsNameChar(in[j])) ++j;
    std::string name = Lower(in.substr(nameStart, j - nameStart));
    out.append(in, i, nameStart - i);
    bool treeEnd = false;
    if (name == "select") {
      size_t gt = in.find('>', j);
      treeEnd = closing && inTree;
      inTree = !closing && IsTreeSelectTag(lower.substr(j, gt == std::string::npos ? std::string::npos : gt - j));
    }
    if ((inTree || treeEnd) && name == "select")
      out += kSelectAlias;
    else if (inTree && name == "option")
      out += kOptionAlias;
    else if (inTree && name == "caption")
      out += kCaptionAlias;
    else
      out += name == "frame" ? std::string(kFrameAlias) : in.substr(nameStart, j - nameStart);
    i = j;
    if (name == "frame" && !closing) {
      // A frame is void; its alias is not, so close it right after its start tag.
      size_t gt = in.find('>', i);
      gt = gt == std::string::npos ? in.size() : gt + 1;
      out.append(in, i, gt - i);
      out += "</" + std::string(kFrameAlias) + ">";
      i = gt;
      continue;
    }
    if (!closing && !name.empty() && i < in.size() && in[i] == '|') {
      size_t k = i + 1;
      while (k < in.size() && IsNameChar(in[k])) ++k;
      std::string type = in.substr(i + 1, k - i - 1);
      out += " type=\"" + type + "\"";
      if (k < in.size() && in[k] == '(') {
        size_t close = in.find(')', k);
        if (close != std::string::npos) {
          out += " name=\"" + in.substr(k + 1, close - k - 1) + "\"";
          k = close + 1;
        }
      }
      i = k;
    }
    if (name == "script" || name == "style") {
      // Raw text: copy up to the closing tag untouched.
      size_t gt = in.find('>', i);
      size_t end = gt == std::string::npos ? std::string::npos : lower.find("</" + name, gt);
      if (!closing && end != std::string::npos) {
        out.append(in, i, end - i);
        i = end;
      }
    }
  }
  return out;
}

std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name = Lower(std::string(piece.data ? piece.data : "", piece.length));
  if (name == kSelectAlias) return "select";
  if (name == kOptionAlias) return "option";
  if (name == kCaptionAlias) return "caption";
  return name == kFrameAlias ? "frame" : name;
}

void AddClass(Node* n, const std::wstring& cls) {
  if (cls.empty()) return;
  const std::wstring* existing = n->Attr("class");
  n->SetAttr("class", existing && !existing->empty() ? *existing + L" " + cls : cls);
}

void CopyAttributes(const GumboElement& e, Node* n) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<GumboAttribute*>(e.attributes.data[i]);
    std::string original(a->original_name.data ? a->original_name.data : a->name,
                         a->original_name.data ? a->original_name.length : std::strlen(a->name));
    std::wstring value = FromUtf8(a->value);
    if (!original.empty() && original[0] == '.') {
      // <div .a.b> : classes, kept in their case.
      size_t pos = 1;
      while (pos <= original.size()) {
        size_t dot = original.find('.', pos);
        if (dot == std::string::npos) dot = original.size();
        AddClass(n, FromUtf8(original.substr(pos, dot - pos)));
        pos = dot + 1;
      }
    } else if (!original.empty() && original[0] == '#') {
      n->SetAttr("id", FromUtf8(original.substr(1)));
    } else {
      std::string name = a->name;
      if (name == "class") {
        AddClass(n, value);
      } else if (!n->Attr(name)) {  // the first of duplicate attributes wins, as in browsers
        n->attrs.emplace_back(name, value);
      }
    }
  }
}

Node* Convert(const GumboNode* g, Document* doc) {
  switch (g->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      Node* t = NewNode(Node::kText);
      t->text = g->v.text.text;
      t->doc = doc;
      return t;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = g->v.element;
      Node* n = NewNode(Node::kElement);
      n->tag = TagName(e);
      n->doc = doc;
      CopyAttributes(e, n);
      for (unsigned i = 0; i < e.children.length; ++i) {
        if (Node* c = Convert(static_cast<GumboNode*>(e.children.data[i]), doc)) {
          n->children.push_back(c);
          c->parent = n;
        }
      }
      return n;
    }
    default:
      return nullptr;  // comments and the document node
  }
}

// Replaces every <include src> below n by what its source holds; the include's own
// children (a self-closing include is an open tag to HTML5) follow the included content.
void ExpandIncludes(Node* n, Document* doc, const std::wstring& base) {
  for (size_t i = 0; i < n->children.size(); ++i) {
    Node* c = n->children[i];
    if (!c->IsElement()) continue;
    if (c->tag != "include") {
      ExpandIncludes(c, doc, base);
      continue;
    }
    std::vector<Node*> replacement;
    const std::wstring* src = c->Attr("src");
    if (src && doc && doc->loader && doc->includeDepth < kMaxIncludeDepth) {
      std::wstring url = CombineUrl(base, *src);
      if (Bytes bytes = doc->loader(url)) {
        ++doc->includeDepth;
        std::wstring saved = doc->baseUrl;
        doc->baseUrl = url;  // nested references are relative to the included file
        replacement = ParseFragment(doc, *bytes, n->tag);
        doc->baseUrl = saved;
        --doc->includeDepth;
      }
    }
    size_t loaded = replacement.size();  // already expanded; the hoisted children are not
    for (Node* k : c->children) replacement.push_back(k);
    c->children.clear();
    n->children.erase(n->children.begin() + static_cast<std::ptrdiff_t>(i));
    c->parent = nullptr;
    FreeIfOrphan(c);
    n->children.insert(n->children.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(), replacement.end());
    for (Node* k : replacement) {
      k->parent = n;
      SetDocument(k, doc);
    }
    i += loaded;
    --i;
  }
}

void Finish(Node* n) {
  if (!n->IsElement()) return;
  for (Node* c : n->children) Finish(c);
  InitElementState(n);
  if ((n->tag == "frame" || n->tag == "iframe") && n->Attr("src")) LoadFrame(n);
}

GumboTag ContextTag(const std::string& tag) {
  if (tag.empty() || tag == "html") return GUMBO_TAG_BODY;
  GumboTag t = gumbo_tag_enum(tag.c_str());
  return t == GUMBO_TAG_UNKNOWN ? GUMBO_TAG_DIV : t;
}

std::vector<Node*> ParseInto(Document* doc, const std::string& html, bool fragment, const std::string& context) {
  std::string source = Preprocess(html);
  GumboOptions options = kGumboDefaultOptions;
  if (fragment) options.fragment_context = ContextTag(context);
  GumboOutput* out = gumbo_parse_with_options(&options, source.data(), source.size());
  std::vector<Node*> nodes;
  if (fragment) {
    const GumboElement& root = out->root->v.element;
    for (unsigned i = 0; i < root.children.length; ++i)
      if (Node* c = Convert(static_cast<GumboNode*>(root.children.data[i]), doc)) nodes.push_back(c);
  } else if (Node* r = Convert(out->root, doc)) {
    nodes.push_back(r);
  }
  gumbo_destroy_output(&options, out);

  // Includes and frames are resolved on a holder so they can replace top-level nodes too.
  Node holder;
  holder.doc = doc;
  holder.children = nodes;
  for (Node* c : nodes) c->parent = &holder;
  ExpandIncludes(&holder, doc, doc ? doc->baseUrl : std::wstring());
  for (Node* c : holder.children) Finish(c);
  nodes = holder.children;
  holder.children.clear();
  for (Node* c : nodes) c->parent = nullptr;
  return nodes;
}

}  // namespace

std::vector<Node*> ParseFragment(Document* doc, const std::string& html, const std::string& contextTag) {
  return ParseInto(doc, html, true, contextTag);
}

void LoadFrame(Node* frame) {
  Document* parent = frame->doc;
  const std::wstring* src = frame->Attr("src");
  if (frame->frameDoc) {
    frame->frameDoc->frameOwner = nullptr;
    frame->frameDoc.reset();
  }
  if (!parent || !src || !parent->loader) return;
  std::wstring url = CombineUrl(parent->baseUrl, *src);
  Bytes bytes = parent->loader(url);
  if (!bytes) return;
  auto child = std::make_shared<Document>();
  child->baseUrl = url;
  child->loader = parent->loader;
  child->frameOwner = frame;
  child->includeDepth = parent->includeDepth + 1;
  child->viewWidth = parent->viewWidth;
  child->viewHeight = parent->viewHeight;
  child->preparing = parent->preparing;
  if (child->includeDepth > kMaxIncludeDepth) return;  // a page framing itself
  auto nodes = ParseInto(child.get(), *bytes, false, "");
  child->includeDepth = 0;
  child->root = nodes.empty() ? nullptr : nodes[0];
  frame->frameDoc = child;
  Touch(parent);
}

namespace {

DocumentPtr NewDocument(const std::string& html, const std::wstring& baseUrl, SharedLoader loader, bool preparing) {
  StartFontConfiguration();
  Guard g(Lock());
  auto doc = std::make_shared<Document>();
  doc->baseUrl = baseUrl;
  doc->loader = std::move(loader);
  doc->preparing = preparing;  // before parsing: its frames take it over
  auto nodes = ParseInto(doc.get(), html, false, "");
  doc->root = nodes.empty() ? nullptr : nodes[0];
  return doc;
}

}  // namespace

SharedLoader Shared(Loader loader) {
  if (!loader) return nullptr;
  return [loader = std::move(loader)](const std::wstring& url) -> Bytes {
    auto bytes = loader(url);
    return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
  };
}

DocumentPtr LoadDocument(const std::string& html, const std::wstring& baseUrl, Loader loader) {
  return NewDocument(html, baseUrl, Shared(std::move(loader)), false);
}

DocumentPtr LoadSharedDocument(const std::string& html, const std::wstring& baseUrl, SharedLoader loader) {
  return NewDocument(html, baseUrl, std::move(loader), false);
}

void PrepareDocument(const std::string& html, const std::wstring& baseUrl, Loader loader, int width, int height) {
  Guard g(Lock());
  const uint32_t first = NextNodeId();
  {
    DocumentPtr doc = NewDocument(html, baseUrl, Shared(std::move(loader)), true);
    SetViewSize(doc, width, height);
    LayOut(doc.get());
  }
  ReuseNodeIdsFrom(first);
}

std::wstring CombineUrl(const std::wstring& base, const std::wstring& rel) {
  if (rel.empty()) return base;
  // Absolute: a scheme before any '/'.
  size_t colon = rel.find(L':');
  if (colon != std::wstring::npos && rel.find(L'/') > colon) return rel;
  size_t schemeEnd = base.find(L"://");
  std::wstring prefix, path;
  if (schemeEnd == std::wstring::npos) {
    path = base;
  } else {
    size_t hostEnd = base.find(L'/', schemeEnd + 3);
    if (hostEnd == std::wstring::npos) hostEnd = base.size();
    prefix = base.substr(0, hostEnd);
    path = base.substr(hostEnd);
  }
  if (rel.compare(0, 2, L"//") == 0) return base.substr(0, schemeEnd == std::wstring::npos ? 0 : schemeEnd + 1) + rel;
  std::wstring joined;
  if (rel[0] == L'/') {
    joined = rel;
  } else {
    size_t q = path.find_first_of(L"?#");
    if (q != std::wstring::npos) path.resize(q);
    joined = path.substr(0, path.rfind(L'/') + 1) + rel;
    if (joined.empty() || joined[0] != L'/') joined = L"/" + joined;
  }
  // Remove "." and ".." segments; keep a query or fragment as it is.
  size_t tail = joined.find_first_of(L"?#");
  std::wstring suffix = tail == std::wstring::npos ? L"" : joined.substr(tail);
  if (tail != std::wstring::npos) joined.resize(tail);
  std::vector<std::wstring> segs;
  size_t pos = 1;
  bool trailing = false;
  while (pos <= joined.size()) {
    size_t slash = joined.find(L'/', pos);
    if (slash == std::wstring::npos) slash = joined.size();
    std::wstring seg = joined.substr(pos, slash - pos);
    trailing = slash == joined.size() && (seg == L"." || seg == L"..");
    if (seg == L"..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != L".") {
      segs.push_back(seg);
    }
    pos = slash + 1;
  }
  std::wstring out;
  for (auto& s : segs) out += L"/" + s;
  if (trailing || out.empty()) out += L"/";
  return prefix + out + suffix;
}

}  // namespace winsim::sciter
