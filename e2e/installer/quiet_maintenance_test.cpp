// The quiet removal of an installed product through the real executable, started the way
// Windows starts it: from the uninstall entry's UninstallString, with "=quiet" after the switch.
#include "quiet_run.h"
#include "fresh_machine.h"

#include <fake_services.h>

#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

// SetUp puts the executable under test at this path, and both tests start their first run from it.
const std::wstring kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::wstring kCopy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
const std::wstring kDesktopLink = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const std::string kEntry = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";
// This has to match the version in the fixture file names: ServedRoot builds the names from it,
// and copy_file throws when a source is missing.
const std::string kVersion = "14.0.355.3101";

// The prefix carries its own trailing hyphen: "tarn-desktop14-edit-module-" gives
// "tarn-desktop14-edit-module-14.0.355.3101-x64.msi".
std::string Package(const std::string& prefix) { return prefix + kVersion + "-x64.msi"; }

using e2e::QuietRun;
std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The folder is filled on the first call and shared by the whole process. If a copy throws, the
// static stays uninitialised and the next call tries again, which is why the copies may overwrite.
std::string ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = winsim::testing::ProcessScratchFolder("maintenance-served");
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    // The main package's fixture has another name than the one it is served under; SetUp's
    // redirect for "main" asks for the served name.
    stdfs::copy_file(fixtures + "/main-features-" + kVersion + "-x64.msi", dir / Package("tarn-desktop14-startup-"),
                     stdfs::copy_options::overwrite_existing);
    for (const char* prefix : {"tarn-desktop14-edit-module-", "tarn-desktop14-ocr-module-"})
      stdfs::copy_file(fixtures + "/" + Package(prefix), dir / Package(prefix), stdfs::copy_options::overwrite_existing);
    return dir.string();
  }();
  return root;
}

// One server serves all tests of the process, so what it was told outlives a test until SetUp
// resets it.
e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedRoot();
    return options;
  }());
  return services;
}

using e2e::HostOfUrl;

