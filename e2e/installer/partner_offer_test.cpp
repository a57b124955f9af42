// The partner's offer through the real executable in new machines: the welcome page's accept asks
// the partner's library (scripted by a fixture of the machine) for an offer, and the run goes on to
// the installation whatever the user answers and whatever the library says.
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;
using nlohmann::json;
using e2e::InstallerWindow;
using e2e::WaitUntil;

namespace {

const std::wstring kSdkFolder = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\RevorSDK";
const std::wstring kLogs = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs";

enum class Answer {
  None,            // no consent page comes
  ConsentDecline,  // back to the welcome page, on again, then DECLINE on the consent page
  OfferDecline,    // ACCEPT on the consent page, then Decline on the offer
  OfferAccept,     // ACCEPT on the consent page, then Accept on the offer
};

struct OfferRow {
  const char* name;
  const char* fixture;    // of installer/tests/data/partner
  const char* installer;  // a copy carrying another build of the library; nullptr: the build's own
  Answer answer;
  std::vector<std::string> calls;  // what the library is told, in order
  bool libraryStays;               // a library that was never loaded is not the installer's to remove
  const char* language = "en";     // of the interface, as the library is asked in it
};

// The user's language of the machine and the consent page's heading in it.
int LcidOf(const std::string& language) { return language == "de" ? 1031 : 1033; }
std::string ConsentHeading(const std::string& language) {
  return language == "de" ? "Zustimmung zu optionalen Angeboten" : "Optional Offers Consent";
}

void PrintTo(const OfferRow& row, std::ostream* out) { *out << row.name; }

struct Call {
  long thread;
  std::string name;
  std::string text;  // with its arguments
};

std::string Hex(long thread) {
  char text[16];
  std::snprintf(text, sizeof text, "[0x%08lx]", thread);
  return text;
}

class PartnerOfferTest : public ::testing::TestWithParam<OfferRow>, protected InstallerWindow {
 protected:
  void TearDown() override {
    End();
    run.reset();
  }

  void Start(const OfferRow& row) {
    const std::string fixture = std::string(PARTNER_FIXTURES_DIR) + "/" + row.fixture;
    const int lcid = LcidOf(row.language);
    run = std::make_unique<e2e::QuietRun>(
        json{{"partner_sdk", {{"fixture", fixture}}}, {"locale", {{"user", lcid}, {"system", lcid}, {"ui", lcid}}}});
    run->ServeModules();
    if (row.installer)
      stdfs::copy_file(std::string(PARTNER_INSTALLERS_DIR) + "/" + row.installer + "/TarnPDFDesktop14.exe",
                       run->Host(e2e::QuietRun::kInstaller), stdfs::copy_options::overwrite_existing);
    InstallerWindow::Start();
  }
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::istringstream in(e2e::QuietRun::ReadHost(run->Host(L"C:\\") + "/../partner-sdk-calls.log"));
    Call call;
    while (in >> call.thread && std::getline(in >> std::ws, call.text)) {
      call.name = call.text.substr(0, call.text.find('('));
      calls.push_back(call);
    }
    return calls;
  }

  std::unique_ptr<e2e::QuietRun> run;
};

// The first object of the documents named "chrome", the offer's item; null when none is.
json OfferItem(const json& value) {
  if (value.is_object() && value.value("name", json()) == "chrome") return value;
  if (value.is_structured())
    for (const auto& item : value) {
      json found = OfferItem(item);
      if (!found.is_null()) return found;
    }
  return nullptr;
}

