// The partner offer through the partner's library as the machine has it: what the library is told,
// in which order and on which thread, and what the pages get to see.
#include "Log.h"
#include "RevorWrapperImpl.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using VeldInstaller::RevorWrapperImpl;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kSubject = L"" REVOR_TEST_PUBLISHER_SUBJECT;
const std::wstring kFolder = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\RevorSDK";
const std::wstring kLibrary = kFolder + L"\\RevorSDK.dll";

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Call {
  long thread;
  std::string text;
};

// One machine whose partner library plays the named fixture; the wrapper extracts the given build
// of the library.
class RevorWrapperTest : public ::testing::Test {
 protected:
  void Start(const std::string& fixture, const char* library = "RevorSDK.dll", Log::Level::Enum level = Log::Level::Debug) {
    wrapper.reset();
    Log::LoggerInstance().reset();
    logger.reset();
    machine.reset();
    std::string path = fixture.find('/') == std::string::npos ? std::string(INSTALLER_TEST_DATA_DIR) + "/partner/" + fixture : fixture;
    machine = std::make_unique<FreshMachine>(nlohmann::json{{"partner_sdk", {{"fixture", path}}}});
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs", level, 20971520, 50);
    Log::LoggerInstance() = logger;
    RevorWrapperImpl::Environment environment;
    environment.partnerKey = "Tn7Qa2Wc9Lr4Xe8Pk1Zs5Vb3Hm6Jd0Gy2Fu4Nq8R";
    environment.publisherSubject = kSubject;
    environment.folder = kFolder;
    std::wstring source = L"Z:" + winsim::FromUtf8(std::string(WINSIM_PARTNER_DIR) + "/" + library);
    environment.extract = [source, this](const std::wstring& to) {
      ++extractions;
      return CopyFileW(source.c_str(), to.c_str(), FALSE) != FALSE;
    };
    environment.partnerId = [] { return std::string("uwlcyvx_m0"); };
    environment.language = [this] { return language; };
    wrapper = std::make_unique<RevorWrapperImpl>(environment);
  }
  void TearDown() override {
    wrapper.reset();
    Log::LoggerInstance().reset();
  }

  // Writes a fixture of the given offer text into the machine and names it.
  std::string InlineFixture(const nlohmann::json& fixture) {
    // Tests run in parallel processes: the name is the test's own.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = std::string(WINSIM_TEST_ROOT_DEFAULT) + "/offer-" + test->test_suite_name() + "." + test->name() +
                       "-" + std::to_string(counter++) + ".json";
    std::ofstream(path) << fixture.dump();
    return path;
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::istringstream in(ReadHost(machine->Root() + "/partner-sdk-calls.log"));
    Call call;
    while (in >> call.thread && std::getline(in >> std::ws, call.text)) calls.push_back(call);
    return calls;
  }
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const auto& call : Calls()) names.push_back(call.text.substr(0, call.text.find('(')));
    return names;
  }
  std::string LogText() const {
    std::wstring file = logger->GetCurrentFileName();
    return file.empty() ? std::string() : ReadHost(winsim::HostPath(file).value_or(""));
  }
  bool Exists(const std::wstring& path) const { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::unique_ptr<FreshMachine> machine;
  std::shared_ptr<Log::Logger> logger;
  std::unique_ptr<RevorWrapperImpl> wrapper;
  std::wstring language = L"en";
  int extractions = 0;
  static int counter;
};

int RevorWrapperTest::counter = 0;

using Names = std::vector<std::string>;

}  // namespace

TEST_F(RevorWrapperTest, AnAcceptedOfferIsCarriedOutOnceOnTheAcceptThreadAndTheLibraryGoesAtExit) {
  Start("eligible.json");
  language = L"de";
  wrapper->InitializeOffer();
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());
  EXPECT_TRUE(wrapper->IsOfferLoaded());
  EXPECT_EQ(wrapper->Value("headline"), L"Browse faster with Lumen Browser");
  wrapper->PresentOffer();
  wrapper->SetOfferAccepted();
  EXPECT_TRUE(wrapper->IsOfferResolved());
  EXPECT_EQ(CallNames(), (Names{"InitializeWithDownloadPreference", "LoadOffersSimpleWithLanguage", "PresentOffer"}));

  // The install thread and the closing window both ask; the library hears it once.
  wrapper->AcceptOfferAsync();
  wrapper->AcceptOfferAsync();
  wrapper->WaitAcceptThread();
  wrapper->AcceptOfferAsync();
  wrapper->WaitAcceptThread();

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].text, "InitializeWithDownloadPreference(Tn7Qa2Wc9Lr4Xe8Pk1Zs5Vb3Hm6Jd0Gy2Fu4Nq8R,0)");
  EXPECT_EQ(calls[1].text, "LoadOffersSimpleWithLanguage(uwlcyvx_m0,de)");
  EXPECT_NE(calls[1].thread, static_cast<long>(GetCurrentThreadId()));  // the loader thread
  EXPECT_EQ(calls[2].thread, static_cast<long>(GetCurrentThreadId()));
  EXPECT_EQ(calls[3].text, "AcceptOffer()");
  EXPECT_EQ(calls[4].text, "WaitForFinish()");
  EXPECT_EQ(calls[3].thread, calls[4].thread);
  EXPECT_NE(calls[3].thread, static_cast<long>(GetCurrentThreadId()));
  EXPECT_NE(calls[3].thread, calls[1].thread);

  EXPECT_EQ(wrapper->GetSdkPath(), kLibrary);
  EXPECT_TRUE(Exists(kLibrary));
  wrapper.reset();
  EXPECT_FALSE(Exists(kLibrary));
  EXPECT_FALSE(Exists(kFolder));
}

