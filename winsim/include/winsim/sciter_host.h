// The host side of the HTML kit: documents, their loader, their window, layout and painting.
// The window half of the kit builds on these; tests use them directly.
#pragma once

#include "winsim/sciter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

namespace winsim::sciter {

// Gives the bytes of a sub-resource (style sheet, image, include, frame page) by its full URL,
// or nothing when there is none.
using Loader = std::function<std::optional<std::string>(const std::wstring& url)>;

class Document;
using DocumentPtr = std::shared_ptr<Document>;

// Parses html (UTF-8, a byte-order mark allowed) as a document under baseUrl; includes and frames
// load through loader at once. Broken markup is repaired as browsers do; never null.
DocumentPtr LoadDocument(const std::string& html, const std::wstring& baseUrl, Loader loader = nullptr);

// Readies the kit for a page to come: its drawing libraries are loaded and its fonts read on a
// thread of its own, as a program's first document does otherwise. For a program that will show
// a page soon, at its start.
void StartKit();

// Lays a page (and the frames it names) out once in no window, before a window shows it: the
// fonts of its @font-face rules are added, and what its layout measures and decodes (font
// metrics, text widths, pictures) is kept for every later layout, so that a window's first layout
// of the same files finds them ready. Nothing else of it stays: a window's page still asks its
// host for every file, and takes the prepared fonts only where its own rules give the same bytes.
// Until then, every page finds the prepared families. Any thread.
void PrepareDocument(const std::string& html, const std::wstring& baseUrl, Loader loader, int width, int height);

// Relative references resolved against a base ("app://base/ui/a.htm" + "../b.css").
std::wstring CombineUrl(const std::wstring& base, const std::wstring& relative);

SCDOM_RESULT GetRootElement(const DocumentPtr& doc, HELEMENT* phe);
std::wstring BaseUrl(const DocumentPtr& doc);
// The document a frame element shows, or null.
DocumentPtr FrameDocument(HELEMENT frame);
// The document an element belongs to, or null for a detached or stale element.
DocumentPtr DocumentOf(HELEMENT he);
SCDOM_RESULT GetElementByUID(const DocumentPtr& doc, UINT uid, HELEMENT* phe);

// The window that shows a document; frames' documents answer their holder's window.
void SetDocumentWindow(const DocumentPtr& doc, HWND hwnd);
HWND DocumentWindow(const DocumentPtr& doc);

// Size of the view the document is laid out in (default 800 x 600).
void SetViewSize(const DocumentPtr& doc, int width, int height);
// Lays the document out (again, when it changed) and paints it to a PNG file (host path).
SCDOM_RESULT RenderToPng(const DocumentPtr& doc, int width, int height, const std::string& pngPath);
// The same, into PNG bytes.
SCDOM_RESULT RenderToPngBytes(const DocumentPtr& doc, int width, int height, std::string* png);
// The same, as width x height pixels, 0xAARRGGBB, rows top to bottom (for a window's surface).
SCDOM_RESULT RenderToPixels(const DocumentPtr& doc, int width, int height, std::vector<uint32_t>* argb);
// Height the content needs at the given width.
int ContentHeight(const DocumentPtr& doc, int width);
// Width of the widest part of the content that cannot wrap.
int MinContentWidth(const DocumentPtr& doc);

// The innermost element under a point of the view (layout coordinates), entering frames;
// SCDOM_OK with a null handle when the point is outside every element.
SCDOM_RESULT ElementAtPoint(const DocumentPtr& doc, POINT pt, HELEMENT* phe);

// Whether a text input with a character filter ("0~9", "a~z0~9_") accepts ch.
bool InputAcceptsChar(HELEMENT input, wchar_t ch);

// Count of live element handles, for tests of the handle registry.
size_t LiveElementCount();

}  // namespace winsim::sciter
