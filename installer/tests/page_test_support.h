// Pages and popups in kit windows of a fresh machine: a logger whose records the tests read,
// the program's own UI files, and pages served from memory.
#pragma once

#include "DllStorage.h"
#include "GetTextLocalizer.h"
#include "HtmlGuiLoop.h"
#include "IHtmlLocalizer.h"
#include "IStorage.h"
#include "Log.h"
#include "OptionsBaseViewPresenter.h"
#include "OptionsImpl.h"
#include "ViewContext.h"
#include "fresh_machine.h"

#include <winsim/sciter_host.h>
#include <winsim/sciter_window.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace page_test {

// Files from memory by id, the rest from the program's resources.
class MemoryStorage : public GuiFramework::IStorage {
 public:
  struct Item : GuiFramework::IStorageItem {
    explicit Item(std::string b) : bytes(std::move(b)) {}
    uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
    const uint8_t* GetData() const override { return reinterpret_cast<const uint8_t*>(bytes.data()); }
    std::string bytes;
  };
  std::shared_ptr<GuiFramework::IStorageItem> Load(const std::wstring& fileId) override {
    std::wstring id = fileId;
    for (auto& c : id)
      if (c == L'\\') c = L'/';
    auto found = files.find(id);
    if (found != files.end()) return std::make_shared<Item>(found->second);
    return resources->Load(fileId);
  }
  std::map<std::wstring, std::string> files;
  std::shared_ptr<GuiFramework::IStorage> resources = std::make_shared<VeldInstaller::CustomDllStorage>(nullptr);
};

inline LRESULT CALLBACK KitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  BOOL handled = FALSE;
  LRESULT r = SciterProcND(hwnd, msg, wParam, lParam, &handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wParam, lParam);
}

class PageTest : public ::testing::Test {
 protected:
  // The machine's facts (machine.json) for fixtures that need their own.
  explicit PageTest(const nlohmann::json& facts = nlohmann::json::object()) : machine_(facts) {}
  void SetUp() override {
    GuiFramework::GetTextLocalization::Localizer::ResetForTests();
    VeldInstaller::OptionsBaseViewPresenter::ForgetFirstLoad();
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\page-test-logs", Log::Level::Trace, 20971520, 5);
    Log::LoggerInstance() = logger_;
    WNDCLASSEXW wc{}, existing{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = KitProc;
    wc.lpszClassName = L"PageTestHost";
    if (!GetClassInfoExW(nullptr, L"PageTestHost", &existing)) RegisterClassExW(&wc);
  }
  void TearDown() override {
    for (HWND w : windows_)
      if (IsWindow(w)) DestroyWindow(w);
    Pump();
    GuiFramework::GetTextLocalization::Localizer::ResetForTests();
    VeldInstaller::OptionsBaseViewPresenter::ForgetFirstLoad();
    // The process's options that the pages made belong to this test's machine.
    VeldInstaller::Options::OptionsImpl::SetInstance(nullptr);
    Log::LoggerInstance().reset();
    logger_.reset();
  }
  std::string LogText() {
    std::wstring file = logger_->GetCurrentFileName();
    if (file.empty()) return std::string();
    std::ifstream in(machine_.Host(file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t LogCount(const std::string& text) {
    std::string log = LogText();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }
  static void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  GuiFramework::ViewContext Context(bool localized = false) {
    GuiFramework::ViewContext c;
    c.guiLoop = loop_;
    c.storage = storage_;
    if (localized) {
      c.localizer = std::make_shared<GuiFramework::GetTextLocalization::Localizer>();
      c.htmlLocalizer = GuiFramework::CustomHtmlLocalizer::Create();
    }
    return c;
  }
  // A plain kit window showing the markup (served under app://base/ui/ so that styles load).
  HWND KitWindow(const std::string& html, const std::wstring& url = L"app://base/ui/page.htm", int w = 640,
                 int h = 420) {
    HWND hwnd = CreateWindowExW(0, L"PageTestHost", L"", WS_POPUP, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(hwnd);
    SciterLoadHtml(hwnd, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), url.c_str());
    return hwnd;
  }
  static HELEMENT Root(HWND hwnd) {
    HELEMENT root = nullptr;
    SciterGetRootElement(hwnd, &root);
    return root;
  }
  static HELEMENT First(HWND hwnd, const char* selector) {
    HELEMENT found = nullptr;
    SciterSelectElements(
        Root(hwnd), selector,
        [](HELEMENT he, LPVOID p) -> BOOL {
          *static_cast<HELEMENT*>(p) = he;
          return TRUE;
        },
        &found);
    return found;
  }

  winsim::testing::FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
  std::shared_ptr<GuiFramework::HtmlGuiLoop> loop_ = std::make_shared<GuiFramework::HtmlGuiLoop>();
  std::shared_ptr<MemoryStorage> memory_ = std::make_shared<MemoryStorage>();
  std::shared_ptr<GuiFramework::IStorage> storage_ = memory_;
  std::vector<HWND> windows_;
};

}  // namespace page_test
