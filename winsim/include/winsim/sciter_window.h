// The host side of the kit's windows: what tests and the automation channel read of a window's
// kit state, and user actions (clicks, typing) as the kit turns them into events.
#pragma once

#include "winsim/sciter_host.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace winsim::sciter {

DocumentPtr WindowDocument(HWND hwnd);
// hwnd null: the process-wide options.
std::optional<UINT_PTR> WindowOption(HWND hwnd, UINT option);
std::map<std::wstring, std::wstring> MediaVars(HWND hwnd);
// Every address the window asked its host for, in order.
std::vector<std::wstring> LoadRequests(HWND hwnd);
int WindowUpdates(HWND hwnd);
// Whether the window's page (and the page of every frame it shows) is laid out as it now stands
// at the window's size: what a paint draws, in a window on a display or headless.
bool WindowLaidOut(HWND hwnd);
// Windows that have kit state.
std::vector<HWND> KitWindowHandles();

// A user's actions, on the calling thread (the window's): a click is focus, MOUSE_DOWN,
// BUTTON_PRESS, MOUSE_UP, then what the element's built-in behaviour makes of it (BUTTON_CLICK,
// a check box's or radio's new state, a select's new option, HYPERLINK_CLICK). When the press
// took the element out of its document, the sequence ends there.
void ClickElement(HELEMENT he);
// Where a click on the element lands, relative to its window's view: the middle of its border
// box (of its first line for an inline element, a link in a sentence), or of its row for an
// option of an open drop-down list; false when it is not laid out.
bool ClickPoint(HELEMENT he, POINT* view);
// Whether a box between the element and the top document that clips what it holds (a scrolling
// box, a frame) leaves the view point out: the element is scrolled away there.
bool ClippedAt(HELEMENT he, POINT view);
// Focuses the element and types each character as the key and edit events of the kit.
void TypeText(HELEMENT he, const std::wstring& text);
// Types each character into the element that has the window's focus.
void TypeIntoFocus(HWND hwnd, const std::wstring& text);
// Runs action on the window's thread, through a message posted to the window (the kit's share
// of the procedure runs it), and waits for it; false when the window is gone or the action did
// not finish in time (it may still run later, for instance after a modal loop it opened). A
// user's action (asInput) is queued as input: it runs after what the thread has posted, also
// what it posts meanwhile, as a user's mouse and keys come after posted messages on Windows.
bool RunOnWindowThread(HWND hwnd, std::function<void()> action, std::chrono::milliseconds timeout,
                       bool asInput = false);

}  // namespace winsim::sciter
