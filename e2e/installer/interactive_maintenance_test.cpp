// Modification, repair and removal of an installed product through the real executable, started
// from the uninstall entry's ModifyPath and UninstallString as Programs and Features starts them,
// and driven through the kit's automation channel (`winsim ui`) as a user drives it.
#include "ComIdentifiers.h"
#include "JsonSettingsManager.h"
#include "installer_window.h"
#include "installed_machine.h"
#include "quiet_run.h"
#include "settings_test_support.h"

#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

using e2e::FeatureState;

const std::string kEntry = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";
const std::wstring kApp = L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";
const std::wstring kRoot = L"C:\\ProgramData\\Tarn PDF Desktop 14";
const std::wstring kDownloads = kRoot + L"\\Installation";
const std::wstring kCopy = kDownloads + L"\\TarnPDFDesktop14.exe";
const std::wstring kDesktopLink = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const std::wstring kEngineCache = L"C:\\Windows\\Installer";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitUntil(const std::function<bool()>& done, int seconds = 90) { return e2e::WaitUntil(done, seconds); }

std::string Tool(const std::string& arguments) { return e2e::QuietRun::Tool(arguments); }

// The name of every installed product.
std::set<std::string> Products() {
  std::istringstream lines(Tool("products"));
  std::set<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ') continue;
    std::istringstream fields(line);
    std::string code, version, name;
    fields >> code >> version >> name;
    out.insert(name);
  }
  return out;
}

// The feature lines of the main module's product in `winsim products`.
std::string MainFeatures() {
  std::istringstream lines(Tool("products"));
  std::string out;
  bool inMain = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0) {
      inMain = line.find("Tarn-main") != std::string::npos;
    } else if (inMain) {
      out += line + "\n";
    }
  }
  return out;
}

// The machine after a "/quiet" installation, in a language of the product's own.
class MaintenanceRun : public e2e::InstallerWindow {
 public:
  explicit MaintenanceRun(const std::string& language) : language_(language) {}
  ~MaintenanceRun() { TearDown(); }
  MaintenanceRun(const MaintenanceRun&) = delete;
  MaintenanceRun& operator=(const MaintenanceRun&) = delete;

  void SetUp(const nlohmann::json& facts = nlohmann::json::object()) {
    run = std::make_unique<e2e::QuietRun>(facts);
    run->ServeModules();
    ASSERT_EQ(run->Run(L"/quiet"), 0) << run->RunLog();
    const std::wstring language = winsim::FromUtf8(language_);
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", REG_SZ, language.c_str(),
                    static_cast<DWORD>((language.size() + 1) * sizeof(wchar_t)));
  }
  void TearDown() {
    End();
    run.reset();
  }

  // A value of the uninstall entry as `winsim reg query` prints it.
  static std::string EntryValue(const std::string& name) {
    const std::string out = Tool("reg query \"" + kEntry + "\" /v " + name + " /reg:32");
    const std::string marker = "REG_SZ    ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    std::string value = out.substr(at + marker.size());
    return value.substr(0, value.find('\n'));
  }

  // Starts the entry's command line as Programs and Features does.
  void StartFromEntry(const std::string& value) {
    const std::string commandLine = EntryValue(value);
    ASSERT_FALSE(commandLine.empty()) << value;
    StartCommand(winsim::FromUtf8(commandLine));
  }

  // The value of the shown page's bar; -1 while it has none.
  static double Progress() {
    const json bar = Element("#progress", Main());
    return bar.value("value", json()).is_number() ? bar["value"].get<double>() : -1;
  }
  void Picture(const std::string& name, uint64_t hwnd = Main()) const {
    InstallerWindow::Picture(hwnd, name + "-" + language_);
  }
  std::string Log() const { return run->RunLog(); }

  // The engine's cached packages and the installer's downloaded ones.
  std::vector<std::string> Files(const std::wstring& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(run->Host(folder), ec))
      if (e.path().extension() == ".msi") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every path left below folder, with each file's text, for a failure's message.
  std::string Tree(const std::wstring& folder) const {
    std::string out;
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(run->Host(folder), ec)) {
      out += e.path().string() + "\n";
      if (e.is_regular_file()) out += e2e::QuietRun::ReadHost(e.path().string()) + "\n";
    }
    return out;
  }
  // The downloaded package of each module, "main" -> its file name.
  static std::string PackageOf(const std::string& module) {
    return e2e::QuietRun::Package(e2e::QuietRun::PrefixOf(module));
  }
  // The installer's cache holds the package of each installed module, and the engine's cache one
  // package per installed product.
  void ExpectCachesFor(const std::vector<std::string>& modules) const {
    const std::vector<std::string> downloads = Files(kDownloads);
    for (const std::string& module : modules)
      EXPECT_NE(std::find(downloads.begin(), downloads.end(), PackageOf(module)), downloads.end())
          << module << " in " << json(downloads);
    EXPECT_EQ(Files(kEngineCache).size(), Products().size()) << json(Files(kEngineCache)) << Tool("products");
  }

  std::unique_ptr<e2e::QuietRun> run;

 private:
  std::string language_;
};