TEST_F(RevorWrapperTest, ADeclineIsToldAtOnceAndWaitedForAndNothingIsAcceptedLater) {
  Start("eligible-slow.json");
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());  // waited for the slow answer
  wrapper->DeclineOffer();
  // Both calls are done on this thread by the time the decline returns.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].text, "DeclineOffer()");
  EXPECT_EQ(calls[2].text, "WaitForFinish()");
  EXPECT_EQ(calls[1].thread, static_cast<long>(GetCurrentThreadId()));
  EXPECT_EQ(calls[2].thread, static_cast<long>(GetCurrentThreadId()));
  EXPECT_TRUE(wrapper->IsOfferResolved());
  wrapper->AcceptOfferAsync();
  wrapper->WaitAcceptThread();
  EXPECT_EQ(CallNames(), (Names{"LoadOffersSimpleWithLanguage", "DeclineOffer", "WaitForFinish"}));
}

TEST_F(RevorWrapperTest, AnsweringOnTheConsentPageOnlyIsNeverToldToTheLibrary) {
  Start("eligible.json");
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());
  wrapper->OnConsentAccepted();
  EXPECT_FALSE(wrapper->IsOfferResolved());
  wrapper->SetOfferResolved();
  EXPECT_TRUE(wrapper->IsOfferResolved());
  wrapper->AcceptOfferAsync();
  wrapper->WaitAcceptThread();
  EXPECT_EQ(CallNames(), (Names{"LoadOffersSimpleWithLanguage"}));
}

TEST_F(RevorWrapperTest, AnswersThatAreNoOfferToShowLeaveThePagesEmpty) {
  struct Case {
    const char* name;
    nlohmann::json fixture;
    const char* logged;
  } cases[] = {
      {"not eligible", {{"offer_file", std::string(INSTALLER_TEST_DATA_DIR) + "/partner/../partner/offer-eligible.json"}}, ""},
      {"damaged", {{"offer_text", "{\"is_eligible_offer\": true, \"active_of"}}, "RevorSDK LoadOffers error. "},
      {"empty", {{"offer_text", ""}}, ""},
      {"no answer", nlohmann::json::object(), ""},
      {"eligible as a number", {{"offer_text", "{\"is_eligible_offer\": 1, \"active_offer\": {\"offer_copy\": []}}"}}, ""},
      {"eligible missing", {{"offer_text", "{\"active_offer\": {}}"}}, ""},
  };
  cases[0].fixture = {{"offer_text", "{\"is_eligible_offer\": false, \"active_offer\": {\"offer_copy\": []}}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(InlineFixture(c.fixture));
    wrapper->LoadOffers();
    EXPECT_FALSE(wrapper->IsEligibleOffer());
    EXPECT_EQ(wrapper->Value("headline"), L"");
    if (*c.logged) {
      EXPECT_NE(LogText().find(c.logged), std::string::npos);
    }
    wrapper.reset();
  }
}

TEST_F(RevorWrapperTest, AFinishedLoadWithoutAnAnswerIsTriedAgainAndOneInProgressIsWaitedFor) {
  Start("empty.json");
  wrapper->LoadOffers();
  wrapper->LoadOffers();  // still running: waits for it, starts none
  EXPECT_NE(LogText().find("LoadOffers is in progress ..."), std::string::npos);
  wrapper->LoadOffers();  // finished without an answer: a new attempt
  wrapper->IsEligibleOffer();
  EXPECT_EQ(CallNames(), (Names{"LoadOffersSimpleWithLanguage", "LoadOffersSimpleWithLanguage"}));
}

TEST_F(RevorWrapperTest, ALibraryOfAnotherSignerIsNeverLoadedAndStaysOnDisk) {
  Start("eligible.json", "RevorSDK-stranger.dll");
  wrapper->InitializeOffer();
  wrapper->LoadOffers();
  EXPECT_FALSE(wrapper->IsEligibleOffer());
  EXPECT_EQ(wrapper->GetSdkPath(), L"");
  EXPECT_GE(extractions, 3);  // every call writes and checks it again
  EXPECT_TRUE(Calls().empty());
  wrapper.reset();
  EXPECT_TRUE(Exists(kLibrary));
}

TEST_F(RevorWrapperTest, AFolderThatTheInstallerDidNotMakeIsReplacedBeforeTheLibraryIsWritten) {
  Start("eligible.json");
  // A link planted where the folder goes would let its owner change the library after its check.
  winsim::filesystem::create_directories(L"C:\\Planted");
  winsim::testing::PlantLink(kFolder, machine->Host(L"C:\\Planted"));
  wrapper->LoadOffers();
  EXPECT_TRUE(wrapper->IsEligibleOffer());
  EXPECT_FALSE(winsim::filesystem::exists(L"C:\\Planted\\RevorSDK.dll"));
  EXPECT_FALSE(winsim::filesystem::is_symlink(kFolder));
  EXPECT_TRUE(winsim::filesystem::exists(std::wstring(kFolder) + L"\\RevorSDK.dll"));
}

TEST_F(RevorWrapperTest, AMissingExportSkipsOnlyItsOwnCall) {
  Start("eligible.json", "RevorSDK-partial.dll");
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());
  wrapper->PresentOffer();
  wrapper->SetOfferAccepted();
  wrapper->AcceptOfferAsync();
  wrapper->WaitAcceptThread();
  wrapper->DeclineOffer();
  EXPECT_EQ(CallNames(), (Names{"LoadOffersSimpleWithLanguage", "DeclineOffer", "WaitForFinish"}));
}

