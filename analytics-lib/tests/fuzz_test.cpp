// The analytics' readers of files that others can write, fed damaged copies of real ones from a
// fixed seed: the queue of unsent documents and the installation's app-config.json. A run with a
// damaged file still sends its own document and keeps the queue a list of documents.
#include "support.h"

#include "IStatist.h"
#include "InstallationId.h"
#include "Sender.h"

#include <mutations.h>

#include <winsim/filesystem.h>

using namespace analyticstest;
using AnalyticsLib::Json;
using winsim::testing::Mutator;

namespace {

class AnalyticsFuzzTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    AnalyticsLib::detail::SetUploadForTesting([this](const std::shared_ptr<http::Settings>&, const std::string& body) {
      uploaded.push_back(body);
      return accept;
    });
  }
  std::shared_ptr<AnalyticsLib::IStatist> NewRun() {
    AnalyticsLib::detail::ResetInstallationIdForTesting();
    return AnalyticsLib::CreateStatistImpl(L"tarnPDF", L"Tarn PDF Desktop 14", L"");
  }
  static std::string LastUrl(const std::string& queueText) {
    const Json queue = Json::parse(queueText);
    return queue.back()["setup"]["event"]["thankYou"]["url"];
  }
  std::vector<std::string> uploaded;
  bool accept = false;
};

}  // namespace

// The queue file damaged between runs: the next run's upload holds its own document last, and
// what it stores when the upload fails is a list of documents again.
TEST_F(AnalyticsFuzzTest, ADamagedQueueFileLosesNoNewDocument) {
  WriteFile(dataDir + L"\\app-config.json", R"J({"applicationSettings":{"mutable":{"installationID":"inst-0001"}}})J");
  for (const wchar_t* url : {L"first", L"second"}) {
    auto run = NewRun();
    run->OnThankYou(url);
    ASSERT_FALSE(run->Send(settings));
  }
  const std::string good = ReadFile(queueFile);
  ASSERT_EQ(Json::parse(good).size(), 2u);

  Mutator mutator(5);
  for (int i = 0; i < 150; ++i) {
    std::string what;
    WriteFile(queueFile, i % 2 ? mutator.DamageJson(Json::parse(good), &what) : mutator.DamageText(good, &what));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    uploaded.clear();
    auto run = NewRun();
    run->OnThankYou(L"kept");
    EXPECT_FALSE(run->Send(settings));
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(LastUrl(uploaded[0]), "kept");
    ASSERT_TRUE(Exists(queueFile));
    EXPECT_EQ(LastUrl(ReadFile(queueFile)), "kept");
  }
}

// The installation's app-config.json damaged: a run still has an installation id to send.
TEST_F(AnalyticsFuzzTest, ADamagedAppConfigStillGivesAnInstallationId) {
  const Json config = {{"applicationSettings", {{"mutable", {{"installationID", "inst-0001"}, {"appTrack", 1}}}}}};
  Mutator mutator(6);
  for (int i = 0; i < 150; ++i) {
    std::string what;
    const std::string damaged = i % 2 ? mutator.DamageJson(config, &what) : mutator.DamageText(config.dump(), &what);
    WriteFile(dataDir + L"\\app-config.json", damaged);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    AnalyticsLib::detail::ResetInstallationIdForTesting();
    EXPECT_FALSE(AnalyticsLib::GetOrGenarateInstallationID().empty());
  }
}