TEST_P(PartnerOfferTest, TheOfferIsAnsweredAndTheInstallationGoesOn) {
  const OfferRow& row = GetParam();
  Start(row);
  ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << Windows() << run->RunLog();
  const uint64_t main = WindowOf("main.htm");
  ASSERT_TRUE(Click("#Accept", main));

  if (row.answer != Answer::None) {
    ASSERT_TRUE(WaitUntil([] { return FrameShown("optional-offer-consent.htm"); })) << run->RunLog();
    EXPECT_EQ(VisibleElement("h1", main).value("text", ""), ConsentHeading(row.language));
  }
  switch (row.answer) {
    case Answer::None:
      break;
    case Answer::ConsentDecline:
      // Going back leaves the offer unanswered: the consent page comes again.
      ASSERT_TRUE(Click("#back", main));
      ASSERT_TRUE(WaitUntil([] { return FrameShown("welcome.htm"); })) << run->RunLog();
      ASSERT_TRUE(Click("#Accept", main));
      ASSERT_TRUE(WaitUntil([] { return FrameShown("optional-offer-consent.htm"); })) << run->RunLog();
      ASSERT_TRUE(Click("button#decline", main));
      break;
    case Answer::OfferDecline:
    case Answer::OfferAccept: {
      Picture(main, std::string("optional-offer-consent-") + row.language);
      ASSERT_TRUE(Click("#next", main));
      ASSERT_TRUE(WaitUntil([] { return FrameShown("revor-next-offer.htm"); })) << run->RunLog();
      // The texts and the picture of the partner's document, and of its legal text only the words
      // and the web link.
      EXPECT_EQ(VisibleElement("#headline", main).value("text", ""), "Browse faster with Lumen Browser");
      EXPECT_EQ(VisibleElement("#subheadline", main).value("text", ""), "A quick and private web browser");
      EXPECT_EQ(VisibleElement("#optionaloffer", main).value("text", ""), "Optional offer");
      EXPECT_EQ(VisibleElement("#bullet1", main).value("text", ""), "Blocks trackers");
      EXPECT_EQ(VisibleElement("#bullet4", main).value("text", ""), "Free of charge");
      EXPECT_EQ(VisibleElement("#accept", main).value("text", ""), "Accept");
      const std::string image = VisibleElement("#productimage", main)["attributes"].value("src", "");
      EXPECT_EQ(image, "file:///Z:" + std::string(PARTNER_FIXTURES_DIR) + "/product.png");
      const json legal = VisibleElement("#legal", main);
      EXPECT_NE(legal.value("text", "").find("terms of use"), std::string::npos) << legal;
      EXPECT_NE(legal.value("html", "").find("https://lumen.example/terms"), std::string::npos) << legal;
      EXPECT_EQ(legal.value("html", "").find("cmd.exe"), std::string::npos) << legal;
      EXPECT_EQ(legal.value("html", "").find("script"), std::string::npos) << legal;
      EXPECT_TRUE(legal.value("checked", false));
      Picture(main, std::string("revor-next-offer-") + row.language);
      if (row.answer == Answer::OfferAccept) {
        // The partner's terms can be read before accepting: the link opens in the browser and
        // the page stays.
        ASSERT_TRUE(Click("#legal a[href]", main));
        EXPECT_TRUE(WaitUntil([] { return e2e::QuietRun::Tool("shell-log").find("https://lumen.example/terms") !=
                                          std::string::npos; }, 10))
            << e2e::QuietRun::Tool("shell-log") << run->RunLog();
        EXPECT_TRUE(FrameShown("revor-next-offer.htm"));
      }
      ASSERT_TRUE(Click(row.answer == Answer::OfferAccept ? "#accept-btn" : "#decline-btn", main));
      break;
    }
  }

  EXPECT_EQ(WaitForExit(180), 0) << run->RunLog();
  const std::string log = run->RunLog();
  EXPECT_NE(log.find("Show Completed view ..."), std::string::npos) << log;
  EXPECT_EQ(log.find("Show optional-offer-consent.htm") != std::string::npos, row.answer != Answer::None) << log;

  const std::vector<Call> calls = Calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  EXPECT_EQ(names, row.calls);
  if (names != row.calls) return;
  const bool loaded = !calls.empty();
  if (loaded) {
    // Start-up initialises on the GUI thread; offers come on a thread of their own.
    const long gui = calls[0].thread;
    EXPECT_EQ(calls[0].text, "InitializeWithDownloadPreference(" + std::string(REVOR_PARTNER_KEY) + ",0)");
    EXPECT_NE(calls[1].thread, gui);
    EXPECT_EQ(calls[1].text, "LoadOffersSimpleWithLanguage(uwlcyvx_m0," + std::string(row.language) + ")");
    if (row.answer == Answer::OfferAccept) {
      // Present on the GUI thread; Accept and its wait on the accept thread, once the main module
      // is installed.
      EXPECT_EQ(calls[2].thread, gui);
      EXPECT_EQ(calls[4].thread, calls[3].thread);
      EXPECT_NE(calls[3].thread, gui);
      EXPECT_NE(calls[3].thread, calls[1].thread);
      const size_t installed = log.find("Install end: main");
      const size_t accept = log.find("RevorSDK: call AcceptOffer()");
      ASSERT_NE(installed, std::string::npos) << log;
      ASSERT_NE(accept, std::string::npos) << log;
      EXPECT_LT(installed, accept) << log;
      // The install thread carries it out, not the window's close.
      EXPECT_LT(log.find("[InstallModule]: Revor offer  - do work ..."), accept) << log;
      const size_t record = log.rfind('\n', accept) + 1;
      EXPECT_NE(log.substr(record, accept - record).find(Hex(calls[3].thread)), std::string::npos) << log;
    }
    if (row.answer == Answer::OfferDecline) {
      // Decline and its wait at once on the GUI thread, before the installation starts.
      EXPECT_EQ(calls[3].thread, gui);
      EXPECT_EQ(calls[4].thread, gui);
      const size_t declined = log.find("RevorSDK: call WaitForFinish() - Ok");
      ASSERT_NE(declined, std::string::npos) << log;
      EXPECT_NE(log.find("Do Install", declined), std::string::npos) << log;
      EXPECT_EQ(log.find("Do Install"), log.find("Do Install", declined)) << log;
    }
  }
  // The answer on the offer page reaches the analytics service; no other answer does.
  const json offer = OfferItem(run->AnalyticsDocuments());
  if (row.answer == Answer::OfferAccept) {
    // The link's click is logged and counted by its address.
    EXPECT_NE(log.find("src:revor-next-offer.htm url:https://lumen.example/terms"), std::string::npos) << log;
    EXPECT_NE(run->AnalyticsDocuments().dump().find("\"url\":\"https://lumen.example/terms\""), std::string::npos)
        << run->AnalyticsDocuments().dump(1);
  }
  if (row.answer == Answer::OfferAccept || row.answer == Answer::OfferDecline) {
    EXPECT_EQ(offer.value("partnerId", ""), "uwlcyvx_m0") << offer;
    EXPECT_EQ(offer.value("status", ""), row.answer == Answer::OfferAccept ? "Accepted" : "notAccepted") << offer;
  } else {
    EXPECT_TRUE(offer.is_null()) << offer;
  }
  if (row.answer == Answer::OfferAccept || row.answer == Answer::OfferDecline) {
    // At Debug the document and the filled page lie beside the log file.
    std::string document, page;
    for (const auto& e : stdfs::directory_iterator(run->Host(kLogs))) {
      const std::string name = e.path().filename().string();
      if (name.size() > 17 && name.compare(name.size() - 17, 17, "_revor_offer.json") == 0)
        document = e2e::QuietRun::ReadHost(e.path().string());
      if (name.size() > 21 && name.compare(name.size() - 21, 21, "_revor_offer_view.htm") == 0)
        page = e2e::QuietRun::ReadHost(e.path().string());
    }
    EXPECT_NE(document.find("\"is_eligible_offer\": true"), std::string::npos) << document;
    EXPECT_NE(page.find("Browse faster with Lumen Browser"), std::string::npos) << page;
  }
  EXPECT_EQ(stdfs::exists(run->Host(kSdkFolder + L"\\RevorSDK.dll")), row.libraryStays);
  if (!row.libraryStays) {
    EXPECT_FALSE(stdfs::exists(run->Host(kSdkFolder)));
  }
}

