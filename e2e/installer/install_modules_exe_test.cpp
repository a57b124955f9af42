// Modules and features that the installed application asks for on the command line
// ("/install-modules="), through the real executable.
#include "installer_window.h"
#include "installed_machine.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::FeatureState;

using e2e::InstallerWindow;
using e2e::QuietRun;

std::string Tool(const std::string& arguments) { return QuietRun::Tool(arguments); }

// The product code of the installed product named so, "" when none is.
std::wstring ProductCode(const std::string& name) { return winsim::FromUtf8(e2e::FindProduct(name).code); }

// The product installed by "/quiet", then one feature of its main module set to state by hand.
void InstallWithFeature(QuietRun& run, const wchar_t* feature, INSTALLSTATE state, const std::string& shown) {
  run.ServeModules();
  ASSERT_EQ(run.Run(L"/quiet"), 0) << run.RunLog();
  const std::wstring main = ProductCode("Tarn-main");
  ASSERT_FALSE(main.empty()) << Tool("products");
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiConfigureFeatureW(main.c_str(), feature, state), ERROR_SUCCESS);
  ASSERT_EQ(FeatureState(winsim::ToUtf8(feature)), shown) << Tool("products");
}

// A list that names a feature of the installed main module brings that feature back, beside the
// modules it names.
TEST(InstallModulesExeTest, AListNamingAFeatureOfTheInstalledMainModuleAddsIt) {
  QuietRun run;
  ASSERT_NO_FATAL_FAILURE(InstallWithFeature(run, L"convert_feature", INSTALLSTATE_ABSENT, "absent"));

  InstallerWindow installer;
  installer.Start(L"/install-modules=edit,convert");
  EXPECT_EQ(installer.WaitForExit(180), 0) << run.RunLog();
  EXPECT_EQ(FeatureState("convert_feature"), "local") << Tool("products") << run.RunLog();
  EXPECT_EQ(FeatureState("create_feature"), "local") << Tool("products");
  EXPECT_NE(ProductCode("Tarn-edit"), L"") << Tool("products");
}

// A feature that the installed main module already has: nothing to do, so the run shows nothing
// and ends, leaving no window behind.
TEST(InstallModulesExeTest, AFeatureTheMainModuleAlreadyHasEndsTheRunAtOnce) {
  QuietRun run;
  ASSERT_NO_FATAL_FAILURE(InstallWithFeature(run, L"convert", INSTALLSTATE_LOCAL, "local"));

  InstallerWindow installer;
  installer.Start(L"/install-modules=convert");
  EXPECT_EQ(installer.WaitForExit(60), 0) << InstallerWindow::Windows().dump(1) << run.RunLog();
  EXPECT_TRUE(InstallerWindow::Windows().empty()) << InstallerWindow::Windows().dump(1);
  EXPECT_TRUE(InstallerWindow::TrayIcons().empty()) << InstallerWindow::TrayIcons().dump(1);
  const std::string log = run.RunLog();
  EXPECT_NE(log.find("Install module convert"), std::string::npos) << log;
  EXPECT_EQ(FeatureState("convert"), "local") << Tool("products");
}

// A request that names no module of the product installs nothing: the run shows nothing, says
// why in its log and ends failed (13), not completed.
TEST(InstallModulesExeTest, ARequestNamingNoModuleEndsFailed) {
  QuietRun run;
  run.ServeModules();
  ASSERT_EQ(run.Run(L"/quiet"), 0) << run.RunLog();
  const std::string before = Tool("products");
  for (const wchar_t* request : {L"/install-modules=bogus", L"/install-modules=bogus,nothing"}) {
    SCOPED_TRACE(winsim::ToUtf8(request));
    InstallerWindow installer;
    installer.Start(request);
    EXPECT_EQ(installer.WaitForExit(60), 13) << InstallerWindow::Windows().dump(1) << run.RunLog();
    EXPECT_TRUE(InstallerWindow::Windows().empty()) << InstallerWindow::Windows().dump(1);
    EXPECT_NE(run.RunLog().find("No module of the product is named bogus"), std::string::npos) << run.RunLog();
    EXPECT_EQ(Tool("products"), before);
  }
}

}  // namespace
