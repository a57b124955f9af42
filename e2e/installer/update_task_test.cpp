// The scheduled update check through the real executable: the task as the installation leaves
// it, listed and started by the machine's scheduler, and gone after the uninstallation.
#include "quiet_run.h"
#include "InstallerFolders.h"
#include "JsonSettingsManager.h"
#include "RsaStrings.h"
#include "Scheduler.h"
#include "SettingsKeys.h"
#include "fresh_machine.h"

#include <Request_CheckForUpdates.h>
#include <fake_services.h>

#include <winsim/machine.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const char kTaskPath[] = "\\Morlend Software\\Tarn PDF Desktop 14\\Installer updater";

e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    // The analytics route takes the installer's own token.
    options.analytics_token = GetSetupLogAuthorization(false).substr(std::string("Bearer ").size());
    return options;
  }());
  return services;
}

using e2e::HostOfUrl;

std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

class UpdateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{HostOfUrl(GetUpdateServiceUrl(false)), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    VeldInstaller::detail::ResetInstallerFolders();
    Services().Reset();
    // The installation leaves the installer's copy in the download folder; the task starts it there.
    program = VeldInstaller::GetCommonFilesDir() + L"\\" + VeldInstaller::GetInstallerFileName();
    stdfs::create_directories(stdfs::path(machine->Host(program)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, machine->Host(program));
  }
  void TearDown() override { VeldInstaller::detail::ResetInstallerFolders(); }

  std::unique_ptr<FreshMachine> machine;
  std::wstring program;
};

TEST_F(UpdateTaskTest, TheTaskRunsTheCheckAndTheUninstallationRemovesIt) {
  ASSERT_TRUE(VeldInstaller::AddTask());
  const std::string listed = Tool("tasks");
  EXPECT_NE(listed.find(kTaskPath), std::string::npos) << listed;
  EXPECT_NE(listed.find("Action: " + winsim::ToUtf8(program) + " /check-updates"), std::string::npos) << listed;
  EXPECT_NE(listed.find("repeat every PT4H for P95D"), std::string::npos) << listed;
  EXPECT_NE(listed.find("S-1-5-4 (group), logon Interactive token, run level highest"), std::string::npos) << listed;

  const std::wstring level = L"Debug";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                            level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // A document an earlier run could not deliver.
  const std::wstring logs = VeldInstaller::GetCommonFilesDir() + L"\\logs";
  stdfs::create_directories(machine->Host(logs));
  std::ofstream(machine->Host(logs + L"\\installation-log.json"))
      << R"([{"setup":{"ver":"5.8","stored":"earlier run"}}])";

  // "The time came": the scheduler starts the installer's copy as the interactive user, and the
  // run ends with the installer's own exit code. The service's ordinary answer: its version and
  // no link.
  Services().Script({{"path", "/api/v1/products/info"}, {"update", {{"version", "14.0.355.3101"}}}});
  const std::string ran = Tool(std::string("tasks run \"") + kTaskPath + "\"");
  // No newer version: the check ends as "nothing to do" (3), after one question to the service.
  EXPECT_NE(ran.find(std::string(kTaskPath) + " exited with 3"), std::string::npos) << ran;
  EXPECT_EQ(Services().RequestsTo("/api/v1/products/info").size(), 1u) << Services().Requests().dump();
  EXPECT_EQ(Tool("tasks").find("Last run: never"), std::string::npos);
  // The usual run delivers what is stored, and no document of its own.
  const auto uploads = Services().RequestsTo("/api/v1/setup/log");
  ASSERT_EQ(uploads.size(), 1u) << Services().Requests().dump();
  EXPECT_NE(uploads[0]["body"].get<std::string>().find("earlier run"), std::string::npos) << uploads[0].dump();
  EXPECT_FALSE(stdfs::exists(machine->Host(logs + L"\\installation-log.json")));
  // An ordinary answer is no error of the update check.
  std::string log, checkErrors;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(machine->Host(logs), ec)) {
    if (e.path().extension() != ".txt") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      log += line + "\n";
      if (line.rfind("[E]", 0) == 0 && line.find("[Updater.cpp:") != std::string::npos) checkErrors += line + "\n";
    }
  }
  EXPECT_NE(log.find("[Updater.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("IsNewVersionAvailable No"), std::string::npos) << log;
  EXPECT_EQ(checkErrors, "");

  ASSERT_TRUE(VeldInstaller::RemoveTask());
  EXPECT_NE(Tool("tasks").find("no tasks"), std::string::npos);
}

}  // namespace
