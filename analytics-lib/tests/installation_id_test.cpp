/*
 * Checks where the installation ID comes from: a string stored in the application configuration is
 * used as it stands, and anything else leads to a new ID that holds for the rest of the process. A
 * test plays a process start by clearing the remembered ID and asking again, so the configuration
 * has to be written before that call.
 */
#include "support.h"

#include "InstallationId.h"

#include <optional>
#include <string>
#include <thread>

using namespace analyticstest;
using namespace AnalyticsLib;

namespace {

class InstallationIdTest : public AnalyticsTest {
 protected:
  std::wstring NewProcessId() {
    detail::ResetInstallationIdForTesting();
    return GetOrGenarateInstallationID();
  }
  const std::wstring config = dataDir + L"\\app-config.json";
};

}  // namespace

TEST_F(InstallationIdTest, TheStoredIdWinsAndAnythingElseGivesANewOne) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    const wchar_t* id;  // nullptr: a new one
    bool warning;
  };
  // Padded with 5 << 20 = 5,242,880 spaces this is still valid JSON, so in the last case only the
  // length can cause the rejection.
  const std::string stored = R"({"applicationSettings":{"mutable":{"installationID":"abc"}}})";
  const Case cases[] = {
      {"stored", stored, L"abc", false},
      {"no file", std::nullopt, nullptr, false},
      {"no member", R"({"applicationSettings":{"mutable":{"other":1}}})", nullptr, false},
      {"not a string", R"({"applicationSettings":{"mutable":{"installationID":5}}})", nullptr, true},
      {"not JSON", "{broken", nullptr, true},
      // Every user may write the file: one longer than any document is not read.
      {"past the bound", stored + std::string(5 << 20, ' '), nullptr, true},
  };
  for (const auto& c : cases) {
    // Both shared pointers let go of the logger before its machine is replaced, and the old
    // machine goes before the next is built.
    Log::LoggerInstance().reset();
    logger.reset();
    machine.reset();
    machine = std::make_unique<winsim::testing::FreshMachine>();
    logger = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Info, 20971520, 50);
    Log::LoggerInstance() = logger;
    if (c.file) WriteFile(config, *c.file);
    const std::wstring id = NewProcessId();
    if (c.id) {
      EXPECT_EQ(id, c.id) << c.what;
    } else {
      EXPECT_EQ(id.size(), 36u) << c.what;
    }
    EXPECT_EQ(GetOrGenarateInstallationID(), id) << c.what;
    // Checked both ways: an absent file or member must stay silent, an unusable one must warn.
    EXPECT_EQ(LogText().find("Reset installationID! Bug!") != std::string::npos, c.warning) << c.what;
  }
}

TEST_F(InstallationIdTest, StableForTheProcessAndAcrossProcessesOnlyOnceStored) {
  std::wstring seen[8];
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the only thing raced here is the ID function.
  for (auto& s : seen) threads.emplace_back([&s] { s = GetOrGenarateInstallationID(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(NewProcessId(), seen[0]);  // nothing was stored: a new process makes another

  // A reinstallation keeps the id that the application configuration holds.
  WriteFile(config, R"({"applicationSettings":{"immutable":{},"mutable":{"installationID":"kept-id"}}})");
  EXPECT_EQ(NewProcessId(), L"kept-id");
  EXPECT_EQ(NewProcessId(), L"kept-id");
  EXPECT_TRUE(Exists(dataDir));
}
