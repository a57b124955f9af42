// The first page prepared on a thread while a program starts: unseen in the log, and its window
// still loading every file through its own storage.
#include "HtmlCompositeView.h"
#include "HtmlFrameView.h"
#include "PagePreparation.h"
#include "ui_test_support.h"

#include <winsim/sciter_window.h>

#include <algorithm>

namespace {

class PagePreparationTest : public ui_test::UiTest {};

TEST_F(PagePreparationTest, APreparedPageWritesNoRecordAndItsWindowStillLoadsEveryFile) {
  const std::string before = LogText();
  GuiFramework::PrepareFirstPage(nullptr, L"ui/main.htm", {L"welcome.htm"});
  GuiFramework::WaitForFirstPagePreparation();
  EXPECT_EQ(LogText(), before) << "the preparation reads the program's files without the storage's records";

  GuiFramework::HtmlCompositeView main(L"ui/main.htm", Context(true));
  auto page = std::make_shared<GuiFramework::HtmlFrameView>(L"welcome.htm", Context(true));
  main.AddView(1, page);
  main.InitializeComplete();
  main.ShowView(page);
  UpdateWindow(main.GetHwnd());
  EXPECT_TRUE(winsim::sciter::WindowLaidOut(main.GetHwnd()));
  auto requests = winsim::sciter::LoadRequests(main.GetHwnd());
  for (const wchar_t* file : {L"app://base/ui/welcome.htm", L"app://base/ui/styles/theme-colors.css",
                              L"app://base/ui/styles/welcome.css", L"app://base/ui/images/logo-large.svg"})
    EXPECT_NE(std::find(requests.begin(), requests.end(), file), requests.end()) << winsim::ToUtf8(file);
  EXPECT_GE(LogCount("load file: ui/styles/welcome.css"), 1u) << "through the window's storage";
}

}  // namespace
