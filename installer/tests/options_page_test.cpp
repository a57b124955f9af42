// The option tree of the custom setup page: parents after their children, the choices read
// into the options and written back, options of missing host applications, disk figures.
#include "HtmlCompositeView.h"
#include "OptionsBaseViewPresenter.h"
#include "OptionsImpl.h"
#include "options_stub.h"
#include "page_test_support.h"

namespace {

using namespace VeldInstaller;

class TreeOptions : public options_test::OptionsStub {
 public:
  void SetModulesToInstall(uint32_t m) override { modules = m; }
  uint32_t GetModulesToInstall() override { return modules; }
  ModuleFeatureMap GetModuleFeatures() override { return features; }
  void SetModuleFeatures(const ModuleFeatureMap& f) override { features = f; }
  uint8_t FindModuleBit(const std::wstring& name) override {
    return name == L"main" ? 1 : name == L"edit" ? 2 : name == L"ocr" ? 4 : name == L"ocr-tess" ? 8 : 0;
  }
  uint32_t GetMainModuleFeatures() override { return mainFeatures; }
  uint32_t GetAvailableFeaturesOfMainModule() override { return availableMain; }
  uint32_t GetAvailableFeaturesOfCreateModule() override { return availableCreate; }

  uint32_t modules = 15;
  ModuleFeatureMap features;
  uint32_t mainFeatures = 0;
  uint32_t availableMain = 0xFFFFFFFF;
  uint32_t availableCreate = 0xFFFFFFFF;
};

const UINT Checked = STATE_CHECKED, Mixed = STATE_INCOMPLETE, Disabled = STATE_DISABLED;

class OptionsPageTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Options::OptionsImpl::SetInstance(options_);
    main_ = std::make_unique<GuiFramework::HtmlCompositeView>(L"ui/main.htm", Context());
    page_ = std::make_shared<GuiFramework::HtmlFrameView>(L"custom-setup.htm", Context());
    main_->AddView(1, page_);
    main_->ShowView(page_);
    presenter_.SetView(page_.get());
  }
  void TearDown() override {
    page_.reset();
    main_.reset();
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  cppQuery::ElementSet Opt(const std::string& id) { return page_->RootElements().Find(("#" + id).c_str()); }
  void Set(const std::string& id, UINT states) { Opt(id).ChangeState(states, (Checked | Mixed) & ~states); }
  UINT State(const std::string& id) {
    auto o = Opt(id);
    return (o.HasState(Checked) ? Checked : 0) | (o.HasState(Mixed) ? Mixed : 0);
  }
  // Every leaf of the tree but the core option, checked or not.
  void SetAllLeaves(bool on) {
    for (const char* id : {"convert-option", "windows-explorer-preview", "windows-shell-integration",
                           "win-explorer-thumbnail-option", "one-drive-option", "dropbox-option", "box-option",
                           "google-drive-option", "word-integration-option", "excel-integration-option",
                           "powerpoint-integration-option", "publisher-integration-option",
                           "outlook-integration-option", "ie-create-plugin-option", "ie-preview-plugin-option",
                           "firefox-create-plugin-option", "sharepoint-option", "evernote-option", "send-to-option",
                           "one-note-option", "edit-option", "ocr-tess-option", "ocr-option"})
      Set(id, on ? Checked : 0);
  }

  std::shared_ptr<TreeOptions> options_ = std::make_shared<TreeOptions>();
  std::unique_ptr<GuiFramework::HtmlCompositeView> main_;
  std::shared_ptr<GuiFramework::HtmlFrameView> page_;
  OptionsBaseViewPresenter presenter_;
};

