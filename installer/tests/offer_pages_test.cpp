// The partner offer's two pages: the consent question and the offer filled from the partner's
// document, with what each answer tells the offer wrapper.
#include "OptionalOfferConsentView.h"
#include "RevorNextOfferView.h"
#include "RevorWrapperImpl.h"
#include "frame_page_support.h"

#include <winsim/shellapi.h>

#include <fstream>
#include <sstream>

namespace {

using namespace VeldInstaller;

// The wrapper's answers from a parsed offer document, and the calls the pages made.
class RecordingWrapper : public IRevorWrapper {
 public:
  int InitializeOffer() override { return 0; }
  void LoadOffers() override {}
  void OnConsentAccepted() override { calls.push_back("OnConsentAccepted"); }
  void SetOfferResolved() override { calls.push_back("SetOfferResolved"); }
  void SetOfferAccepted() override { calls.push_back("SetOfferAccepted"); }
  void DeclineOffer() override { calls.push_back("DeclineOffer"); }
  void PresentOffer() override { calls.push_back("PresentOffer"); }
  bool IsOfferLoaded() override { return true; }
  std::wstring Value(const std::string& code) override {
    auto found = values.find(code);
    return found == values.end() ? std::wstring() : found->second;
  }
  bool IsEligibleOffer() override { return true; }
  void AcceptOfferAsync() override { calls.push_back("AcceptOfferAsync"); }
  void WaitAcceptThread() override {}
  std::wstring GetSdkPath() override { return {}; }
  bool IsOfferResolved() override { return false; }
  std::map<std::string, std::wstring> values;
  std::vector<std::string> calls;
};

class OfferPagesTest : public frame_pages::FramePageTest {
 protected:
  void SetUp() override {
    FramePageTest::SetUp();
    previous_ = ReplaceRevorWrapper(&wrapper_);
    std::ifstream in(std::string(INSTALLER_TEST_DATA_DIR) + "/partner/offer-eligible.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto document = nlohmann::json::parse(ss.str());
    for (const auto& field : document["active_offer"]["offer_copy"]) {
      std::string value = field.value("text", field.value("url", std::string()));
      if (field["type"] == "image")
        value = "file:///Z:" + std::string(INSTALLER_TEST_DATA_DIR) + "/partner/" + value;
      wrapper_.values[field["field_code"]] = winsim::FromUtf8(value);
    }
  }
  // The pages' answers lead on to the installation through the main window; these tests look
  // only at what the pages tell the wrapper, so the road ends here instead of starting a real
  // download that would run on into the test program's exit.
  static void EndTheRoadHere() { ViewHolderImpl::Instance().SetMainFrame(nullptr); }
  void TearDown() override {
    ReplaceRevorWrapper(previous_);
    FramePageTest::TearDown();
  }
  RecordingWrapper wrapper_;
  IRevorWrapper* previous_ = nullptr;
};

TEST_F(OfferPagesTest, TheOfferPageShowsTheDocumentsTextsPictureAndOnlyTheWebLinksOfItsLegalText) {
  RevorNextOfferView view(L"revor-next-offer.htm", Context());
  HWND hwnd = ShowFrame(view, L"revor-next-offer.htm");
  view.OnShow();
  auto text = [&](const char* selector) { return cppQuery::ElementSet(First(hwnd, selector)).GetText(); };
  EXPECT_EQ(text("#headline"), L"Browse faster with Lumen Browser");
  EXPECT_EQ(text("#bullet4"), L"Free of charge");
  EXPECT_EQ(text("#accept"), L"Accept");
  EXPECT_NE(cppQuery::ElementSet(First(hwnd, "#productimage")).GetAttribute("src").find(L"product.png"),
            std::wstring::npos);
  EXPECT_EQ(First(hwnd, "#legal script"), nullptr);
  EXPECT_EQ(First(hwnd, "#legal img"), nullptr);
  EXPECT_NE(First(hwnd, "#legal a[href='https://lumen.example/terms']"), nullptr);
  EXPECT_EQ(First(hwnd, "#legal a[href^='file']"), nullptr);
  EXPECT_EQ(wrapper_.calls, std::vector<std::string>{"PresentOffer"});
  // The diagnostic copy of the filled page, at Debug beside the log file.
  DumpOfferView(cppQuery::ElementSet(Root(hwnd)).GetOuterHtml());
  std::wstring copy = RevorWrapperImpl::LogSiblingPath(logger_->GetCurrentFileName(), L"_revor_offer_view.htm");
  EXPECT_NE(GetFileAttributesW(copy.c_str()), INVALID_FILE_ATTRIBUTES);

  // A user's click on the web link, in the kit's own order of phases, opens it once in the
  // browser and is logged and counted by its address; the page's other link opens nothing.
  winsim::sciter::ClickElement(First(hwnd, "#legal a[href]"));
  winsim::sciter::ClickElement(First(hwnd, "#legal a:not([href])"));
  auto opened = winsim::ShellExecuteLog();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["target"], "https://lumen.example/terms");
  EXPECT_EQ(LogCount("Navigate to https://lumen.example/terms"), 1u) << LogText();
  EXPECT_EQ(LogCount("CLICK cmd:128 RevorNextOffer src:revor-next-offer.htm url:https://lumen.example/terms"), 1u)
      << LogText();
  Draw(hwnd, "revor-next-offer-en");

