// Frame pages and popups of the program's own files in kit windows, localised, with the main
// window and the options replaced, and drawn to PNG files for a look.
#pragma once

#include "IMainFarme.h"
#include "OptionsImpl.h"
#include "ViewHolderImpl.h"
#include "options_stub.h"
#include "page_test_support.h"

#include <winsim/sciter_window.h>
#include <winsim/strings.h>

#include <fresh_machine.h>
#include <map>

namespace frame_pages {

using namespace VeldInstaller;

class ModuleErrorOptions : public options_test::OptionsStub {
 public:
  void SetModuleError(const std::wstring& name, const std::wstring& text) override { errors[name] = text; }
  std::wstring GetModuleError(const std::wstring& name) override {
    auto found = errors.find(name);
    return found == errors.end() ? std::wstring() : found->second;
  }
  std::map<std::wstring, std::wstring> errors;
};

class FakeMainFrame : public IMainFarme {
 public:
  void ShowBalloon(Balloon_t) override {}
  void CloseBalloon() override {}
  bool IsClosing() const override { return closed > 0; }
  void Close() override { ++closed; }
  void SetCurrentModeLabel(const Action&) override {}
  bool IsInvokeRequired() const override { return false; }
  void Invoke(std::function<void()> function) override { function(); }
  int closed = 0;
};

class FramePageTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    options_ = std::make_shared<ModuleErrorOptions>();
    Options::OptionsImpl::SetInstance(options_);
    // Pages an earlier test had the holder make belong to that test's windows and machine.
    ViewHolderImpl::Instance().ForgetWindowAndPages();
    ViewHolderImpl::Instance().SetMainFrame(frame_);
  }
  void TearDown() override {
    ViewHolderImpl::Instance().SetMainFrame(nullptr);
    ViewHolderImpl::Instance().ForgetWindowAndPages();
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  // A context whose texts are in the language of the locale number (0 English, 2 German).
  GuiFramework::ViewContext InLanguage(int locale) {
    GuiFramework::ViewContext c = Context(true);
    c.localizer->Load(storage_);
    c.localizer->SetLocaleId(locale);
    return c;
  }
  // A frame page of the program's own files in a kit window, localised, with the view's handler.
  HWND ShowFrame(GuiFramework::HtmlFrameView& view, const std::wstring& page, int locale = 0) {
    auto item = memory_->resources->Load(L"ui/" + page);
    EXPECT_TRUE(item) << winsim::ToUtf8(page);
    std::string html(reinterpret_cast<const char*>(item->GetData()), item->GetSize());
    HWND hwnd = CreateWindowExW(0, L"PageTestHost", L"", WS_POPUP, 0, 0, 640, 420, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(hwnd);
    SciterSetCallback(hwnd, &FramePageTest::ServeFile, this);
    const std::wstring url = L"app://base/ui/" + page;
    SciterLoadHtml(hwnd, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), url.c_str());
    auto context = InLanguage(locale);
    HELEMENT root = Root(hwnd);
    SciterSelectElements(
        root, "[localize]",
        [](HELEMENT he, LPVOID p) -> BOOL {
          GuiFramework::CustomHtmlLocalizer::LocalizeElement(
              *static_cast<std::shared_ptr<GuiFramework::ILocalizer>*>(p), he);
          return FALSE;
        },
        &context.localizer);
    view.SetHwnd(hwnd);
    SciterAttachEventHandler(First(hwnd, "body"), GuiFramework::HtmlFrameView::ElementProc, &view);
    return hwnd;
  }
  // The page's styles and pictures from the program's files, as the main window serves them.
  static UINT SC_CALLBACK ServeFile(LPSCITER_CALLBACK_NOTIFICATION notification, LPVOID param) {
    if (notification->code != SC_LOAD_DATA) return 0;
    auto* request = reinterpret_cast<LPSCN_LOAD_DATA>(notification);
    std::wstring id = request->uri;
    if (id.rfind(L"app://base/", 0) != 0) return LOAD_OK;
    auto item = static_cast<FramePageTest*>(param)->memory_->Load(id.substr(11));
    if (!item) return LOAD_OK;
    SciterDataReady(request->hwnd, request->uri, item->GetData(), item->GetSize());
    return LOAD_DISCARD;
  }
  static std::string Png(const std::string& name) {
    winsim::testing::MakeHostFolder(INSTALLER_PNG_DIR);
    return std::string(INSTALLER_PNG_DIR) + "/" + name + ".png";
  }
  static void Draw(HWND hwnd, const std::string& name, int w = 640, int h = 420) {
    EXPECT_EQ(winsim::sciter::RenderToPng(winsim::sciter::WindowDocument(hwnd), w, h, Png(name)), SCDOM_OK);
  }
  // Shown unless the code collapsed it; the style sheet's own hiding shows as "hidden here".
  static bool Visible(HWND hwnd, const char* selector, bool hiddenHere = false) {
    return Visible(First(hwnd, selector), hiddenHere);
  }
  static bool ItemVisible(HWND hwnd, const char* selector) {
    return Visible(cppQuery::ElementSet(First(hwnd, selector)).Parent()[0]);
  }
  static bool Visible(HELEMENT he, bool hiddenHere = false) {
    if (!he) return false;
    std::wstring value;
    SciterGetStyleAttributeCB(he, "visibility", [](LPCWSTR s, UINT n, LPVOID p) {
      static_cast<std::wstring*>(p)->assign(s, n);
    }, &value);
    if (value.empty()) return !hiddenHere;
    return value == L"visible";
  }

  std::shared_ptr<ModuleErrorOptions> options_;
  std::shared_ptr<FakeMainFrame> frame_ = std::make_shared<FakeMainFrame>();
};

}  // namespace frame_pages
