/*
 * Keeps the node trees behind the documents. NewNode registers a node under a numeric id that
 * doubles as its element handle, InsertChild and Detach link and unlink it, and FreeIfOrphan
 * deletes it once no parent, reference or document root holds it. Tree changes call Touch, which
 * raises the version of the document and of those framing it. Registry and trees have no lock of
 * their own, so callers need to hold Lock().
 */
#include "sciter/dom.h"
#include "user/x11_view.h"

#include <algorithm>
#include <unordered_map>

namespace winsim::sciter {

namespace {

// Ids start at 1 because 0 is the null handle.
struct Registry {
  std::unordered_map<uint32_t, Node*> live;
  uint32_t next = 1;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives every static document
  return *r;
}

// Each child loses its parent first, or FreeIfOrphan would keep it; a child with references
// survives as a detached root. The frame's document may be held elsewhere, so its owner pointer is
// cleared too.
void FreeNode(Node* n) {
  for (Node* c : n->children) {
    c->parent = nullptr;
    FreeIfOrphan(c);
  }
  n->children.clear();
  if (n->frameDoc) {
    n->frameDoc->frameOwner = nullptr;
    n->frameDoc.reset();
  }
  Reg().live.erase(n->id);
  delete n;
}

}  // namespace

// Recursive because freeing a frame under the lock can run ~Document, which takes it again.
std::recursive_mutex& Lock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

const std::wstring* Node::Attr(const std::string& name) const {
  for (auto& a : attrs)
    if (a.first == name) return &a.second;
  return nullptr;
}

void Node::SetAttr(const std::string& name, const std::wstring& v) {
  for (auto& a : attrs)
    if (a.first == name) {
      a.second = v;
      return;
    }
  attrs.emplace_back(name, v);
}

bool Node::RemoveAttr(const std::string& name) {
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](auto& a) { return a.first == name; });
  if (it == attrs.end()) return false;
  attrs.erase(it);
  return true;
}

std::vector<Node*> Node::ElementChildren() const {
  std::vector<Node*> out;
  for (Node* c : children)
    if (c->IsElement()) out.push_back(c);
  return out;
}

// The root is unhooked and its nodes' doc cleared before FreeIfOrphan, which spares a document's
// root; nodes still referenced then hold no pointer to the dead document.
Document::~Document() {
  Guard g(Lock());
  if (root) {
    Node* r = root;
    root = nullptr;
    r->parent = nullptr;
    SetDocument(r, nullptr);
    FreeIfOrphan(r);
  }
}

Node* NewNode(Node::Kind kind) {
  auto* n = new Node;
  n->kind = kind;
  n->id = Reg().next++;
  Reg().live[n->id] = n;
  return n;
}

uint32_t NextNodeId() { return Reg().next; }

void ReuseNodeIdsFrom(uint32_t first) {
  // A single live node at or above first blocks the reset, as its id would be given out twice.
  for (auto& [id, n] : Reg().live)
    if (id >= first) return;
  Reg().next = first;
}

Node* Resolve(HELEMENT he) {
  auto id = reinterpret_cast<uintptr_t>(he);
  // Without the range check 0x100000005 would be cut to 5 and find another node.
  if (id == 0 || id > UINT32_MAX) return nullptr;
  auto it = Reg().live.find(static_cast<uint32_t>(id));
  if (it == Reg().live.end() || !it->second->IsElement()) return nullptr;
  return it->second;
}

Node* ByUid(uint32_t uid) { return Resolve(reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(uid))); }

void SetDocument(Node* n, Document* doc) {
  n->doc = doc;
  for (Node* c : n->children) SetDocument(c, doc);
}

void Touch(Document* doc) {
  // A frame's change is a change of every document that shows it.
  Document* top = nullptr;
  for (; doc; doc = doc->frameOwner ? doc->frameOwner->doc : nullptr) {
    ++doc->version;
    top = doc;
  }
  if (top && top->hwnd) {
    winsim::user::ViewPageChanged(top->hwnd);
    ScheduleVisualCheck(top->hwnd);
  }
}

void Touch(Node* n) {
  if (n) Touch(n->doc);
}

void InsertChild(Node* parent, size_t index, Node* child) {
  if (child->parent) Detach(child);
  // Clamped after Detach, which may have shortened this very list: moving a to index 3 in a, b, c
  // leaves b, c, so it goes in at 2.
  index = std::min(index, parent->children.size());
  parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(index), child);
  child->parent = parent;
  SetDocument(child, parent->doc);
  Touch(parent);
}

void AppendChild(Node* parent, Node* child) { InsertChild(parent, parent->children.size(), child); }

// Does not free the node; the caller follows with FreeIfOrphan or inserts it elsewhere.
void Detach(Node* n) {
  Node* p = n->parent;
  if (!p) return;
  auto& v = p->children;
  v.erase(std::remove(v.begin(), v.end(), n), v.end());
  n->parent = nullptr;
  Touch(p);
  SetDocument(n, nullptr);
}

void FreeIfOrphan(Node* n) {
  if (n->parent || n->refs > 0) return;
  if (n->doc && n->doc->root == n) return;
  FreeNode(n);
}

size_t LiveElementCount() {
  Guard g(Lock());
  size_t count = 0;
  for (auto& e : Reg().live)
    if (e.second->IsElement()) ++count;
  return count;
}

}  // namespace winsim::sciter