// ---- Modify ---------------------------------------------------------------------------------

struct ModifyRow {
  const char* name;
  const char* language;
  std::vector<std::string> clicks;      // on the custom setup page
  std::set<std::string> products;       // afterwards
  std::vector<std::pair<std::string, std::string>> features;  // of the main module afterwards
  std::vector<std::string> cached;      // modules whose downloaded package stays
  bool fromWelcome = false;             // through the uninstall entry's first page and its Modify
};

void PrintTo(const ModifyRow& row, std::ostream* out) { *out << row.name; }

class ModifyTest : public ::testing::TestWithParam<ModifyRow> {
 protected:
  ModifyTest() : m(GetParam().language) {}
  void SetUp() override { m.SetUp(); }
  void TearDown() override { m.TearDown(); }
  MaintenanceRun m;
};

TEST_P(ModifyTest, TheModifyEntryChangesTheInstallationToTheChosenModulesAndFeatures) {
  const ModifyRow& row = GetParam();
  ASSERT_EQ(Products(), (std::set<std::string>{"Tarn-edit", "Tarn-main", "Tarn-ocr"}));
  const std::string before = MainFeatures();
  if (row.fromWelcome) {
    ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
    ASSERT_TRUE(MaintenanceRun::Click("#modify"));
  } else {
    ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("ModifyPath"));
  }
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("custom-setup.htm"); })) << m.Log();
  for (const std::string& click : row.clicks) ASSERT_TRUE(MaintenanceRun::ClickInList(click, "#dd")) << click;
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("modyfing-finished.htm"); })) << m.Log();
  EXPECT_EQ(MaintenanceRun::Progress(), 100);
  m.Picture("modyfing-finished");

  EXPECT_EQ(Products(), row.products) << Tool("products");
  for (const auto& [feature, state] : row.features) EXPECT_EQ(FeatureState(feature), state) << feature;
  if (row.clicks.empty()) {
    EXPECT_EQ(MainFeatures(), before);
  }
  EXPECT_TRUE(stdfs::exists(m.run->Host(kApp)));
  m.ExpectCachesFor(row.cached);
  EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"), "\"" + winsim::ToUtf8(kCopy) + "\" /uninstall");

  ASSERT_TRUE(MaintenanceRun::Click("#run"));
  EXPECT_EQ(m.WaitForExit(), 0) << m.Log();
  // RUN TARN PDF started the application before the installer went.
  EXPECT_TRUE(Has(Tool("shell-log"), "\topen\t" + winsim::ToUtf8(kApp))) << Tool("shell-log");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ModifyTest,
    ::testing::Values(
        // OCR Search comes from the download service and is installed beside the others.
        ModifyRow{"AddsAModule", "en", {"#ocr-tess-option"},
                  {"Tarn-edit", "Tarn-main", "Tarn-ocr", "Tarn-ocr-tess"},
                  {{"convert_feature", "local"}}, {"main", "edit", "ocr", "ocr-tess"}},
        // NEXT without a change leaves every module and feature as it was.
        ModifyRow{"ChangesNothing", "en", {}, {"Tarn-edit", "Tarn-main", "Tarn-ocr"}, {}, {"main", "edit", "ocr"}},
        ModifyRow{"RemovesAModule", "de", {"#edit-option"}, {"Tarn-main", "Tarn-ocr"},
                  {{"convert_feature", "local"}}, {"main", "ocr"}, true},
        // Convert goes; the features the page left alone stay as they were.
        ModifyRow{"RemovesAFeatureOfTheMainModule", "en", {"#convert-option"},
                  {"Tarn-edit", "Tarn-main", "Tarn-ocr"},
                  {{"convert_feature", "absent"}, {"create_feature", "local"}, {"product_feature", "local"},
                   {"context_menu_feature", "local"}, {"viewer_thumbnail_handler_feature", "local"}},
                  {"main", "edit", "ocr"}}),
    [](const ::testing::TestParamInfo<ModifyRow>& info) { return std::string(info.param.name); });

