// The welcome page: the folder shown and chosen, the product folder below a chosen folder, the
// road it starts and the links it opens, once per click.
#include "HtmlCompositeView.h"
#include "OptionsImpl.h"
#include "WebDownloader.h"
#include "WelcomePresenter.h"
#include "WelcomeView.h"
#include "options_stub.h"
#include "page_test_support.h"

#include <winsim/shellapi.h>
#include <winsim/strings.h>

namespace {

using namespace VeldInstaller;

// In-memory options whose setter counts its calls, so a test can tell one write of the folder from
// two.
class FolderOptions : public options_test::OptionsStub {
 public:
  std::wstring GetInstallFolder() override { return folder; }
  void SetInstallFolder(const std::wstring& f) override { folder = f, ++sets; }
  std::wstring folder = L"C:\\Program Files (x86)\\Tarn PDF Desktop 14";
  int sets = 0;
};

TEST(ProductFolderTest, TheProductFolderGoesBelowTheChosenOne) {
  // A backslash at the end is not doubled, and a path that already ends in the product folder
  // stays as it is, with either kind of slash. The match is exact: the lower-case name and the one
  // with " Old" behind it count as other folders and get the product folder below them.
  const struct {
    const wchar_t* chosen;
    const wchar_t* folder;
  } cases[] = {
      {L"C:\\", L"C:\\Tarn PDF Desktop 14"},
      {L"D:\\Apps", L"D:\\Apps\\Tarn PDF Desktop 14"},
      {L"D:\\Apps\\", L"D:\\Apps\\Tarn PDF Desktop 14"},
      {L"D:\\Apps\\Tarn PDF Desktop 14", L"D:\\Apps\\Tarn PDF Desktop 14"},
      {L"D:/Apps/Tarn PDF Desktop 14", L"D:/Apps/Tarn PDF Desktop 14"},
      {L"D:\\tarn pdf desktop 14", L"D:\\tarn pdf desktop 14\\Tarn PDF Desktop 14"},
      {L"D:\\Tarn PDF Desktop 14 Old", L"D:\\Tarn PDF Desktop 14 Old\\Tarn PDF Desktop 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductFolderIn(c.chosen), c.folder) << winsim::ToUtf8(c.chosen);
}

// Puts a real welcome page into a real main view, with FolderOptions as the options instance, so
// that clicks run through the page's own handlers.
class WelcomePageTest : public page_test::PageTest {
 protected:
  // The folder browser answers with the root of drive C.
  WelcomePageTest() : PageTest({{"ui", {{"folder", {{"answer", "C:\\"}}}}}}) {}
  void SetUp() override {
    PageTest::SetUp();
    // The options go in before the page is built, because the page already reads the install
    // folder while it is being built.
    Options::OptionsImpl::SetInstance(options_);
    main_ = std::make_unique<GuiFramework::HtmlCompositeView>(L"ui/main.htm", Context());
    page_ = std::make_shared<WelcomeView>(L"welcome.htm", Context());
    main_->AddView(1, page_);
    main_->ShowView(page_);
  }
  void TearDown() override {
    // Both views are let go while the options instance is still set.
    page_.reset();
    main_.reset();
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  // Takes the first match without a check, so the selector must name an element that the page has.
  HELEMENT El(const char* selector) { return page_->RootElements().Find(selector)[0]; }

  std::shared_ptr<FolderOptions> options_ = std::make_shared<FolderOptions>();
  std::unique_ptr<GuiFramework::HtmlCompositeView> main_;
  std::shared_ptr<WelcomeView> page_;
};

TEST_F(WelcomePageTest, ANewInstallationShowsItsFolderAndTheLicence) {
  EXPECT_EQ(page_->GetName(), L"Welcome");
  EXPECT_EQ(cppQuery::ElementSet(El("#path")).GetText(), options_->folder);
  EXPECT_EQ(LogCount("set install path C:\\Program Files (x86)\\Tarn PDF Desktop 14"), 2u);  // built, loaded
  EXPECT_EQ(page_->RootElements().GetAttribute("mode"), L"install");
  page_->SetInstallPath(L"D:\\Other\\Tarn PDF Desktop 14");
  EXPECT_EQ(cppQuery::ElementSet(El("#path")).GetText(), L"D:\\Other\\Tarn PDF Desktop 14");
}

TEST_F(WelcomePageTest, OneClickTakesEachRoadOnce) {
  winsim::sciter::ClickElement(El("#Accept"));
  // An exact count of one also catches a handler that is attached twice, which a mere search of
  // the log would miss.
  EXPECT_EQ(LogCount("Go Install, from page: welcome.htm"), 1u);
  EXPECT_EQ(LogCount("CLICK cmd:1 Welcome src:welcome.htm #Accept"), 1u);
  EXPECT_EQ(LogCount("CLICK cmd:0 Welcome src:welcome.htm #Accept"), 1u);

  winsim::sciter::ClickElement(El("#advanced_options"));
  EXPECT_EQ(LogCount("Show View custom-setup.htm"), 1u);

  winsim::sciter::ClickElement(El("#EULA"));
  auto opened = winsim::ShellExecuteLog();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["target"], winsim::ToUtf8(WebDownloader::Instance().GetLink(LinkKind::EULA)));
  winsim::sciter::ClickElement(El("#Privacy"));
  // The log keeps the first link's entry, so two entries mean one for each link.
  EXPECT_EQ(winsim::ShellExecuteLog().size(), 2u);
}

TEST_F(WelcomePageTest, AChosenFolderGetsTheProductFolderAndIsTested) {
  winsim::sciter::ClickElement(El("#browse-button"));
  // The browser answers "C:\", and the product folder is added to that before it is stored.
  EXPECT_EQ(options_->folder, L"C:\\Tarn PDF Desktop 14");
  EXPECT_EQ(options_->sets, 1);  // one browser for the click
  EXPECT_EQ(cppQuery::ElementSet(El("#path")).GetText(), L"C:\\Tarn PDF Desktop 14");
  EXPECT_FALSE(PathFileExistsW(L"C:\\Tarn PDF Desktop 14"));  // only made to see that it can be
}

}  // namespace
