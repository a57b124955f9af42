// The kit's automation channel of the current machine (`winsim ui`), as the interactive tests
// drive the installer's windows: list them, find a page, click, read and take pictures.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace e2e {

// Polls every 100 ms; true once done() is.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60);

namespace ui {

// One request of the channel: its JSON answer, or {"ok": false, "raw": <output>}.
nlohmann::json Request(const std::string& arguments);
// The windows of the machine's processes.
nlohmann::json Windows();
// The visible window showing ui/<page>, or 0.
uint64_t WindowOf(const std::string& page);
// The frame of the page is visible in the main window.
bool FrameShown(const std::string& page);
// The elements matching the selector in the window and its frames.
nlohmann::json Select(const std::string& selector, uint64_t hwnd);
// The first visible match, or null.
nlohmann::json Visible(const std::string& selector, uint64_t hwnd);
// A user's click on the shown match (pages of one window share their ids).
bool Click(const std::string& selector, uint64_t hwnd);
// A PNG of the window under the given name in the build's picture folder.
void Picture(uint64_t hwnd, const std::string& folder, const std::string& name);

}  // namespace ui
}  // namespace e2e