// A cancel while a new module is still downloading leaves the installation as it was; so does the
// window's close when the user answers that the modification is not to go on.
TEST(ModifyCancelTest, ACancelDuringTheDownloadLeavesTheInstallationAsItWas) {
  for (const auto& [language, closeWindow] : {std::pair{"en", false}, {"de", false}, {"en", true}}) {
    SCOPED_TRACE(std::string(language) + (closeWindow ? " close" : " cancel"));
    MaintenanceRun m(language);
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const std::set<std::string> before = Products();
    // The new module's package comes in some 40 s: the run passes the main module and is stopped
    // while it downloads, also on a slow machine.
    e2e::QuietRun::ServeSlowly(MaintenanceRun::PackageOf("ocr-tess"), 40);
    ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("ModifyPath"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("custom-setup.htm"); })) << m.Log();
    m.Picture("custom-setup-modify");
    ASSERT_TRUE(MaintenanceRun::ClickInList("#ocr-tess-option", "#dd"));
    ASSERT_TRUE(MaintenanceRun::Click("#next"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("modifing.htm"); })) << m.Log();
    // The bar follows the flow: past the main module, moving with the download.
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::Progress() > 75; }, 30)) << MaintenanceRun::Progress() << m.Log();
    if (closeWindow) {
      ASSERT_TRUE(MaintenanceRun::Click(".close-btn"));
      ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::WindowOf("popup-continue-modifying.htm") != 0; }, 30))
          << MaintenanceRun::Windows();
      // NO: the modification is not to go on.
      ASSERT_TRUE(MaintenanceRun::Click("#no", MaintenanceRun::WindowOf("popup-continue-modifying.htm")));
    } else {
      m.Picture("modifing");
      ASSERT_TRUE(MaintenanceRun::Click("#cancel"));
    }
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::WindowOf("popup-interrupted.htm") != 0; }, 30))
        << MaintenanceRun::Windows() << m.Log();
    EXPECT_TRUE(Has(m.Log(), "Modify result: 420")) << m.Log();
    // The main module's features have been set by then; the modules are as they were.
    EXPECT_EQ(Products(), before) << Tool("products");
    const std::vector<std::string> downloads = m.Files(kDownloads);
    EXPECT_EQ(std::find(downloads.begin(), downloads.end(), MaintenanceRun::PackageOf("ocr-tess")), downloads.end())
        << json(downloads);
    m.ExpectCachesFor({"main", "edit", "ocr"});
    EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"), "\"" + winsim::ToUtf8(kCopy) + "\" /uninstall");
    m.TearDown();
  }
}

// ---- Repair and removal ---------------------------------------------------------------------

// The analytics document of the run: its installer mode and the modules it reports as removed.
std::string ReportedRemoval(const e2e::QuietRun& run) {
  const json documents = run.AnalyticsDocuments();
  if (documents.empty()) return "";
  const json document = documents.back().is_array() ? documents.back().back() : documents.back();
  if (!document.contains("setup")) return "";
  std::string out = document["setup"]["event"]["installer"].value("mode", "");
  for (const auto& item : document["setup"]["event"].value("uninstall", json::array()))
    out += " " + item.value("name", "") + " " + item.value("version", "");
  return out;
}