  wrapper_.values.erase("productimage");
  wrapper_.values["legal"] = L"";
  RevorNextOfferView empty(L"revor-next-offer.htm", Context());
  HWND second = ShowFrame(empty, L"revor-next-offer.htm", 2);
  empty.OnShow();
  EXPECT_EQ(cppQuery::ElementSet(First(second, "#productimage")).GetAttribute("src"), L"");
  Draw(second, "revor-next-offer-de");
}

TEST_F(OfferPagesTest, AcceptWorksOnlyWhileTheLegalBoxIsTickedAndEachAnswerIsRecorded) {
  RevorNextOfferView view(L"revor-next-offer.htm", Context());
  HWND hwnd = ShowFrame(view, L"revor-next-offer.htm");
  view.OnShow();
  EndTheRoadHere();
  wrapper_.calls.clear();
  winsim::sciter::ClickElement(First(hwnd, "#legal"));
  EXPECT_TRUE(cppQuery::ElementSet(First(hwnd, "#accept-btn")).HasState(STATE_DISABLED));
  winsim::sciter::ClickElement(First(hwnd, "#accept-btn"));
  EXPECT_TRUE(wrapper_.calls.empty());
  winsim::sciter::ClickElement(First(hwnd, "#legal"));
  EXPECT_FALSE(cppQuery::ElementSet(First(hwnd, "#accept-btn")).HasState(STATE_DISABLED));
  winsim::sciter::ClickElement(First(hwnd, "#accept-btn"));
  EXPECT_EQ(wrapper_.calls, std::vector<std::string>{"SetOfferAccepted"});
  winsim::sciter::ClickElement(First(hwnd, "#decline-btn"));
  EXPECT_EQ(wrapper_.calls, (std::vector<std::string>{"SetOfferAccepted", "DeclineOffer"}));
}

TEST_F(OfferPagesTest, TheConsentPageActsOncePerClickAndItsDeclineStaysWithTheInstaller) {
  OptionalOfferConsentView view(L"optional-offer-consent.htm", Context());
  HWND hwnd = ShowFrame(view, L"optional-offer-consent.htm");
  view.OnShow();
  EndTheRoadHere();
  winsim::sciter::ClickElement(First(hwnd, "#decline"));
  EXPECT_EQ(wrapper_.calls, std::vector<std::string>{"SetOfferResolved"});
  Draw(hwnd, "optional-offer-consent-en");
  for (int locale : {1, 2}) {
    OptionalOfferConsentView translated(L"optional-offer-consent.htm", Context());
    HWND other = ShowFrame(translated, L"optional-offer-consent.htm", locale);
    if (locale == 1) {
      EXPECT_EQ(cppQuery::ElementSet(First(other, "h1")).GetText(), L"Consentement aux offres facultatives");
    } else {
      Draw(other, "optional-offer-consent-de");
    }
  }
}

}  // namespace
