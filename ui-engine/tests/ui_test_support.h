// A fresh machine with a logger whose records the tests read, and the view context of the
// program's own UI files.
#pragma once

#include "DllStorage.h"
#include "FileSystemStorage.h"
#include "GetTextLocalizer.h"
#include "HtmlGuiLoop.h"
#include "IHtmlLocalizer.h"
#include "Log.h"
#include "ViewContext.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/winuser.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace ui_test {

inline std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Windows path of a host file (the machine's Z: drive is the host's root).
inline std::wstring ZPath(const std::string& host) {
  std::wstring w = L"Z:" + winsim::FromUtf8(host);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuiFramework::GetTextLocalization::Localizer::ResetForTests();
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\ui-test-logs", Log::Level::Trace, 20971520, 5);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override {
    Pump();
    GuiFramework::GetTextLocalization::Localizer::ResetForTests();
    Log::LoggerInstance().reset();
    logger_.reset();
  }
  // Every record written so far, one per line.
  std::string LogText() {
    std::wstring file = logger_->GetCurrentFileName();
    return file.empty() ? std::string() : ReadHost(machine_.Host(file));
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
    c.instance = nullptr;
    c.guiLoop = loop_;
    c.storage = storage_;
    if (localized) {
      c.localizer = std::make_shared<GuiFramework::GetTextLocalization::Localizer>();
      c.htmlLocalizer = GuiFramework::CustomHtmlLocalizer::Create();
    }
    return c;
  }

  winsim::testing::FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
  std::shared_ptr<GuiFramework::HtmlGuiLoop> loop_ = std::make_shared<GuiFramework::HtmlGuiLoop>();
  std::shared_ptr<GuiFramework::IStorage> storage_ = std::make_shared<VeldInstaller::CustomDllStorage>(nullptr);
};

}  // namespace ui_test