class InteractiveMaintenanceTest : public ::testing::TestWithParam<std::string> {
 protected:
  InteractiveMaintenanceTest() : m(GetParam()) {}
  void SetUp() override {
    m.SetUp();
    // Slow enough for the progress pages to be seen.
    m.run->SetFacts({{"faults", {{"msi_progress_delay_ms", 40}}}});
  }
  void TearDown() override { m.TearDown(); }
  MaintenanceRun m;
};

TEST_P(InteractiveMaintenanceTest, RepairBringsBackTheMainModulesFileRegistrationAndShortcut) {
  const std::string server = "HKCR\\CLSID\\" + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT);
  ASSERT_TRUE(stdfs::remove(m.run->Host(kApp)));
  ASSERT_TRUE(stdfs::remove(m.run->Host(kDesktopLink)));
  Tool("reg delete \"" + server + "\" /f /reg:32");
  ASSERT_FALSE(Has(Tool("reg query \"" + server + "\\LocalServer32\" /ve /reg:32"), winsim::ToUtf8(kCopy)));
  const std::vector<std::string> engineCache = m.Files(kEngineCache), downloads = m.Files(kDownloads);

  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  m.Picture("uninstall-welcome");
  ASSERT_TRUE(MaintenanceRun::Click("#repair"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("repairing.htm"); }, 30)) << m.Log();
  // The bar shows how many modules are done, not the indeterminate animation.
  EXPECT_TRUE(WaitUntil([] { return MaintenanceRun::Progress() >= 0; }, 10)) << m.Log();
  m.Picture("repairing");
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("repairing-finished.htm"); })) << m.Log();
  m.Picture("repairing-finished");

  EXPECT_TRUE(stdfs::exists(m.run->Host(kApp))) << m.Log();
  EXPECT_TRUE(stdfs::exists(m.run->Host(kDesktopLink))) << m.Log();
  EXPECT_TRUE(Has(Tool("reg query \"" + server + "\\LocalServer32\" /ve /reg:32"), winsim::ToUtf8(kCopy)));
  EXPECT_EQ(Products(), (std::set<std::string>{"Tarn-edit", "Tarn-main", "Tarn-ocr"}));
  // A repair keeps every cached package.
  EXPECT_EQ(m.Files(kEngineCache), engineCache);
  EXPECT_EQ(m.Files(kDownloads), downloads);
  ASSERT_TRUE(MaintenanceRun::Click("#run"));
  EXPECT_EQ(m.WaitForExit(), 0) << m.Log();
}