TEST_F(OptionsPageTest, TheTreeIsTheOneTheCodeSelects) {
  auto root = page_->RootElements();
  EXPECT_EQ(root.Find("#dd > option").Size(), 2u);
  EXPECT_EQ(root.Find("#main-app-option > option").Size(), 7u);
  EXPECT_EQ(root.Find("#tarn-modules > option").Size(), 3u);
  EXPECT_EQ(root.Find("option[module]").Size(), 4u);
  EXPECT_EQ(root.Find("option[module=\"main\"] option[feature]").Size(), 15u);
  EXPECT_TRUE(Opt("core-option").HasState(Checked));
  EXPECT_TRUE(Opt("core-option").HasState(Disabled));
}

TEST_F(OptionsPageTest, ParentsFollowTheirChildren) {
  SetAllLeaves(false);
  presenter_.UpdateTreeStates();
  // The core option keeps the main application selected.
  EXPECT_EQ(State("main-app-option"), Mixed);
  EXPECT_EQ(State("windows-explorer-option"), 0u);
  EXPECT_EQ(State("tarn-modules"), 0u);

  Set("word-integration-option", Checked);
  presenter_.UpdateTreeStates();
  EXPECT_EQ(State("ms-office-integration-parent"), Mixed);

  SetAllLeaves(true);
  presenter_.UpdateTreeStates();
  EXPECT_EQ(State("main-app-option"), Checked);
  EXPECT_EQ(State("ms-office-integration-parent"), Checked);
  EXPECT_EQ(State("tarn-modules"), Checked);

  // Disabled children other than the core option do not count.
  Set("excel-integration-option", 0);
  Opt("excel-integration-option").ChangeState(Disabled, 0);
  presenter_.UpdateTreeStates();
  EXPECT_EQ(State("ms-office-integration-parent"), Checked);
  EXPECT_EQ(State("main-app-option"), Checked);
}

TEST_F(OptionsPageTest, ChoicesGoIntoTheOptions) {
  options_->features[L"main"] = 0x80000000;  // a bit no option stands for
  options_->moduleProperties[L"edit"] = {{L"X", L"1"}};
  options_->features[L"edit"] = 1;
  options_->appFlags = 4 | 1;
  SetAllLeaves(true);
  Set("edit-option", 0);
  Set("ie-preview-plugin-option", 0);
  Set("dropbox-option", 0);
  Opt("word-integration-option").ChangeState(Disabled, 0);
  Opt("desktop-shortcut").ChangeState(0, Checked);
  presenter_.UpdateTreeStates();
  presenter_.SaveToOptions();

  EXPECT_EQ(options_->modules, 1u | 4u | 8u);
  EXPECT_EQ(options_->features.count(L"edit"), 0u);
  EXPECT_EQ(options_->moduleProperties.count(L"edit"), 0u);
  const uint32_t main = options_->features[L"main"];
  EXPECT_EQ(main & 0x80000000, 0x80000000u);
  EXPECT_EQ(main & 0x1, 0u);  // disabled Word add-in
  EXPECT_EQ(main & 0x2, 0x2u);
  EXPECT_EQ(main & 0x4000000, 0x4000000u);
  EXPECT_EQ(main & 0x400000, 0x400000u);
  // The browser add-in stays chosen although its preview part is not.
  EXPECT_EQ(main & 0x20, 0x20u);
  auto props = options_->moduleProperties[L"main"];
  EXPECT_EQ(props[L"ENABLE_IE_PREVIEW"], L"0");
  EXPECT_EQ(props[L"ENABLE_DROPBOX_DRIVE"], L"0");
  EXPECT_EQ(props[L"ENABLE_ONE_DRIVE"], L"1");
  EXPECT_EQ(props[L"ENABLE_DRIVES"], L"1");  // the parent is mixed
  EXPECT_EQ(props[L"ENABLE_SHELL_THUMBNAIL"], L"1");
  EXPECT_EQ(options_->appFlags & 4, 0u);
  EXPECT_EQ(options_->appFlags & 1, 1u);

  // Only the preview chosen: the add-in comes with it; neither: the bit goes.
  Set("ie-create-plugin-option", 0);
  Set("ie-preview-plugin-option", Checked);
  presenter_.SaveToOptions();
  EXPECT_EQ(options_->features[L"main"] & 0x20, 0x20u);
  Set("ie-preview-plugin-option", 0);
  presenter_.SaveToOptions();
  EXPECT_EQ(options_->features[L"main"] & 0x20, 0u);

  // The module comes back with its bit.
  Set("edit-option", Checked);
  presenter_.SaveToOptions();
  EXPECT_EQ(options_->modules, 15u);
}

