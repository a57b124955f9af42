// What a "/quiet" first installation leaves on the desktop of a new machine, read back as an
// administrator would: the uninstall entry with "winsim reg query", the shortcuts with an
// independent reader of shortcut files, the file type and what the shell was told.
#include "ComIdentifiers.h"
#include "JsonSettingsManager.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <fake_services.h>

#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";
const std::string kCopy = "C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
const std::string kApp = "C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";
const std::wstring kDesktopLink = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const std::wstring kQuickLaunchLink =
    L"C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\Tarn PDF Desktop 14.lnk";
const std::string kVersion = "14.0.355.3101";

std::string Package(const std::string& prefix) { return prefix + kVersion + "-x64.msi"; }

std::string Pipe(const std::string& line) {
  std::string out;
  if (FILE* pipe = popen((line + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

std::string Tool(const std::string& arguments) { return Pipe(winsim::testing::BinDir() + "/winsim " + arguments); }

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<no file>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The main package with the product's application, edit and ocr, as the server gives them.
std::string ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = winsim::testing::ProcessScratchFolder("integration-served");
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    stdfs::copy_file(fixtures + "/main-features-" + kVersion + "-x64.msi", dir / Package("tarn-desktop14-startup-"),
                     stdfs::copy_options::overwrite_existing);
    for (const char* prefix : {"tarn-desktop14-edit-module-", "tarn-desktop14-ocr-module-"})
      stdfs::copy_file(fixtures + "/" + Package(prefix), dir / Package(prefix), stdfs::copy_options::overwrite_existing);
    return dir.string();
  }();
  return root;
}

e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedRoot();
    return options;
  }());
  return services;
}

std::string HostOfUrl(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

class QuietIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{HostOfUrl(TARN_DOWNLOAD_BASE), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    stdfs::create_directories(stdfs::path(machine->Host(kInstaller)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, machine->Host(kInstaller));
    stdfs::create_directories(machine->Host(L"C:\\out"));
    const std::wstring level = L"Debug";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    for (const auto& [module, prefix] : {std::pair<const char*, const char*>{"main", "tarn-desktop14-startup-"},
                                         {"edit", "tarn-desktop14-edit-module-"},
                                         {"ocr", "tarn-desktop14-ocr-module-"}})
      Services().Script(
          {{"path", std::string("/x64/module/") + module}, {"redirect", "https://127.0.0.1:{https}/" + Package(prefix)}});
  }

  long RunCode(const std::wstring& arguments, const std::wstring& program = kInstaller) const {
    std::string out = Tool("run --code '" + winsim::ToUtf8(L"\"" + program + L"\" " + arguments) + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    try {
      return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    } catch (...) {
      ADD_FAILURE() << "no exit code in: " << out;
      return -1;
    }
  }

  std::string RunLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e :
         stdfs::directory_iterator(machine->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs"), ec))
      if (e.path().extension() == ".txt") text += ReadHost(e.path().string());
    return text;
  }

  // What lnkinfo shows of a shortcut of the machine.
  std::string LinkInfo(const std::wstring& link) const { return Pipe("lnkinfo '" + machine->Host(link) + "'"); }

  std::unique_ptr<FreshMachine> machine;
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
  EXPECT_EQ(ReadHost(machine->Host(winsim::FromUtf8(kCopy))), ReadHost(INSTALLER_EXE));
  const std::string server =
      Tool("reg query \"HKCR\\CLSID\\" + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT) + "\\LocalServer32\" /ve /reg:32");
  EXPECT_TRUE(Has(server, kCopy)) << server;

  // The settings ask for the desktop shortcut only; it leads to the installed application.
  const std::string desktop = LinkInfo(kDesktopLink);
  EXPECT_TRUE(Has(desktop, "Local path\t\t\t: " + kApp + "\n")) << desktop << RunLog();
  EXPECT_TRUE(stdfs::exists(machine->Host(winsim::FromUtf8(kApp))));
  EXPECT_FALSE(stdfs::exists(machine->Host(kQuickLaunchLink)));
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
    machine.reset();
    SetUp();
    // An installer configured with these choices, signed by its maker as a configured copy must be.
    std::string source = ReadHost(TARN_SETTINGS_SOURCE_DIR "/settings.json");
    source = Replaced(source, "\"desktop\": 1", std::string("\"desktop\": ") + row.desktop);
    source = Replaced(source, "\"quickLaunch\": 0", std::string("\"quickLaunch\": ") + row.quickLaunch);
    auto document = JsonSettingsManager::OrderedDocument::parse(source);
    JsonSettingsManager manager;
    ASSERT_TRUE(manager.SignSettings(document, settings_test::ImmutablePublic(), settings_test::DocumentPublic()));
    std::ofstream(machine->Host(L"C:\\out\\settings.json"), std::ios::binary) << document.dump(2);
    ASSERT_EQ(RunCode(L"-build C:\\Setup\\Configured.exe -jc C:\\out\\settings.json x y"), 0);
    const std::string sign = winsim::testing::BinDir() + "/signtool sign /f '" WINSIM_SIGNING_DIR
                             "/build-signer.pem' /fd sha256 '" + machine->Host(L"C:\\Setup\\Configured.exe") +
                             "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);

    EXPECT_EQ(RunCode(std::wstring(row.switches) + L" /log=C:\\out\\q.log", L"C:\\Setup\\Configured.exe"), 0)
        << RunLog();
    EXPECT_EQ(stdfs::exists(machine->Host(kDesktopLink)), row.desktopLink);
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
