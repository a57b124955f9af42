// The tray balloon's progress labels: which record's label is kept, the error state that holds
// the labels back until a retry, and the page changes of the error state.
#include "BalloonView.h"
#include "ExtraMode.h"
#include "OptionsImpl.h"
#include "page_test_support.h"

#include <thread>

namespace {

using VeldInstaller::Action;
using VeldInstaller::Balloon_t;
using VeldInstaller::BalloonView;

class BalloonViewTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    BalloonView::ResetSharedState();
    VeldInstaller::Options::OptionsImpl::Instance().SetExtraMode(VeldInstaller::Options::ExtraMode_t::Install);
  }
  void TearDown() override {
    BalloonView::ResetSharedState();
    PageTest::TearDown();
  }
  static Action Record(uint32_t id, unsigned download = 0, unsigned install = 0, const std::wstring& module = L"") {
    Action a;
    a.id = static_cast<Action::ActionID_t>(id);
    a.downloadPercent = download;
    a.installPercent = install;
    a.moduleName = module;
    return a;
  }
  std::shared_ptr<BalloonView> Balloon(Balloon_t type = Balloon_t::Progress) {
    auto view = std::make_shared<BalloonView>(L"ui/popup-silent.htm", type, Context());
    return view;
  }
};

// The value of the balloon's bar; -1 while it has none.
int Bar(BalloonView& balloon) {
  cppQuery::ElementSet bar = balloon.Select("#progress");
  if (bar.Empty()) return -1;
  VALUE v{};
  ValueInit(&v);
  SciterGetValue(bar[0], &v);
  INT value = -1;
  if (ValueIntData(&v, &value) != HV_OK) {
    double real = -1;
    if (ValueFloatData(&v, &real) == HV_OK) value = static_cast<INT>(real);
  }
  ValueClear(&v);
  return value;
}

TEST_F(BalloonViewTest, LabelsAndWhichRecordReplacesTheShownOneAndTheBarGoesWithIt) {
  auto balloon = Balloon();
  struct Step {
    uint32_t id;
    unsigned download, install;
    std::wstring module, shown;
    int bar;  // the stage's percentage; full once installed, empty for a stage without one
  };
  const Step steps[] = {
      {1, 45, 0, L"", L"Downloading Main module:  45% complete", 45},
      {13, 100, 0, L"main", L"Preparing for the Main module installation.", 0},
      // Another module's download does not push the preparing label aside...
      {2, 10, 0, L"", L"Preparing for the Main module installation.", 0},
      {4, 0, 130, L"", L"Installing Main module:  100% complete", 100},
      {2, 20, 0, L"", L"Installing Main module:  100% complete", 100},
      // ... the main module's own download does.
      {1, 50, 0, L"", L"Downloading Main module:  50% complete", 50},
      {7, 0, 0, L"main", L"Main module is installed.", 100},
      {2, 30, 0, L"", L"Downloading Edit and related modules:  30% complete", 30},
      // Preparing another module shows nothing but holds other downloads back.
      {13, 100, 0, L"edit", L"Downloading Edit and related modules:  30% complete", 30},
      {3, 5, 0, L"", L"Downloading Edit and related modules:  30% complete", 30},
      {14, 0, 0, L"", L"Uninstalling previous versions ...", 0},
      {99, 0, 0, L"", L"Uninstalling previous versions ...", 0},
  };
  for (const Step& s : steps) {
    balloon->SetCurrentModeLabel(Record(s.id, s.download, s.install, s.module));
    EXPECT_EQ(BalloonView::LastText(), s.shown) << "record " << s.id;
    EXPECT_EQ(BalloonView::LastPercent(), s.bar) << "record " << s.id;
    balloon->UpdateProgressText();
    EXPECT_EQ(Bar(*balloon), s.bar) << "record " << s.id;
  }
}

TEST_F(BalloonViewTest, UpdateLabelsInTheUpdateModes) {
  auto balloon = Balloon();
  VeldInstaller::Options::OptionsImpl::Instance().SetExtraMode(VeldInstaller::Options::ExtraMode_t::Update);
  balloon->SetCurrentModeLabel(Record(11, 0, 7));
  EXPECT_EQ(BalloonView::LastText(), L"Installing update OCR Search module:  7% complete");
  // The automatic update keeps every label, another module's download included.
  VeldInstaller::Options::OptionsImpl::Instance().SetExtraMode(VeldInstaller::Options::ExtraMode_t::AutoUpdate);
  balloon->SetCurrentModeLabel(Record(2, 60));
  EXPECT_EQ(BalloonView::LastText(), L"Downloading Edit and related modules:  60% complete");
}