TEST_P(InteractiveMaintenanceTest, RemovalFromTheUninstallEntryLeavesNothingOfTheProduct) {
  ASSERT_TRUE(Has(Tool("reg query \"HKCR\\.pdf\" /ve"), "Tarn PDF Desktop 14"));
  ASSERT_TRUE(Has(Tool("tasks"), "Installer updater"));
  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-offer.htm"); })) << m.Log();
  m.Picture("uninstall-offer");
  // SHOW ME opens the offer's web page for the installed version; the page stays.
  ASSERT_TRUE(MaintenanceRun::Click("#show-me"));
  EXPECT_TRUE(WaitUntil([] { return Has(Tool("shell-log"), "uninstall-show-me&lang="); }, 10)) << Tool("shell-log");
  EXPECT_TRUE(Has(Tool("shell-log"), std::string("&version=") + e2e::QuietRun::kVersion)) << Tool("shell-log");
  EXPECT_TRUE(MaintenanceRun::FrameShown("uninstall-offer.htm"));
  // CANCEL goes back to the choices, and Remove leads to the offer again.
  ASSERT_TRUE(MaintenanceRun::Click("#back"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-offer.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing.htm"); }, 30)) << m.Log();
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::Progress() > 0; }, 30)) << m.Log();
  m.Picture("removing");
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing-finished.htm"); })) << m.Log();
  m.Picture("removing-finished");

  EXPECT_TRUE(Products().empty()) << Tool("products");
  EXPECT_TRUE(m.Files(kEngineCache).empty()) << json(m.Files(kEngineCache));
  EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"), "");
  EXPECT_FALSE(Has(Tool("tasks"), "Installer updater")) << Tool("tasks");
  EXPECT_FALSE(stdfs::exists(m.run->Host(kDesktopLink)));
  EXPECT_FALSE(Has(Tool("reg query \"HKCR\\.pdf\" /ve"), "Tarn PDF Desktop 14"));
  EXPECT_FALSE(Has(Tool("reg query \"HKCR\\CLSID\\" + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT) + "\" /s /reg:32"),
                   "LocalServer32"));
  EXPECT_FALSE(stdfs::exists(m.run->Host(L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe")));
  // The installation key goes with its values (the install folder and each module's package);
  // the product key keeps what outlives an installation: the origin download parameters, the
  // drive choices and the administrator's log level.
  EXPECT_TRUE(Has(Tool("reg query \"HKLM\\Software\\Tarn PDF Desktop 14\\Installation\" /reg:32"), "ERROR"));
  const std::string productKey = Tool("reg query \"HKLM\\Software\\Tarn PDF Desktop 14\" /s /reg:64");
  EXPECT_TRUE(Has(productKey, "Common data")) << productKey;
  EXPECT_TRUE(Has(productKey, "installer_log_level")) << productKey;
  // The installation's data folder goes with its cached packages; the logs stay packed beside it
  // (Debug level).
  EXPECT_TRUE(stdfs::exists(m.run->Host(L"C:\\ProgramData\\TarnPDFDesktop14.exe.logs.zip"))) << m.Log();
  EXPECT_TRUE(m.Files(kDownloads).empty()) << json(m.Files(kDownloads));
  ASSERT_TRUE(MaintenanceRun::Click("#finish"));
  EXPECT_EQ(m.WaitForExit(), 0);
  const std::string v = e2e::QuietRun::kVersion;
  EXPECT_EQ(ReportedRemoval(*m.run), "uninstall edit " + v + " ocr " + v + " main " + v);
  // The run's one document goes when FINISH closes the window, with the user's clicks up to it.
  const json documents = m.run->AnalyticsDocuments();
  EXPECT_EQ(e2e::AnalyticsClicks(documents),
            (std::vector<std::string>{"UninstallWelcome uninstall-welcome.htm #remove",
                                      "UninstallOffer uninstall-offer.htm #show-me",
                                      "UninstallOffer uninstall-offer.htm #back",
                                      "UninstallWelcome uninstall-welcome.htm #remove",
                                      "UninstallOffer uninstall-offer.htm #next",
                                      "UninstallCompleted removing-finished.htm #finish"}))
      << documents.dump(1);
  EXPECT_EQ(e2e::LastAnalyticsDocument(documents)["setup"]["event"]["cancel"].value("reason", ""),
            "removing-finished.htm/#finish");
  // FINISH of a removal opens the product's "Uninstall" web page.
  EXPECT_TRUE(Has(Tool("shell-log"), "/uninstall/")) << Tool("shell-log");
  // The copy that ran the removal goes once the last process started from it has ended.
  EXPECT_TRUE(WaitUntil([this] { return !stdfs::exists(m.run->Host(kCopy)); }, 30));
  EXPECT_TRUE(WaitUntil([this] { return !stdfs::exists(m.run->Host(kRoot)); }, 30))
      << m.Tree(kRoot);
}

TEST_P(InteractiveMaintenanceTest, AQuietRemovalFromTheUninstallEntryIsReportedAsOne) {
  m.StartCommand(winsim::FromUtf8(MaintenanceRun::EntryValue("UninstallString") + "=quiet"));
  EXPECT_EQ(m.WaitForExit(120), 0);
  EXPECT_TRUE(Products().empty()) << Tool("products");
  const std::string v = e2e::QuietRun::kVersion;
  EXPECT_EQ(ReportedRemoval(*m.run), "silent uninstall edit " + v + " ocr " + v + " main " + v);
}

// A removal whose analytics document the service refuses leaves nothing of the product either:
// with the product gone there is no later run to send the document, so it is not kept.
TEST_P(InteractiveMaintenanceTest, ARemovalWhoseAnalyticsTheServiceRefusesLeavesNoFolderBehind) {
  e2e::QuietRun::Services().Script({{"path", "/api/v1/setup/log"}, {"status", 500}});
  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-offer.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing-finished.htm"); }, 60)) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#finish"));
  EXPECT_EQ(m.WaitForExit(), 0);
  EXPECT_TRUE(Products().empty()) << Tool("products");
  EXPECT_TRUE(WaitUntil([this] { return !stdfs::exists(m.run->Host(kRoot)); }, 30)) << m.Tree(kRoot);
}

