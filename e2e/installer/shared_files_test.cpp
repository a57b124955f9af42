// What others can put where an elevated run reads, through the real executable on an installed
// machine: the product's configuration "app-config.json", which every user may write, and the
// user's own options file. Each ends the run as usual, in time, and decides nothing it must not.
#include "JsonSettingsManager.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"
#include "fresh_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <Request_CheckForUpdates.h>

#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

const std::wstring kAppConfig = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\app-config.json";
const std::wstring kAppOptions = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14\\settings\\app_options.json";
const char kUpdateInfo[] = "/api/v1/products/info";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SharedFilesTest : public ::testing::Test {
 protected:
  // An installed product; the update service answers that there is nothing newer.
  void SetUp() override {
    run = std::make_unique<QuietRun>(QuietRun::AnsweringUpdateService());
    run->ServeModules();
    ServeNoUpdate();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  }

  static void ServeNoUpdate() {
    QuietRun::Services().Script({{"path", kUpdateInfo}, {"update", {{"version", QuietRun::kVersion}, {"downloadLink", ""}}}});
  }

  // The run's exit code and how long it took.
  std::pair<long, std::chrono::steady_clock::duration> Timed(const std::wstring& arguments) const {
    const auto start = std::chrono::steady_clock::now();
    const long code = run->Run(arguments);
    return {code, std::chrono::steady_clock::now() - start};
  }

  std::unique_ptr<QuietRun> run;
};

}  // namespace

// A configuration of 512 MiB costs the run no more than reading a document's bound of it: the
// installation id is read like every other reader of the file reads it.
TEST_F(SharedFilesTest, AHugeConfigurationIsReadOnlyToTheBound) {
  const auto usual = Timed(L"/quiet");
  ASSERT_EQ(usual.first, 9) << run->RunLog();
  stdfs::resize_file(run->Host(kAppConfig), 512ull << 20);  // sparse: nothing of it on the disk
  const auto huge = Timed(L"/quiet");
  EXPECT_EQ(huge.first, 9) << run->RunLog();
  EXPECT_LT(huge.second, usual.second + std::chrono::seconds(e2e::TimeLimit(10)));
  EXPECT_TRUE(Has(run->RunLog(), "Failed to GetOrGenarateInstallationID: The file")) << run->RunLog();
  EXPECT_TRUE(Has(run->RunLog(), "is longer than 4194304 bytes")) << run->RunLog();
}

// A pipe where the user's options file belongs would hold the elevated run in its open for as
// long as its writer likes: it is refused as no file, and the run ends with its code.
TEST_F(SharedFilesTest, APipeInPlaceOfTheUsersOptionsIsRefusedAndTheRunEnds) {
  const std::string pipe = run->Host(kAppOptions);
  stdfs::create_directories(stdfs::path(pipe).parent_path());
  stdfs::remove(pipe);
  ASSERT_TRUE(winsim::testing::MakePipe(pipe));
  auto quiet = std::async(std::launch::async, [this] { return run->Run(L"/quiet"); });
  if (quiet.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // Lets a run that waits for a writer go, so that the test ends.
    winsim::testing::CloseHostDescriptor(winsim::testing::OpenPipeWriter(pipe));
    FAIL() << "the run still waits on the pipe\n" << run->RunLog();
  }
  EXPECT_EQ(quiet.get(), 9) << run->RunLog();
  EXPECT_TRUE(Has(run->RunLog(), "is not a regular file")) << run->RunLog();
}

// Any user can rewrite the configuration and sign its mutable part with the public key that
// every installer carries. Turning the update checks off there does not stop the scheduled
// check, which the administrators' installation decided.
TEST_F(SharedFilesTest, AnotherUsersRewriteOfTheConfigurationDoesNotStopTheUpdateCheck) {
  using Ordered = JsonSettingsManager::OrderedDocument;
  Ordered file = Ordered::parse(run->ReadFile(kAppConfig));
  Ordered& m = file["applicationSettings"]["mutable"];
  ASSERT_EQ(m["updates"]["check"], 1);
  m.erase("signature");
  m["updates"]["check"] = 0;
  JsonSettingsManager signer;
  ASSERT_TRUE(signer.Sign(m, Base64Decode(VeldInstaller::Keys::kDocumentPublicKey)));
  std::ofstream(run->Host(kAppConfig), std::ios::binary | std::ios::trunc) << file.dump(1, '\t');

  QuietRun::Services().Reset();
  ServeNoUpdate();
  // The task's run: nothing newer, after one question to the service.
  EXPECT_EQ(run->Run(L"/check-updates", L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe"), 3)
      << run->RunLog();
  EXPECT_EQ(QuietRun::Services().RequestsTo(kUpdateInfo).size(), 1u) << QuietRun::Services().Requests().dump(1);
}
