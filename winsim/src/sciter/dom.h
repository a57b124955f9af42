// The kit's document model, shared by the element API, selection, values and painting.
#pragma once

#include "winsim/sciter_host.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

struct _PangoFontMap;
struct _PangoFontDescription;

namespace winsim::sciter {

struct Node;

// A file's bytes as the kit keeps them: shared, not copied, by every document, layout and cache
// that holds them (page files can be large: fonts).
using Bytes = std::shared_ptr<const std::string>;
// The kit's own loader: a Loader whose bytes are shared.
using SharedLoader = std::function<Bytes(const std::wstring& url)>;
SharedLoader Shared(Loader loader);

// One handler on an element, for event delivery (sinking then bubbling) layered on top.
struct HandlerEntry {
  LPELEMENT_EVENT_PROC proc = nullptr;
  LPVOID tag = nullptr;
  UINT subscription = 0;
};

struct Node {
  enum Kind { kElement, kText };
  Kind kind = kElement;
  uint32_t id = 0;                // the handle and the UID; never reused
  std::string tag;                // lower case
  std::string text;               // text nodes, UTF-8
  std::vector<std::pair<std::string, std::wstring>> attrs;   // document order
  std::vector<std::pair<std::string, std::wstring>> styles;  // runtime style properties
  std::vector<Node*> children;    // owned by this node
  Node* parent = nullptr;
  Document* doc = nullptr;
  UINT state = 0;
  int refs = 0;
  std::wstring value;             // text-like inputs
  bool valueSet = false;          // value diverged from the "value" attribute / content
  std::shared_ptr<Document> frameDoc;  // frames: the document they show
  std::vector<HandlerEntry> handlers;
  int scrollX = 0, scrollY = 0;   // scroll position of a box whose overflow is not visible
  size_t caret = 0;               // masked inputs: where the next key acts, an index into value