// A business build confirms the removal on the plain start page instead of the offer.
TEST_P(InteractiveMaintenanceTest, ABusinessBuildConfirmsTheRemovalOnThePlainStartPage) {
  // The installed copy replaced by one configured for the business model and signed by its maker.
  std::string source = e2e::QuietRun::ReadHost(TARN_SETTINGS_SOURCE_DIR "/settings.json");
  const std::string consumer = "\"businessModel\": \"b2c\"";
  ASSERT_NE(source.find(consumer), std::string::npos);
  source.replace(source.find(consumer), consumer.size(), "\"businessModel\": \"b2b\"");
  auto document = JsonSettingsManager::OrderedDocument::parse(source);
  JsonSettingsManager manager;
  ASSERT_TRUE(manager.SignSettings(document, settings_test::ImmutablePublic(), settings_test::DocumentPublic()));
  std::ofstream(m.run->Host(L"C:\\out\\settings.json"), std::ios::binary) << document.dump(2);
  ASSERT_EQ(m.run->Run(L"-build C:\\Setup\\Business.exe -jc C:\\out\\settings.json x y"), 0);
  stdfs::copy_file(m.run->Host(L"C:\\Setup\\Business.exe"), m.run->Host(kCopy),
                   stdfs::copy_options::overwrite_existing);
  const std::string sign = winsim::testing::BinDir() + "/signtool sign /f '" WINSIM_SIGNING_DIR
                           "/build-signer.pem' /fd sha256 '" + m.run->Host(kCopy) + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(sign.c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing-start.htm"); })) << m.Log();
  m.Picture("removing-start");
  ASSERT_TRUE(MaintenanceRun::Click("#back"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing-start.htm"); })) << m.Log();
  // One click acts on its press and again on its click: one removal all the same.
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("removing-finished.htm"); })) << m.Log();
  EXPECT_TRUE(Products().empty()) << Tool("products");
  EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"), "");
  ASSERT_TRUE(MaintenanceRun::Click("#finish"));
  EXPECT_EQ(m.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, InteractiveMaintenanceTest, ::testing::Values("en", "de"));

// A removal whose module Windows Installer fails to remove ends on the interruption page behind
// the error popup with every product kept, and the process says it failed.
TEST(FailedRemovalTest, AModuleThatCannotBeRemovedKeepsEveryProductAndEndsTheRunFailed) {
  MaintenanceRun m("en");
  ASSERT_NO_FATAL_FAILURE(m.SetUp());
  const std::set<std::string> before = Products();
  // Every cached package now ends its session with 1603: the first removal, edit's, fails.
  for (const std::string& cached : m.Files(kEngineCache)) {
    const std::string package = m.run->Host(kEngineCache) + "/" + cached;
    const std::string add = "msibuild '" + package +
                            "' -q \"INSERT INTO Property (Property, Value) VALUES ('WINSIM_RESULT', '1603')\" 2>&1";
    ASSERT_EQ(std::system(add.c_str()), 0) << add;
  }
  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-offer.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::WindowOf("popup-common-error.htm") != 0; }, 120))
      << MaintenanceRun::Windows() << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#close", MaintenanceRun::WindowOf("popup-common-error.htm")));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("interrupted.htm"); }, 30)) << m.Log();
  EXPECT_EQ(Products(), before) << Tool("products");
  EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"), "\"" + winsim::ToUtf8(kCopy) + "\" /uninstall");
  ASSERT_TRUE(MaintenanceRun::Click("#finish"));
  EXPECT_EQ(m.WaitForExit(), 1620) << m.Log();
}

