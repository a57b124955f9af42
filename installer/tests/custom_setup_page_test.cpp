// The custom setup page: initialised from the options until the user leaves it, every tree
// change saved with its estimate, its exits by the run's mode, and the language choice.
#include "CustomOptionsView.h"
#include "HtmlCompositeView.h"
#include "OptionsImpl.h"
#include "options_stub.h"
#include "page_test_support.h"

namespace {

using namespace VeldInstaller;

class SetupOptions : public options_test::OptionsStub {
 public:
  std::wstring GetInstallFolder() override { return L"C:\\Program Files (x86)\\Tarn PDF Desktop 14"; }
  void SetModulesToInstall(uint32_t m) override { modules = m; }
  uint32_t GetModulesToInstall() override { return modules; }
  uint8_t FindModuleBit(const std::wstring& name) override {
    return name == L"main" ? 1 : name == L"edit" ? 2 : name == L"ocr" ? 4 : name == L"ocr-tess" ? 8 : 0;
  }
  void SetEstimatedSize(int32_t size) override { estimate = size; }
  int32_t GetEstimatedSize() override { return estimate; }
  uint32_t GetAvailableFeaturesOfMainModule() override { return 0xFFFFFFFF; }
  uint32_t GetAvailableFeaturesOfCreateModule() override { return 0xFFFFFFFF; }
  uint32_t modules = 15;
  int32_t estimate = 0;
};

class CustomSetupPageTest : public page_test::PageTest {
 protected:
  void Open(Options::ExtraMode_t mode) {
    options_->extraMode = mode;
    Options::OptionsImpl::SetInstance(options_);
    main_ = std::make_unique<GuiFramework::HtmlCompositeView>(L"ui/main.htm", Context());
    page_ = std::make_shared<CustomOptionsView>(L"custom-setup.htm", Context());
    main_->AddView(1, page_);
    main_->ShowView(page_);
  }
  void TearDown() override {
    page_.reset();
    main_.reset();
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  HELEMENT El(const char* selector) { return page_->RootElements().Find(selector)[0]; }
  std::wstring Visibility(const char* selector) {
    std::wstring out;
    SciterGetStyleAttributeCB(
        El(selector), "visibility",
        [](LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }, &out);
    return out;
  }

  std::shared_ptr<SetupOptions> options_ = std::make_shared<SetupOptions>();
  std::unique_ptr<GuiFramework::HtmlCompositeView> main_;
  std::shared_ptr<CustomOptionsView> page_;
};

TEST_F(CustomSetupPageTest, ATreeClickIsSavedWithItsEstimateAtOnce) {
  Open(Options::None);
  EXPECT_EQ(options_->estimate, 110 + 33 + 70 + 170);
  EXPECT_EQ(page_->RootElements().Find("#required-space-size").GetText(), L"383 MB");
  winsim::sciter::ClickElement(El("#ocr-tess-option"));
  EXPECT_EQ(options_->modules, 1u | 2u | 4u);
  EXPECT_EQ(options_->estimate, 213);
  EXPECT_EQ(Visibility(".shortcuts-wrap"), L"");
}

TEST_F(CustomSetupPageTest, NextAndBackByTheRunsMode) {
  const struct {
    Options::ExtraMode_t mode;
    const char* next;
    const char* back;
    Options::ExtraMode_t afterBack;  // a modification left by BACK is no longer under way
  } cases[] = {{Options::None, "welcome.htm", "welcome.htm", Options::None},
               {Options::Install, "welcome.htm", "welcome.htm", Options::Install},
               {Options::Modify, "modifing.htm", "uninstall-welcome.htm", Options::None},
               {Options::Remove, "removing.htm", "welcome.htm", Options::Remove}};
  for (const auto& c : cases) {
    Open(c.mode);
    const size_t before = LogCount(std::string("Show View ") + c.next);
    winsim::sciter::ClickElement(El("#next"));  // the press acts, the click does not
    EXPECT_EQ(LogCount(std::string("Show View ") + c.next), before + 1) << c.next;
    EXPECT_TRUE(page_->HasLeftPage());
    const size_t backBefore = LogCount(std::string("Show View ") + c.back);
    winsim::sciter::ClickElement(El("#back"));
    EXPECT_EQ(LogCount(std::string("Show View ") + c.back), backBefore + 1) << c.back;
    EXPECT_EQ(options_->extraMode, c.afterBack) << c.back;
    page_.reset();
    main_.reset();
  }
}

TEST_F(CustomSetupPageTest, AModificationHidesTheShortcutsAndLeftPagesKeepTheirState) {
  Open(Options::Modify);
  EXPECT_EQ(Visibility(".shortcuts-wrap"), L"collapse");
  winsim::sciter::ClickElement(El("#edit-option"));
  winsim::sciter::ClickElement(El("#disk-usage"));
  EXPECT_EQ(LogCount("Show View free-disk-space.htm"), 1u);
  options_->modules = 15;
  page_->OnShow();  // back from the disk page: not initialised again
  EXPECT_FALSE(page_->RootElements().Find("#edit-option").HasState(STATE_CHECKED));
}

}  // namespace