// Each test gets a machine of its own, while the server is shared. Products are installed and
// removed by running the real executable through the winsim tool, and the outcome is read back
// from the tool's output and the machine's files.
class QuietMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is known only once the server exists, so the machine's host table is built here and
    // not as a constant.
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{HostOfUrl(TARN_DOWNLOAD_BASE), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    // The hosts above lead to a local HTTPS server, so the machine has to trust the test root
    // before the installer connects.
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    stdfs::create_directories(stdfs::path(machine->Host(kInstaller)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, machine->Host(kInstaller));
    const std::wstring level = L"Debug";
    // The size is in bytes and includes the terminator: "Debug" counts as 6 characters, not 5.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // A request for a module is answered with a redirect to its package: "/x64/module/edit" leads
    // to the edit module's .msi in the served folder.
    for (const auto& [module, prefix] : {std::pair<const char*, const char*>{"main", "tarn-desktop14-startup-"},
                                         {"edit", "tarn-desktop14-edit-module-"},
                                         {"ocr", "tarn-desktop14-ocr-module-"}})
      Services().Script(
          {{"path", std::string("/x64/module/") + module}, {"redirect", "https://127.0.0.1:{https}/" + Package(prefix)}});
  }

  // The command line is wrapped in single quotes so that the double quotes around a path with
  // spaces survive; it must not contain a single quote itself.
  long RunCode(const std::string& commandLine) const {
    std::string out = Tool("run --code '" + commandLine + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    try {
      // The exit code is the last line of the output. "text\n0\n" is trimmed to "text\n0", the
      // last newline is at 4, and the parse starts at 5 and gives 0. Output of a single line is
      // parsed from its start.
      return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    } catch (...) {
      // Reached when the last line is empty or does not begin with a number. The test is marked as
      // failed but goes on, and -1 also misses the 0 that callers expect.
      ADD_FAILURE() << "no exit code in: " << out;
      return -1;
    }
  }

  // A value of the uninstall entry as `winsim reg query` prints it.
  std::string EntryValue(const std::string& name) const {
    const std::string out = Tool("reg query \"" + kEntry + "\" /v " + name + " /reg:32");
    const std::string marker = "REG_SZ    ";
    const size_t at = out.find(marker);
    // A missing entry, a missing value and a value of another type all come back as "", which the
    // removal test reads as "gone".
    if (at == std::string::npos) return std::string();
    std::string value = out.substr(at + marker.size());
    return value.substr(0, value.find('\n'));
  }

  // Joins all logs in no particular order. With the error code passed, a missing folder gives an
  // empty text and no exception, so this can be used in any failure message.
  std::string RunLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e :
         stdfs::directory_iterator(machine->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs"), ec)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
    return text;
  }

  std::unique_ptr<FreshMachine> machine;
};

// The assertions after the installation matter for the end: without them, the checks that
// products, task and shortcut are gone would also pass on a machine where nothing was ever
// installed.
TEST_F(QuietMaintenanceTest, TheUninstallEntryRemovesEveryModuleAndThenTheProductsRegistration) {
  ASSERT_EQ(RunCode(winsim::ToUtf8(L"\"" + kInstaller + L"\" /quiet")), 0) << RunLog();
  ASSERT_TRUE(Has(Tool("products"), "Tarn-edit")) << Tool("products");
  ASSERT_TRUE(Has(Tool("tasks"), "Installer updater")) << Tool("tasks");
  ASSERT_TRUE(stdfs::exists(machine->Host(kDesktopLink)));

  const std::string uninstall = EntryValue("UninstallString");
  ASSERT_EQ(uninstall, "\"" + winsim::ToUtf8(kCopy) + "\" /uninstall");
  // What earlier runs left in the temporary folders, which the removal's clean-up takes: it is
  // started with inherited handles, and nothing the removal holds keeps them.
  const std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp\\";
  for (const wchar_t* name : {L"TarnPDFDesktop14", L"Tarn PDF Desktop 14"}) {
    // The file sits one folder down, so the clean-up has to remove a whole tree and not just an
    // empty folder.
    stdfs::create_directories(machine->Host(temp + name + L"\\left"));
    std::ofstream(machine->Host(temp + name + L"\\left\\file.bin")) << "x";
  }
  // The registry's own text is run, with only "=quiet" appended, so the line ends in
  // "/uninstall=quiet".
  EXPECT_EQ(RunCode(uninstall + "=quiet"), 0) << RunLog();
  for (const wchar_t* name : {L"TarnPDFDesktop14", L"Tarn PDF Desktop 14"})
    EXPECT_FALSE(stdfs::exists(machine->Host(temp + name))) << winsim::ToUtf8(name);

  EXPECT_FALSE(Has(Tool("products"), "Tarn-")) << Tool("products");
  EXPECT_EQ(EntryValue("UninstallString"), "") << Tool("reg query \"" + kEntry + "\" /reg:32");
  EXPECT_FALSE(Has(Tool("tasks"), "Installer updater")) << Tool("tasks");
  EXPECT_FALSE(stdfs::exists(machine->Host(kDesktopLink)));
  EXPECT_FALSE(Has(Tool("reg query \"HKCR\\.pdf\" /ve"), "Tarn PDF Desktop 14")) << Tool("reg query \"HKCR\\.pdf\" /ve");
  // The copy that ran the removal goes once the last process started from it has ended.
  for (int i = 0; i < 300 && stdfs::exists(machine->Host(kCopy)); ++i) usleep(100000);
  // The wait above lasts at most 300 times 100 ms, 30 seconds; this check decides the result.
  EXPECT_FALSE(stdfs::exists(machine->Host(kCopy)));
}

// Installing a main package clears the download folder of the versions below the two highest,
// except a package that a module still names as its own.
TEST_F(QuietMaintenanceTest, TheMainPackagesInstallationClearsOldCachedPackagesButNotRecordedOnes) {
  const std::wstring folder = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\";
  const std::string fixtures = WINSIM_FIXTURES_DIR;
  stdfs::create_directories(machine->Host(folder));
  const std::wstring oldMain = folder + L"tarn-desktop14-startup-14.0.1.1-x64.msi";
  const std::wstring newerMain = folder + L"tarn-desktop14-startup-14.0.2.1-x64.msi";
  const std::wstring recordedOcr = folder + L"tarn-desktop14-ocr-module-13.0.9.1-x64.msi";
  for (const auto& path : {oldMain, newerMain})
    stdfs::copy_file(fixtures + "/main-features-" + kVersion + "-x64.msi", machine->Host(path));
  stdfs::copy_file(fixtures + "/" + Package("tarn-desktop14-ocr-module-"), machine->Host(recordedOcr));
  // The record holds the package's full path and is written before the run, in the 32-bit part of
  // the registry. It is what protects this old package.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Tarn PDF Desktop 14\\Installation", L"ocr",
                            REG_SZ, recordedOcr.c_str(), static_cast<DWORD>((recordedOcr.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);

  ASSERT_EQ(RunCode(winsim::ToUtf8(L"\"" + kInstaller + L"\" /quiet")), 0) << RunLog();
  // Allows the clean-up up to 10 seconds after the run has returned.
  for (int i = 0; i < 100 && stdfs::exists(machine->Host(oldMain)); ++i) usleep(100000);
  EXPECT_FALSE(stdfs::exists(machine->Host(oldMain))) << RunLog();
  // Checked only after the old package's turn, so that the files that stay are looked at once the
  // clean-up has done its work.
  EXPECT_TRUE(stdfs::exists(machine->Host(newerMain)));
  EXPECT_TRUE(stdfs::exists(machine->Host(recordedOcr)));
  EXPECT_TRUE(stdfs::exists(machine->Host(folder + winsim::FromUtf8(Package("tarn-desktop14-startup-")))));
}

}  // namespace
