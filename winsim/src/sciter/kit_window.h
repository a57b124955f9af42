// The kit's state for one window: its document, host callback, handlers, options and the
// events posted to it. Shared by the window functions and event delivery.
#pragma once

#include "sciter/dom.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace winsim::sciter {

struct PostedEvent {
  uint32_t target = 0;
  uint32_t source = 0;
  UINT code = 0;
  UINT_PTR reason = 0;
};

struct KitWindow {
  HWND hwnd = nullptr;
  DocumentPtr doc;
  LPSciterHostCallback callback = nullptr;
  LPVOID callbackParam = nullptr;
  std::vector<HandlerEntry> handlers;
  std::map<UINT, UINT_PTR> options;
  std::map<std::wstring, std::wstring> media;
  std::wstring mediaType;
  int updates = 0;
  std::map<std::wstring, Bytes> cache;  // what the host gave, by address
  std::vector<std::wstring> requests;         // every address asked for, in order
  // The request being answered (SciterDataReady fills it).
  std::wstring pendingUri;
  Bytes pendingData;
  std::deque<PostedEvent> posted;
  uint32_t pressed = 0;  // the element a mouse button went down on
  // What the last look for shown and hidden elements saw (sorted uids), and whether one is due.
  bool visualCheckPending = false;
  bool visualBaseline = false;
  std::vector<uint32_t> laidOut, shown;
  uint32_t focus = 0;
  uint32_t keyPressed = 0;  // the button that Space went down on
};
using KitWindowPtr = std::shared_ptr<KitWindow>;

// Under Lock().
KitWindowPtr KitWindowOf(HWND hwnd, bool create = false);
void DropKitWindow(HWND hwnd);

// Event delivery (events.cpp). The handlers run without the kit's lock.
// Delivers a group's event at target: sinking (window handlers, then root to target) and then
// bubbling (target to root, then window handlers); behaviour, when given, runs at its element
// in the bubbling phase before that element's handlers, and its true makes the event handled.
struct Behaviour {
  uint32_t at = 0;
  std::function<bool()> act;
};
bool Deliver(uint32_t target, UINT group, void* params, const Behaviour& behaviour = {});
bool DeliverBehaviourEvent(uint32_t target, uint32_t source, UINT code, UINT_PTR reason);
// The messages SciterProcND takes for posted events and for the automation's requests.
UINT PostedEventMessage();
UINT VisualCheckMessage();
// Runs an action posted by RunOnWindowThread; false for any other message.
bool RunActionMessage(UINT msg, LPARAM lParam);
// Mouse and key input turned into events and built-in behaviours, on the window's thread.
void MouseDown(HWND hwnd, uint32_t uid, POINT view);
void MouseUp(HWND hwnd, uint32_t uid, POINT view);
void MouseMove(HWND hwnd, uint32_t uid, POINT view);
// A turn of the wheel (delta in WHEEL_DELTA units, positive away from the user): MOUSE_WHEEL,
// and when no handler took it, the nearest scrolling box under the point scrolls.
void MouseWheel(HWND hwnd, uint32_t uid, POINT view, int delta);
void KeyChar(HWND hwnd, wchar_t ch);
void KeyDown(HWND hwnd, UINT vk);
void KeyUp(HWND hwnd, UINT vk);
// What the window answers to WM_GETDLGCODE for a key.
UINT DialogCode(HWND hwnd, UINT vk);
void SetFocusElement(HWND hwnd, uint32_t uid, bool byMouse = true);

}  // namespace winsim::sciter
