// The installer's COM server as the installed application uses it, through the real executable
// in machines of their own: the client calls and lets go at once, as COM clients do, and the
// server that COM started carries the accepted request's road to its end before it ends.
#include "ComIdentifiers.h"
#include "fresh_machine.h"
#include "installed_machine.h"
#include "installer_window.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace stdfs = std::filesystem;
using e2e::InstallerWindow;
using e2e::QuietRun;
using e2e::WaitUntil;

namespace {

const std::string kOld = "14.0.300.1";
const std::wstring kLogDir = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs";

// The release that the update replaces: its main module and the edit module.
void PreInstallOlderRelease(const QuietRun& run) {
  for (const std::string& file : {"main-features-" + kOld + "-x64.msi", "tarn-desktop14-edit-module-" + kOld + "-x64.msi"}) {
    const std::wstring package = L"C:\\out\\" + winsim::FromUtf8(file);
    stdfs::create_directories(stdfs::path(run.Host(package)).parent_path());
    stdfs::copy_file(WINSIM_FIXTURES_DIR "/" + file, run.Host(package), stdfs::copy_options::overwrite_existing);
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS) << file;
  }
}

std::string Version(const std::string& product) { return e2e::FindProduct(product).version; }

class ComServerExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<QuietRun>();
    ASSERT_EQ(run->Run(L"/RegServer"), 0) << run->RunLog();
    std::error_code ec;
    stdfs::remove_all(run->Host(kLogDir), ec);
  }

  // "winsim com call" with the installer's class: the client creates the object, calls and
  // releases it. The server that it starts inherits its output, which therefore goes to a file.
  std::string Call(const std::string& calls, const std::wstring& output = L"C:\\com-call.txt") const {
    const std::string out = run->Host(output);
    return QuietRun::Pipe(winsim::testing::BinDir() + "/winsim com call " + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT) +
                          " " + calls + " > '" + out + "' 2>&1 < /dev/null; cat '" + out + "'");
  }

  // The log of the server that COM started.
  std::string ServerLog() const {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(run->Host(kLogDir), ec)) {
      if (e.path().extension() != ".txt") continue;
      std::string text = QuietRun::ReadHost(e.path().string());
      if (text.find(" -Embedding") != std::string::npos) return text;
    }
    return "";
  }
  bool ServerEnded() const { return ServerLog().find("Finished Tarn PDF Desktop 14 installer") != std::string::npos; }
  // The log's last line comes before the process's exit, and COM's hidden window of the server
  // goes only with the process: a slow build may still list it for a while after that line.
  static bool NoWindowLeft() { return WaitUntil([] { return InstallerWindow::Windows().empty(); }, 30); }

  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& records) {
    size_t at = 0;
    for (const auto& r : records) {
      const size_t found = log.find(r, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << r << "\nlog:\n" << log;
      if (found != std::string::npos) at = found + r.size();
    }
  }

  std::unique_ptr<QuietRun> run;
};

}  // namespace

// The application asks for the interactive update and lets go at once: the update's welcome page
// stays, the second request is refused as busy, the user's NEXT updates the product, and only then
// does the server end, its options cleaned before the statistics go.
TEST_F(ComServerExeTest, AnAcceptedUpdateRunsToItsEndAfterItsClientHasGone) {
  run->ServeModules();
  PreInstallOlderRelease(*run);
  const std::string out = Call("Update i:0 Update i:5");
  EXPECT_NE(out.find("Update 0x00000000\nUpdate 0x80030100"), std::string::npos) << out;

  ASSERT_TRUE(WaitUntil([] { return InstallerWindow::FrameShown("welcome.htm"); })) << ServerLog();
  // Long after its client has gone, the page is still up.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(InstallerWindow::FrameShown("welcome.htm")) << ServerLog();
  EXPECT_EQ(ServerLog().find("Shutdown GUI ..."), std::string::npos) << ServerLog();

  ASSERT_TRUE(InstallerWindow::Click("#Next", InstallerWindow::Main())) << InstallerWindow::Windows().dump(1);
  ASSERT_TRUE(WaitUntil([&] { return ServerEnded(); }, 180)) << ServerLog();
  EXPECT_EQ(Version("Tarn-main"), QuietRun::kVersion) << ServerLog();
  EXPECT_EQ(Version("Tarn-edit"), QuietRun::kVersion) << ServerLog();
  EXPECT_EQ(InstallerWindow::Main(), 0u);
  EXPECT_EQ(InstallerWindow::WindowOf("popup-silent.htm"), 0u);
  EXPECT_NE(ServerLog().find("Failed to start update because because installer is busy!"), std::string::npos);
  ExpectInOrder(ServerLog(), {"Init GUI ...", "-Embedding mode ...", "Update via COM, mode: 0", "Show update welcome ...",
                              "Show Completed view", "Shutdown GUI ...", "Shutdown Opts ...",
                              "[Cleanup]: OptionsImpl cleaned up", "return 0 (Success)", "Shutdown GUI ...",
                              "Shutdown Opts ...", "Shutdown Stat ...", "Shutdown HTTP ...",
                              "Finished Tarn PDF Desktop 14 installer"});
  // Cleaned once: the shutdown routine finds nothing left to clean.
  const std::string log = ServerLog();
  EXPECT_EQ(log.find("OptionsImpl cleaned up", log.find("OptionsImpl cleaned up") + 1), std::string::npos) << log;
}