TEST_F(OptionsPageTest, OptionsComeBackIntoThePageAndMissingHostsAreHidden) {
  options_->mainFeatures = 0x80 | 0x100 | 0x20;
  options_->moduleProperties[L"main"] = {{L"ENABLE_ONE_DRIVE", L"1"}, {L"ENABLE_BOX_DRIVE", L"0"}};
  options_->appFlags = 8;
  Set("google-drive-option", Checked);
  Set("box-option", Checked);
  presenter_.LoadFromOptions();
  EXPECT_EQ(State("windows-explorer-preview"), Checked);
  EXPECT_EQ(State("convert-option"), 0u);
  EXPECT_EQ(State("word-integration-option"), Checked);  // either of its bits
  EXPECT_EQ(State("ie-create-plugin-option"), Checked);
  EXPECT_EQ(State("ie-preview-plugin-option"), Checked);
  EXPECT_EQ(State("one-drive-option"), Checked);
  EXPECT_EQ(State("box-option"), 0u);
  EXPECT_EQ(State("google-drive-option"), Checked);  // not in the options: left alone
  EXPECT_EQ(State("desktop-shortcut"), 0u);
  EXPECT_EQ(State("quickLaunch-shortcut"), Checked);
  EXPECT_EQ(LogCount("uncheck #desktop-shortcut"), 1u);
  EXPECT_EQ(LogCount("check #quickLaunch-shortcut"), 1u);

  options_->availableCreate = 0x202;  // only Excel
  options_->availableMain = 0;
  Set("word-integration-option", Checked);
  presenter_.HideUnavailableOptions();
  for (const char* id : {"word-integration-option", "powerpoint-integration-option", "outlook-integration-option",
                         "ie-create-plugin-option", "firefox-create-plugin-option", "ie-preview-plugin-option"}) {
    EXPECT_TRUE(Opt(id).HasState(Disabled)) << id;
    EXPECT_FALSE(Opt(id).HasState(Checked)) << id;
  }
  EXPECT_FALSE(Opt("excel-integration-option").HasState(Disabled));
  EXPECT_FALSE(Opt("ms-office-integration-parent").HasState(Disabled));
}

TEST_F(OptionsPageTest, DiskFiguresAndNames) {
  presenter_.ShowDiskSpace(L"12.5", 4, 383);
  EXPECT_EQ(Opt("available-space-size").GetText(), L"12.5 GB");
  EXPECT_EQ(Opt("required-space-size").GetText(), L"383 MB");
  presenter_.ShowDiskSpace(L"", 0, 0);
  EXPECT_EQ(Opt("available-space-size").GetText(), L"");

  EXPECT_EQ(presenter_.GetModuleName(6), L"edit");
  EXPECT_EQ(presenter_.GetModuleName(12), L"ocr");
  EXPECT_EQ(presenter_.GetModuleName(16), L"");
  EXPECT_EQ(presenter_.GetFeatureFlag(L"ie-preview"), 0x20u);
  EXPECT_EQ(presenter_.GetFeatureFlag(L"core"), 0u);
  EXPECT_EQ(presenter_.GetFeatureFlag(L"Convert"), 0u);
  EXPECT_EQ(presenter_.GetPropertyName(L"send-email"), L"ENABLE_EMAIL_FILE");
  EXPECT_EQ(presenter_.GetPropertyName(L"nothing"), L"");
  EXPECT_EQ(SplitWords(L"  one-drive \t box  "), (std::vector<std::wstring>{L"one-drive", L"box"}));
  EXPECT_TRUE(SplitWords(L"   ").empty());
}

}  // namespace