TEST_F(RevorWrapperTest, FieldsAreLookedUpByCodeAndType) {
  nlohmann::json copy = nlohmann::json::array({
      {{"field_code", "HEADLINE"}, {"type", "TEXT"}, {"text", "Grüße"}},
      {{"field_code", "headline"}, {"type", "text"}, {"text", "second"}},
      {{"field_code", "productimage"}, {"type", "video"}, {"url", "skipped.mp4"}},
      {{"field_code", "productimage"}, {"type", "Image"}, {"url", "https://cdn.example/p.png"}},
      {{"field_code", "bullet1"}, {"type", "text"}, {"text", ""}},
  });
  nlohmann::json document = {{"is_eligible_offer", true}, {"active_offer", {{"offer_copy", copy}}}};
  Start(InlineFixture({{"offer_text", document.dump()}}));
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());
  EXPECT_EQ(wrapper->Value("headline"), L"Grüße");
  EXPECT_EQ(wrapper->Value("productimage"), L"https://cdn.example/p.png");
  EXPECT_EQ(wrapper->Value("bullet1"), L"");
  EXPECT_EQ(wrapper->Value("bullet2"), L"");
  wrapper.reset();

  Start(InlineFixture({{"offer_text", "{\"is_eligible_offer\": true, \"offer\": {}}"}}));
  wrapper->LoadOffers();
  ASSERT_TRUE(wrapper->IsEligibleOffer());
  EXPECT_EQ(wrapper->Value("headline"), L"");
  EXPECT_NE(LogText().find("[Value]"), std::string::npos);
}

TEST_F(RevorWrapperTest, TheOfferDocumentIsCopiedBesideTheLogOnlyAtDebug) {
  EXPECT_EQ(RevorWrapperImpl::LogSiblingPath(L"C:\\logs\\2026.01.02 x 123.log", L"_revor_offer.json"),
            L"C:\\logs\\2026.01.02 x 123_revor_offer.json");
  EXPECT_EQ(RevorWrapperImpl::LogSiblingPath(L"C:\\logs.d\\log", L"_revor_offer.json"), L"");
  EXPECT_EQ(RevorWrapperImpl::LogSiblingPath(L"", L"_revor_offer.json"), L"");
  EXPECT_EQ(RevorWrapperImpl::LanguageCode(L"uk"), "uk");
  EXPECT_EQ(RevorWrapperImpl::LanguageCode(L"nl"), "en");

  for (auto level : {Log::Level::Debug, Log::Level::Info}) {
    Start("eligible.json", "RevorSDK.dll", level);
    LOG_RECORD(Log::Level::Error, L"inst") << "start";
    wrapper->LoadOffers();
    ASSERT_TRUE(wrapper->IsEligibleOffer());
    std::wstring copy = RevorWrapperImpl::LogSiblingPath(logger->GetCurrentFileName(), L"_revor_offer.json");
    EXPECT_EQ(Exists(copy), level == Log::Level::Debug);
    wrapper.reset();
  }
}