TEST_F(BalloonViewTest, TheErrorStateHoldsLabelsBackAndShowsItsTextAsText) {
  auto balloon = Balloon();
  const std::wstring error = L"Server said <b>no</b> & more";
  balloon->ShowError(error);
  EXPECT_TRUE(BalloonView::IsErrorShown());
  EXPECT_EQ(balloon->Select("body").GetAttribute("view-state"), L"error");
  balloon->SetCurrentModeLabel(Record(1, 80));
  EXPECT_EQ(BalloonView::LastText(), error);
  balloon->UpdateProgressText();
  cppQuery::ElementSet texts = balloon->Select("#progress-text");
  ASSERT_EQ(texts.Size(), 2u);
  for (HELEMENT he : texts.Elements()) EXPECT_EQ(cppQuery::ElementSet(he).GetText(), error);
  EXPECT_TRUE(balloon->Select("#progress-text b").Empty());
  // The next balloon of the run opens on the same text.
  auto next = Balloon(Balloon_t::Failed);
  next->OnShow();
  EXPECT_EQ(cppQuery::ElementSet(next->Select("#progress-text")[0]).GetText(), error);
}

// A failed repair is not captioned as an installation: the caption names the run's work, in the
// run's language.
TEST_F(BalloonViewTest, TheProgressBalloonsCaptionNamesTheRunsWork) {
  using VeldInstaller::Options::ExtraMode_t;
  const struct {
    ExtraMode_t mode;
    Balloon_t type;
    const wchar_t* caption;
    const wchar_t* german;
  } cases[] = {
      {ExtraMode_t::Install, Balloon_t::Progress, L"Installing Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 wird installiert"},
      {ExtraMode_t::Repair, Balloon_t::Failed, L"Repairing Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 wird repariert"},
      {ExtraMode_t::Modify, Balloon_t::Failed, L"Modifying Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 wird ge\u00e4ndert"},
      {ExtraMode_t::Remove, Balloon_t::Progress, L"Removing Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 wird entfernt"},
      {ExtraMode_t::Update, Balloon_t::Progress, L"Updating Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 wird aktualisiert"},
  };
  GuiFramework::ViewContext german = Context(true);
  german.localizer->Load(storage_);
  german.localizer->SetLocaleId(2);
  for (const auto& c : cases) {
    VeldInstaller::Options::OptionsImpl::Instance().SetExtraMode(c.mode);
    auto plain = std::make_shared<BalloonView>(L"ui/popup-silent.htm", c.type, Context());
    auto translated = std::make_shared<BalloonView>(L"ui/popup-silent.htm", c.type, german);
    const cppQuery::ElementSet plainLabels = plain->Select(".caption-label");
    const cppQuery::ElementSet germanLabels = translated->Select(".caption-label");
    ASSERT_EQ(plainLabels.Size(), 2u);
    for (HELEMENT he : plainLabels.Elements()) EXPECT_EQ(cppQuery::ElementSet(he).GetText(), c.caption);
    for (HELEMENT he : germanLabels.Elements()) EXPECT_EQ(cppQuery::ElementSet(he).GetText(), c.german);
  }
}

// A label from a worker reaches the page through the balloon's own thread; a balloon that is
// gone before its posted work runs leaves the next balloon working.
TEST_F(BalloonViewTest, WorkerLabelsArePostedAndAGoneBalloonSilencesOnlyItself) {
  auto first = Balloon();
  std::thread([&] { first->SetCurrentModeLabel(Record(1, 12)); }).join();
  EXPECT_NE(cppQuery::ElementSet(first->Select("#progress-text")[0]).GetText(), L"Downloading Main module:  12% complete");
  Pump();
  EXPECT_EQ(cppQuery::ElementSet(first->Select("#progress-text")[0]).GetText(), L"Downloading Main module:  12% complete");
  EXPECT_EQ(Bar(*first), 12);

  std::thread([&] { first->SetCurrentModeLabel(Record(1, 13)); }).join();
  auto second = Balloon();
  first.reset();
  std::thread([&] { second->SetCurrentModeLabel(Record(1, 14)); }).join();
  Pump();
  EXPECT_EQ(cppQuery::ElementSet(second->Select("#progress-text")[0]).GetText(), L"Downloading Main module:  14% complete");
}

}  // namespace
