// What a "/quiet" first installation leaves on the desktop of a new machine, read back as an
// administrator would: the uninstall entry with "winsim reg query", the shortcuts with an
// independent reader of shortcut files, the file type and what the shell was told.
#include "ComIdentifiers.h"
#include "JsonSettingsManager.h"
#include "settings_test_support.h"

#include <quiet_run.h>

#include <winsim/registry.h>
#include <winsim/shell_automation.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

const std::string kCopy = "C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
const std::string kApp = "C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";
const std::wstring kDesktopLink = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const std::wstring kQuickLaunchLink =
    L"C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\Tarn PDF Desktop 14.lnk";
const std::string kVersion = QuietRun::kVersion;

std::string Tool(const std::string& arguments) { return QuietRun::Tool(arguments); }
std::string ReadHost(const std::string& path) { return QuietRun::ReadHost(path); }

class QuietIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = std::make_unique<QuietRun>();
    run->ServeModules();
  }

  long RunCode(const std::wstring& arguments, const std::wstring& program = QuietRun::kInstaller) const {
    return run->Run(arguments, program);
  }
  std::string RunLog() const { return run->RunLog(); }

  // What lnkinfo shows of a shortcut of the machine.
  std::string LinkInfo(const std::wstring& link) const { return QuietRun::Pipe("lnkinfo '" + run->Host(link) + "'"); }

  std::unique_ptr<QuietRun> run;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(QuietIntegrationTest, AFirstInstallationIntegratesTheProductWithTheDesktop) {
  ASSERT_EQ(RunCode(L"/quiet /log=C:\\out\\q.log"), 0) << RunLog();

  // Programs and Features: the 32-bit installer's entry, in the 32-bit view, pointing at its copy.
  const std::string entry =
      Tool("reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14\" /reg:32");
  for (const std::string& line :
       {std::string("    DisplayName    REG_SZ    Tarn PDF Desktop 14\n"),
        "    ModifyPath    REG_SZ    \"" + kCopy + "\" /modify\n",
        "    UninstallString    REG_SZ    \"" + kCopy + "\" /uninstall\n",
        std::string("    Publisher    REG_SZ    Morlend Software"), "    DisplayVersion    REG_SZ    " + kVersion + "\n",
        "    DisplayIcon    REG_SZ    " + kCopy + "\n", std::string("    EstimatedSize    REG_DWORD    0x")})
    EXPECT_TRUE(Has(entry, line)) << line << " in\n" << entry << RunLog();

  // The installer's copy is this installer, registered as the product's COM server.
  EXPECT_EQ(ReadHost(run->Host(winsim::FromUtf8(kCopy))), ReadHost(INSTALLER_EXE));
  const std::string server =
      Tool("reg query \"HKCR\\CLSID\\" + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT) + "\\LocalServer32\" /ve /reg:32");
  EXPECT_TRUE(Has(server, kCopy)) << server;

  // The settings ask for the desktop shortcut only; it leads to the installed application.
  const std::string desktop = LinkInfo(kDesktopLink);
  EXPECT_TRUE(Has(desktop, "Local path\t\t\t: " + kApp + "\n")) << desktop << RunLog();
  EXPECT_TRUE(stdfs::exists(run->Host(winsim::FromUtf8(kApp))));
  EXPECT_FALSE(stdfs::exists(run->Host(kQuickLaunchLink)));
  const std::string records = Tool("reg query \"HKCU\\Software\\Tarn PDF Desktop 14\\Installation\"");
  EXPECT_TRUE(Has(records, "    Desktop Shortcut    REG_SZ    " + winsim::ToUtf8(kDesktopLink) + "\n")) << records;
  EXPECT_FALSE(Has(records, "Quick Launch Shortcut")) << records;

  // The main package's PDF file type opens in the application, and the shell heard of it.
  const std::string type = Tool("reg query \"HKCR\\.pdf\" /ve");
  EXPECT_TRUE(Has(type, "REG_SZ    Tarn PDF Desktop 14\n")) << type;
  const std::string open = Tool("reg query \"HKCR\\Tarn PDF Desktop 14\\shell\\open\\command\" /ve");
  EXPECT_TRUE(Has(open, "REG_SZ    \"" + kApp + "\" \"%1\"\n")) << open;
  const std::string shell = Tool("shell-log");
  EXPECT_TRUE(Has(shell, "notify\t0x08000000\t")) << shell;
  // The settings start the application after the run: no desktop shell here, so the shell's open.
  EXPECT_TRUE(Has(shell, "\topen\t" + kApp)) << shell << RunLog();
}