// The application asks for a feature its main module already has: nothing starts, and the server
// ends once its client has let go, leaving no window behind.
TEST_F(ComServerExeTest, ARequestForAFeatureTheProductHasEndsTheServer) {
  run->ServeModules();
  PreInstallOlderRelease(*run);
  std::string main;
  std::istringstream products(QuietRun::Tool("products"));
  for (std::string line; std::getline(products, line) && main.empty();)
    if (line.find("Tarn-main") != std::string::npos) std::istringstream(line) >> main;
  ASSERT_FALSE(main.empty()) << QuietRun::Tool("products");
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiConfigureFeatureW(winsim::FromUtf8(main).c_str(), L"convert", INSTALLSTATE_LOCAL), ERROR_SUCCESS);
  const std::string out = Call("InstallModules s:convert");
  EXPECT_NE(out.find("InstallModules 0x00000000"), std::string::npos) << out;
  ASSERT_TRUE(WaitUntil([&] { return ServerEnded(); }, 30)) << ServerLog() << InstallerWindow::Windows().dump(1);
  ExpectInOrder(ServerLog(), {"-Embedding mode ...", "Install module convert", "Shutdown GUI ...", "return 0 (Success)"});
  EXPECT_TRUE(NoWindowLeft()) << InstallerWindow::Windows().dump(1);
  EXPECT_TRUE(InstallerWindow::TrayIcons().empty()) << InstallerWindow::TrayIcons().dump(1);
}

// A client that asks for nothing the server carries out: the server ends when it lets go.
TEST_F(ComServerExeTest, AServerWithoutARequestEndsWithItsClient) {
  const std::string out = Call("Nothing");
  EXPECT_NE(out.find("Nothing 0x80020006"), std::string::npos) << out;
  ASSERT_TRUE(WaitUntil([&] { return ServerEnded(); }, 30)) << ServerLog();
  ExpectInOrder(ServerLog(), {"Init GUI ...", "-Embedding mode ...", "Shutdown GUI ...", "Shutdown Opts ...",
                              "return 0 (Success)", "Shutdown Stat ...", "Finished Tarn PDF Desktop 14 installer"});
  EXPECT_TRUE(NoWindowLeft()) << InstallerWindow::Windows().dump(1);
}

// Two applications ask for a module at the same moment, while no server runs: COM starts one
// server, the first request is accepted and the second is told the installer is busy; the module
// is installed once and the server ends.
TEST_F(ComServerExeTest, TwoClientsAtOnceReachTheOneServerAndTheSecondIsToldItIsBusy) {
  run->ServeModules();
  ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
  std::error_code ec;
  stdfs::remove_all(run->Host(kLogDir), ec);
  std::string out[2];
  std::thread second([&] { out[1] = Call("InstallModules s:ocr-tess", L"C:\\com-call-2.txt"); });
  out[0] = Call("InstallModules s:ocr-tess");
  second.join();
  const std::string both = out[0] + out[1];
  EXPECT_NE(both.find("InstallModules 0x00000000"), std::string::npos) << both;
  EXPECT_NE(both.find("InstallModules 0x80030100"), std::string::npos) << both;
  EXPECT_EQ(both.find("create 0x"), std::string::npos) << both;
  ASSERT_TRUE(WaitUntil([&] { return ServerEnded(); }, 180)) << ServerLog();
  EXPECT_EQ(Version("Tarn-ocr-tess"), QuietRun::kVersion) << QuietRun::Tool("products") << ServerLog();
  EXPECT_TRUE(NoWindowLeft()) << InstallerWindow::Windows().dump(1);
}