// RUN TARN PDF with the application still open on unsaved work: it is asked to close carefully,
// and its user's refusal keeps it open (the installer goes without starting it again). Next
// time the careful close runs out of time: the forced-close question comes, the document stays
// until the user's FORCE CLOSE, and the application is then started afresh.
TEST(RunTarnTest, TheCompletedPagesRunAsksTheOpenApplicationAndForcesOnlyOnTheUsersWord) {
  MaintenanceRun m("en");
  ASSERT_NO_FATAL_FAILURE(m.SetUp());
  const std::wstring requests = L"C:\\Program Files\\Tarn PDF Desktop 14\\requests.txt";
  e2e::InstallerWindow app;
  // How often the shell was asked to start the application.
  auto starts = [] {
    const std::string log = Tool("shell-log"), open = "\topen\t" + winsim::ToUtf8(kApp);
    size_t count = 0;
    for (size_t at = log.find(open); at != std::string::npos; at = log.find(open, at + 1)) ++count;
    return count;
  };
  size_t started = 0;
  auto repairAndRun = [&](const std::wstring& switches) {
    ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
    ASSERT_TRUE(MaintenanceRun::Click("#repair"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("repairing-finished.htm"); })) << m.Log();
    // Opened after the repair, so that nothing but RUN TARN PDF asks it anything.
    stdfs::remove(m.run->Host(requests));
    ASSERT_NO_FATAL_FAILURE(app.StartCommand(L"\"" + kApp + L"\" --stay " + switches));
    ASSERT_TRUE(WaitUntil([&] { return Has(m.run->ReadFile(requests), "running"); }, 20));
    started = starts();
    ASSERT_TRUE(MaintenanceRun::Click("#run"));
  };

  // Refused: nothing forced, nothing started.
  ASSERT_NO_FATAL_FAILURE(repairAndRun(L"--unsaved"));
  EXPECT_EQ(m.WaitForExit(), 0) << m.Log();
  EXPECT_EQ(m.run->ReadFile(requests), "running\r\nStopUserApps carefully\r\n");
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(starts(), started) << Tool("shell-log");
  app.End();

  // Out of time: the question, and the application holds its document until FORCE CLOSE.
  ASSERT_NO_FATAL_FAILURE(repairAndRun(L"--hang"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::WindowOf("popup-force-close.htm") != 0; }, 60))
      << MaintenanceRun::Windows() << m.Log();
  EXPECT_TRUE(app.Running());
  EXPECT_FALSE(Has(m.run->ReadFile(requests), "force")) << m.run->ReadFile(requests);
  ASSERT_TRUE(MaintenanceRun::Click("#BtnClose", MaintenanceRun::WindowOf("popup-force-close.htm")));
  EXPECT_EQ(m.WaitForExit(), 0) << m.Log();
  EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }, 30));
  EXPECT_TRUE(Has(m.run->ReadFile(requests), "StopUserApps force")) << m.run->ReadFile(requests);
  EXPECT_EQ(starts(), started + 1) << Tool("shell-log");
  m.TearDown();
}

// ---- A removal stopped half-way ---------------------------------------------------------------

// The files of an optional module's product ("Tarn-edit" keeps them in a folder of that name).
bool ModuleFilesPresent(const MaintenanceRun& m, const std::string& product) {
  if (product == "Tarn-main") return stdfs::exists(m.run->Host(kApp));
  for (const wchar_t* folder : {L"C:\\Program Files\\", L"C:\\Program Files (x86)\\"})
    if (stdfs::exists(m.run->Host(folder + winsim::FromUtf8(product) + L"\\core.txt"))) return true;
  return false;
}

struct StoppedRemovalRow {
  const char* name;
  const char* during;                // the status text at which the removal is stopped
  bool closeWindow;                  // through the window's close and its question, else CANCEL
  std::set<std::string> products;    // afterwards
  const char* lastPage;
  long exitCode;                     // once FINISH ends the run
};

void PrintTo(const StoppedRemovalRow& row, std::ostream* out) { *out << row.name; }

class StoppedRemovalTest : public ::testing::TestWithParam<StoppedRemovalRow> {
 protected:
  StoppedRemovalTest() : m("en") {}
  void SetUp() override {
    m.SetUp();
    // Each module's removal takes a few seconds, longer than the page waits for its worker.
    m.run->SetFacts({{"faults", {{"msi_progress_delay_ms", 700}}}});
  }
  void TearDown() override { m.TearDown(); }
  MaintenanceRun m;
};