  bool IsElement() const { return kind == kElement; }
  const std::wstring* Attr(const std::string& name) const;
  void SetAttr(const std::string& name, const std::wstring& value);
  bool RemoveAttr(const std::string& name);
  std::vector<Node*> ElementChildren() const;
};

class Document : public std::enable_shared_from_this<Document> {
 public:
  ~Document();
  std::wstring baseUrl;
  SharedLoader loader;
  Node* root = nullptr;          // <html>
  HWND hwnd = nullptr;
  Node* frameOwner = nullptr;    // the frame element showing this document
  int viewWidth = 800;
  int viewHeight = 600;
  uint64_t version = 0;          // bumped by every change, so layout knows when to run again
  std::shared_ptr<void> layout;  // painting's cache (paint.cpp)
  int includeDepth = 0;
  bool preparing = false;        // laid out only to have its fonts and measures ready (PrepareDocument)
};

// One lock over every document: the kit is reached from the GUI thread and from workers.
std::recursive_mutex& Lock();
using Guard = std::lock_guard<std::recursive_mutex>;

// Handle registry.
Node* NewNode(Node::Kind kind);
Node* Resolve(HELEMENT he);               // element nodes only; null for stale handles
inline HELEMENT HandleOf(const Node* n) { return reinterpret_cast<HELEMENT>(static_cast<uintptr_t>(n->id)); }
Node* ByUid(uint32_t uid);
// The id the next node gets; ids from first on are given again when no node has one any more (a
// prepared document's, which never left the kit).
uint32_t NextNodeId();
void ReuseNodeIdsFrom(uint32_t first);

// Tree changes. Detach unhooks a node from its parent; the node is freed when nothing holds it.
void AppendChild(Node* parent, Node* child);
void InsertChild(Node* parent, size_t index, Node* child);
void Detach(Node* n);
void FreeIfOrphan(Node* n);
void SetDocument(Node* n, Document* doc);
void Touch(Document* doc);
void Touch(Node* n);

// Parsing (parse.cpp). Fragments are parsed in the context of a parent tag; includes expand
// through the document's loader; frames get their documents.
std::vector<Node*> ParseFragment(Document* doc, const std::string& html, const std::string& contextTag);
// LoadDocument with the kit's own loader.
DocumentPtr LoadSharedDocument(const std::string& html, const std::wstring& baseUrl, SharedLoader loader);
void LoadFrame(Node* frame);
void InitElementState(Node* n);  // states implied by attributes: checked, disabled, links...

// Media variables of a window (shared by its frames), and style sheets decided on them (media.cpp).
using MediaVarMap = std::map<std::wstring, std::wstring>;
std::string ApplyMediaVars(const std::string& css, const MediaVarMap& media);
MediaVarMap MediaVarsOf(const Document* doc);

// Loads the kit's drawing libraries and reads fontconfig's configuration and the kit's default
// font on a thread of its own (fonts.cpp), once a process: a program's first document starts it
// (or StartKit before it), so that it runs while the page is parsed and its resources read, and
// a program that makes no page never loads those libraries.
void StartFontConfiguration();
// The font map of every layout and paint (fonts.cpp), used under Lock(): one for the process, so
// that fonts, their faces and their metrics are loaded once, whichever thread lays a page out or
// paints it (Pango's own default map is one per thread).
_PangoFontMap* KitFontMap();
// The font of a document that names none.
constexpr char kDefaultFontFamily[] = "DejaVu Sans";
constexpr int kDefaultFontSize = 13;
// What identifies a font description: the same text, the same font (as long as FontGeneration()
// stays).
std::string FontKey(const _PangoFontDescription* desc);
// A font's ascent and descent in whole pixels, as Pango measures them on the kit's font map;
// under Lock(). key: FontKey(desc).
std::pair<int, int> FontAscentDescent(const _PangoFontDescription* desc, const std::string& key);
// Fonts of @font-face rules (fonts.cpp), under Lock(): the sources are fetched through loader,
// relative to base; ResolveFontFamilies maps a CSS family list onto the families loaded.
void RegisterFontFaces(const std::string& css, const std::wstring& base, const SharedLoader& loader);
// The same for a page laid out before it is shown (PrepareDocument): the files are added, and the
// page's own rules later take them when their sources give the same bytes.
void PrepareFontFaces(const std::string& css, const std::wstring& base, const SharedLoader& loader);
// The bytes of a prepared font file equal to these, shared; null when there is none.
Bytes PreparedFontBytes(const char* data, size_t size);
std::string ResolveFontFamilies(const std::string& faces);
// Changes whenever fonts are added, which may change what a font description finds; under Lock().
unsigned FontGeneration();
// Held exclusively while a page's fonts are added to fontconfig's configuration (fonts.cpp), and
// shared by what reads the configuration outside Lock(): a picture decoded on a thread of its own
// may draw text.
std::shared_mutex& FontConfigurationChange();

// Serialisation (serialize.cpp).
struct SerializeOptions {
  bool forLayout = false;  // adds state attributes and runtime styles for the layout engine
  const MediaVarMap* media = nullptr;  // style elements decided on these (layout only)
};
std::string OuterHtml(const Node* n, const SerializeOptions& o = {});
std::string InnerHtml(const Node* n, const SerializeOptions& o = {});
std::string TextContent(const Node* n);  // UTF-8
// Rewrites state pseudo-classes (":checked") to the attributes the layout serialisation adds.
std::string RewriteStatePseudos(const std::string& css);

// Values (value.cpp / inputs.cpp).
bool IsInput(const Node* n);
// Selects shown as a list of their options (a tree, a multiple select, a size above 1), and
// those whose options carry check boxes (multiple="checkbox"); any other select drops down.
bool IsListSelect(const Node* select);
bool IsCheckList(const Node* select);
Node* SelectOfOption(Node* option);
// The options of a select, nested ones included, in document order.
std::vector<Node*> OptionsOf(Node* select);
std::wstring InputType(const Node* n);
std::wstring ElementText(const Node* n);
void SetElementTextContent(Node* n, const std::string& utf8);
std::wstring TextValueOf(const Node* n);   // what painting shows in a text-like input
SCDOM_RESULT GetElementValue(Node* n, VALUE* out);
SCDOM_RESULT SetElementValue(Node* n, const VALUE* v);
// Masked inputs edited by the keyboard, under Lock(): the mask's runs of slots are groups, each
// edited as a field of its own. A character goes in at the caret when its group has room and the
// caret moves on, to the next group once one is full; a separator of the mask ends the group
// being typed and moves to the next one; Backspace and Delete take a character out of its group,
// the rest of the group closing up; the arrows, Home and End move the caret over what was typed.
// Answer whether the value changed.
bool IsMaskedInput(const Node* n);
bool MaskedChar(Node* n, wchar_t ch);
bool MaskedKey(Node* n, UINT vk);
// Focus puts the caret after the last character typed.
void PlaceMaskedCaret(Node* n);

// Layout (paint.cpp): the boxes of an element relative to the top document's origin (lays the
// document out first when it changed); false when the element is not laid out (detached, hidden).
struct Boxes {
  RECT content, padding, border, margin;
  RECT first;  // the first piece of an inline element that runs over lines; else the border box
};
bool LayoutBoxes(Node* n, Boxes* boxes);
// A box that scrolls (its overflow is not visible): its scroll position (clamped to what its
// content allows), the size of its padding box and of its content; false for any other element.
// wheel: whether the mouse wheel scrolls it (overflow auto or scroll).
struct ScrollInfo {
  POINT pos;
  SIZE view, content;
  bool wheel;
};
bool ScrollInfoOf(Node* n, ScrollInfo* info);
// The open drop-down list of a select (STATE_OWNS_POPUP): each option shown and its row, in the
// coordinates of LayoutBoxes; empty when the select is not open or not laid out.
std::vector<std::pair<Node*, RECT>> PopupRows(Node* select);
// Whether the element is shown as its computed style has it: displayed and visible, in a frame
// that is shown itself (lays out what changed).
bool ElementShown(Node* n);
// Every element of the document and of its frames that the layout has, and those of them that
// are shown (displayed and visible, their frames too), laying out what changed.
void LaidOutElements(Document* d, std::vector<uint32_t>* all, std::vector<uint32_t>* shown);

// Lays the document (and the frames it shows) out at its view size, when it changed.
void LayOut(Document* d);
// Whether the document, and the documents of the frames it shows, have a layout of what they
// now hold (the top document's at its view size); lays nothing out.
bool LaidOutAsItStands(Document* d);

// A change of a window's document is looked at on the window's thread, once per batch of
// changes, for elements that were shown or hidden by it (window.cpp).
void ScheduleVisualCheck(HWND hwnd);

}  // namespace winsim::sciter