const std::vector<std::string> kInitLoad = {"InitializeWithDownloadPreference", "LoadOffersSimpleWithLanguage"};

std::vector<std::string> With(std::vector<std::string> calls, const std::vector<std::string>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PartnerOfferTest,
    ::testing::Values(
        OfferRow{"Accepted", "eligible.json", nullptr, Answer::OfferAccept,
                 With(kInitLoad, {"PresentOffer", "AcceptOffer", "WaitForFinish"}), false},
        OfferRow{"AcceptedInGerman", "eligible.json", nullptr, Answer::OfferAccept,
                 With(kInitLoad, {"PresentOffer", "AcceptOffer", "WaitForFinish"}), false, "de"},
        OfferRow{"DeclinedOnTheOfferPage", "eligible.json", nullptr, Answer::OfferDecline,
                 With(kInitLoad, {"PresentOffer", "DeclineOffer", "WaitForFinish"}), false},
        OfferRow{"DeclinedOnTheConsentPage", "eligible.json", nullptr, Answer::ConsentDecline, kInitLoad, false},
        OfferRow{"NotEligible", "not-eligible.json", nullptr, Answer::None, kInitLoad, false},
        OfferRow{"DamagedDocument", "damaged.json", nullptr, Answer::None, kInitLoad, false},
        OfferRow{"SignedByAStranger", "eligible.json", "partner-stranger", Answer::None, {}, true}),
    [](const ::testing::TestParamInfo<OfferRow>& info) { return std::string(info.param.name); });

}  // namespace