// With a desktop shell signed in, the application that the settings start after the run is
// started by that shell, with the user's rights, and not by the elevated installer.
TEST_F(QuietIntegrationTest, TheApplicationStartsUnelevatedThroughTheDesktopShell) {
  ASSERT_TRUE(stdfs::copy_file(winsim::testing::BinDir() + "/winsim_test_child",
                               run->Host(L"C:\\Windows\\explorer.exe"), stdfs::copy_options::overwrite_existing));
  std::wstring line = L"C:\\Windows\\explorer.exe sleep 300000";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION explorer = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &explorer));

  EXPECT_EQ(RunCode(L"/quiet /log=C:\\out\\q.log"), 0) << RunLog();
  int starts = 0;
  for (const auto& start : winsim::UnelevatedStarts()) {
    if (start.file != winsim::FromUtf8(kApp)) continue;
    ++starts;
    EXPECT_EQ(start.arguments, L"");
    if (HANDLE app = OpenProcess(PROCESS_TERMINATE, FALSE, start.processId)) {
      TerminateProcess(app, 0);
      CloseHandle(app);
    }
  }
  EXPECT_EQ(starts, 1) << RunLog();
  EXPECT_TRUE(Has(RunLog(), "SpawnAsUser success")) << RunLog();
  // Not also opened by the installer itself.
  EXPECT_FALSE(Has(Tool("shell-log"), "\topen\t" + kApp)) << Tool("shell-log");
  // The other choices applied after the run: the desktop shortcut with its record.
  EXPECT_TRUE(stdfs::exists(run->Host(kDesktopLink)));
  EXPECT_TRUE(Has(Tool("reg query \"HKCU\\Software\\Tarn PDF Desktop 14\\Installation\""), "Desktop Shortcut"));

  TerminateProcess(explorer.hProcess, 0);
  WaitForSingleObject(explorer.hProcess, 10000);
  CloseHandle(explorer.hProcess);
  CloseHandle(explorer.hThread);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct ShortcutRow {
  const char* name;
  const wchar_t* switches;
  const char* desktop;      // the settings' shortcut choices
  const char* quickLaunch;
  bool desktopLink, quickLaunchLink;
};

// The shortcut choices of the settings, on both "/quiet" roads: a value after "/quiet" also makes
// them while the application is registered, where a shortcut not chosen only loses its record.
TEST_F(QuietIntegrationTest, TheChosenShortcutsAndNoOthersOnBothQuietRoads) {
  const ShortcutRow rows[] = {
      {"bare, desktop only", L"/quiet", "1", "0", true, false},
      {"valued, desktop only", L"/quiet=1", "1", "0", true, false},
      {"valued, quick launch only", L"/quiet=1", "0", "1", false, true},
      {"bare, quick launch only", L"/quiet", "0", "1", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run.reset();
    SetUp();
    // An installer configured with these choices, signed by its maker as a configured copy must be.
    std::string source = ReadHost(TARN_SETTINGS_SOURCE_DIR "/settings.json");
    source = Replaced(source, "\"desktop\": 1", std::string("\"desktop\": ") + row.desktop);
    source = Replaced(source, "\"quickLaunch\": 0", std::string("\"quickLaunch\": ") + row.quickLaunch);
    auto document = JsonSettingsManager::OrderedDocument::parse(source);
    JsonSettingsManager manager;
    ASSERT_TRUE(manager.SignSettings(document, settings_test::ImmutablePublic(), settings_test::DocumentPublic()));
    std::ofstream(run->Host(L"C:\\out\\settings.json"), std::ios::binary) << document.dump(2);
    ASSERT_EQ(RunCode(L"-build C:\\Setup\\Configured.exe -jc C:\\out\\settings.json x y"), 0);
    const std::string sign = winsim::testing::BinDir() + "/signtool sign /f '" WINSIM_SIGNING_DIR
                             "/build-signer.pem' /fd sha256 '" + run->Host(L"C:\\Setup\\Configured.exe") +
                             "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);

    EXPECT_EQ(RunCode(std::wstring(row.switches) + L" /log=C:\\out\\q.log", L"C:\\Setup\\Configured.exe"), 0)
        << RunLog();
    EXPECT_EQ(stdfs::exists(run->Host(kDesktopLink)), row.desktopLink);
    EXPECT_EQ(Has(LinkInfo(kQuickLaunchLink), "Local path\t\t\t: " + kApp + "\n"), row.quickLaunchLink)
        << LinkInfo(kQuickLaunchLink);
    const std::string records = Tool("reg query \"HKCU\\Software\\Tarn PDF Desktop 14\\Installation\"");
    EXPECT_EQ(Has(records, "Desktop Shortcut"), row.desktopLink) << records;
    EXPECT_EQ(Has(records, "Quick Launch Shortcut"), row.quickLaunchLink) << records;
    EXPECT_TRUE(Has(Tool("reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF "
                         "Desktop 14\" /v UninstallString /reg:32"),
                    " /uninstall"));
  }
}

}  // namespace