// Whatever moment the user stops at, each product is either installed with its files or gone,
// and the product stays registered exactly while its main module does.
TEST_P(StoppedRemovalTest, TheMachineIsConsistentAfterTheRemovalIsStopped) {
  const StoppedRemovalRow& row = GetParam();
  const std::set<std::string> before = Products();
  ASSERT_NO_FATAL_FAILURE(m.StartFromEntry("UninstallString"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-welcome.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#remove"));
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("uninstall-offer.htm"); })) << m.Log();
  ASSERT_TRUE(MaintenanceRun::Click("#next"));
  ASSERT_TRUE(WaitUntil([&] { return Has(MaintenanceRun::Text("#status", MaintenanceRun::Main()), row.during); },
                        120))
      << m.Log();
  if (row.closeWindow) {
    ASSERT_TRUE(MaintenanceRun::Click(".close-btn"));
    ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::WindowOf("popup-continue-removing.htm") != 0; }, 30))
        << MaintenanceRun::Windows();
    ASSERT_TRUE(MaintenanceRun::Click("#no", MaintenanceRun::WindowOf("popup-continue-removing.htm")));
  } else {
    ASSERT_TRUE(MaintenanceRun::Click("#cancel"));
  }
  // The stop shows the interruption at once; a run past its last module still ends on its own page.
  ASSERT_TRUE(WaitUntil([] { return MaintenanceRun::FrameShown("interrupted.htm"); }, 30)) << m.Log();
  ASSERT_TRUE(WaitUntil([&] { return Products() == row.products; }, 120)) << Tool("products") << m.Log();
  ASSERT_TRUE(WaitUntil([&] { return MaintenanceRun::FrameShown(row.lastPage); }, 60)) << m.Log();
  // Nothing moves any more once the worker has ended.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Products(), row.products) << Tool("products");

  for (const std::string& product : before)
    EXPECT_EQ(ModuleFilesPresent(m, product), row.products.count(product) == 1) << product;
  const bool registered = row.products.count("Tarn-main") == 1;
  EXPECT_EQ(MaintenanceRun::EntryValue("UninstallString"),
            registered ? "\"" + winsim::ToUtf8(kCopy) + "\" /uninstall" : "")
      << m.Log();
  EXPECT_EQ(Has(Tool("tasks"), "Installer updater"), registered) << Tool("tasks");
  EXPECT_EQ(stdfs::exists(m.run->Host(kDesktopLink)), registered);
  // The repair source of a module that is gone is forgotten; a module still there keeps its own.
  for (const std::string& product : before) {
    const std::string module = product.substr(product.find('-') + 1);
    const std::string value =
        Tool("reg query \"HKLM\\Software\\Tarn PDF Desktop 14\\Installation\" /v " + module + " /reg:32");
    EXPECT_EQ(Has(value, MaintenanceRun::PackageOf(module)), row.products.count(product) == 1) << product << value;
  }
  ASSERT_TRUE(MaintenanceRun::Click("#finish"));
  EXPECT_EQ(m.WaitForExit(), row.exitCode) << m.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoppedRemovalTest,
    ::testing::Values(
        // The module being removed goes all the same; the run stops before the next one.
        StoppedRemovalRow{"CancelDuringAnOptionalModule", "Uninstalling Edit and related modules.", false,
                          {"Tarn-main", "Tarn-ocr"}, "interrupted.htm", 420},
        // The main module's removal is not cut short: the product's registration goes with it.
        StoppedRemovalRow{"CancelDuringTheMainModule", "Uninstalling Main module.", false, {},
                          "removing-finished.htm", 0},
        // The window's close does not stop a removal: it runs to its end behind the question.
        StoppedRemovalRow{"CloseDuringAnOptionalModule", "Uninstalling Edit and related modules.", true, {},
                          "removing-finished.htm", 0}),
    [](const ::testing::TestParamInfo<StoppedRemovalRow>& info) { return std::string(info.param.name); });

}  // namespace
