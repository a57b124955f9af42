// The application update that a self-update or the installed application hands to the real
// executable ("/app-update" with the automatic mode), in machines with an older release of the
// product installed: the out-of-date modules come from the fake download server, the main
// module first, and the run ends once the update has ended.
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

const std::string kOld = "14.0.300.1";

void PreInstall(const QuietRun& run, const std::string& file) {
  const std::wstring package = L"C:\\out\\" + winsim::FromUtf8(file);
  stdfs::create_directories(stdfs::path(run.Host(package)).parent_path());
  stdfs::copy_file(WINSIM_FIXTURES_DIR "/" + file, run.Host(package), stdfs::copy_options::overwrite_existing);
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS) << file;
}

std::string Version(const std::string& product) {
  std::istringstream products(QuietRun::Tool("products"));
  for (std::string line; std::getline(products, line);) {
    if (line.find(product) == std::string::npos) continue;
    std::istringstream words(line);
    std::string code, version;
    words >> code >> version;
    return version;
  }
  return "";
}

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  return at == std::string::npos ? text.size() + 1 : at;
}

TEST(AutoUpdateExeTest, TheAutomaticApplicationUpdateBringsTheModulesUpToDateMainFirst) {
  struct Row {
    const char* name;
    const char* mainFolder;  // where the main link leads in the served folder
    const char* logged;
  };
  const Row rows[] = {
      {"plain", "", "Saving app-config.json on update on success ..."},
      {"the main package asks for a restart", "reboot/", "After error ERROR_SUCCESS_REBOOT_REQUIRED (3010)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuietRun run;
    // A path's scripts answer in the order they came: the row's main link first.
    run.ServeModule("main", row.mainFolder + QuietRun::Package(QuietRun::PrefixOf("main")));
    run.ServeModules();
    PreInstall(run, "main-features-" + kOld + "-x64.msi");
    PreInstall(run, "tarn-desktop14-edit-module-" + kOld + "-x64.msi");
    ASSERT_EQ(Version("Tarn-main"), kOld);

    EXPECT_EQ(run.Run(L"/app-update=1"), 0) << run.RunLog();
    const std::string log = run.RunLog();
    EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << log;
    EXPECT_EQ(Version("Tarn-ocr"), "");  // not installed before, not added by an update
    EXPECT_NE(log.find("AutoUpdate application, mode = 1"), std::string::npos) << log;
    EXPECT_LT(Find(log, "installed: main"), Find(log, "Install begin: edit")) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_NE(log.find("Show Completed view ..."), std::string::npos) << log;
    EXPECT_EQ(run.InstallationValue(L"main"),
              L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\" +
                  winsim::FromUtf8(QuietRun::Package(QuietRun::PrefixOf("main"))));
  }
}

// With nothing out of date the run ends at once and changes nothing.
TEST(AutoUpdateExeTest, ACurrentInstallationIsLeftAsItIs) {
  QuietRun run;
  run.ServeModules();
  PreInstall(run, "main-features-" + std::string(QuietRun::kVersion) + "-x64.msi");
  EXPECT_EQ(run.Run(L"/app-update=1"), 0) << run.RunLog();
  const std::string log = run.RunLog();
  EXPECT_NE(log.find("Update warning. Already up to date."), std::string::npos) << log;
  EXPECT_EQ(log.find("Install begin:"), std::string::npos) << log;
  EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion);
}

}  // namespace
