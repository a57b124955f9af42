// The "/quiet" installation through the real executable in machines of their own: the modules'
// packages come from the fake download server under the build's module links, and each run is
// judged by its full exit code, the "/log" journal, what the machine holds afterwards and what
// the analytics service received.
#include "settings_test_support.h"

#include <compound_file_fixtures.h>
#include <installed_machine.h>
#include <quiet_run.h>

#include <winsim/eventlog.h>
#include <winsim/msi.h>
#include <winsim/resources.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

const std::wstring kData = e2e::kInstallationFolder;
const std::wstring kApp = e2e::kApplication;
const char* const kAll3 =
    "main installing<br>InstallModule end<br>edit installing<br>InstallModule end<br>"
    "ocr installing<br>InstallModule end<br>";
const char* const kModules3[] = {"main", "edit", "ocr"};
const char* const kMainOnly = "main installing<br>InstallModule end<br>";
const std::string kNoDownload = "Failed to download installation package. Please, check your internet connection, "
                                "firewall and security settings and try again later.";
const std::string k404 = "HTTP Error 404. The server cannot find the requested resource. " + kNoDownload;

// The journal entry that names a module the run could not install, with its code and its text.
std::string Failed(const std::string& module, int code, const std::string& text) {
  return module + " failed (" + std::to_string(code) + "): " + text + "<br>";
}
std::string MainFailed(int code, const std::string& text) { return kMainOnly + Failed("main", code, text); }
const std::vector<std::string> kAll3Installed = {"Tarn-edit 14.0.355.3101", "Tarn-main 14.0.355.3101",
                                                 "Tarn-ocr 14.0.355.3101"};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An older release of a module installed by the machine's engine, as a previous installation left it.
void PreInstall(const QuietRun& run, const std::string& file) {
  const std::wstring package = L"C:\\out\\" + winsim::FromUtf8(file);
  stdfs::copy_file(WINSIM_FIXTURES_DIR "/" + file, run.Host(package), stdfs::copy_options::overwrite_existing);
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiInstallProductW(package.c_str(), L""), ERROR_SUCCESS) << file;
}

// A copy of the installer carrying another settings document (which drops its signature).
void CarrySettings(const QuietRun& run, const std::wstring& program, const std::string& document) {
  stdfs::create_directories(stdfs::path(run.Host(program)).parent_path());
  stdfs::copy_file(run.Host(QuietRun::kInstaller), run.Host(program));
  HANDLE update = BeginUpdateResourceW(program.c_str(), FALSE);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(UpdateResourceW(update, L"SETTINGS", MAKEINTRESOURCEW(10005), 1024, const_cast<char*>(document.data()),
                              static_cast<DWORD>(document.size())));
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
}

using e2e::InstalledProducts;
using e2e::LastAnalyticsDocument;

struct Variant {
  const char* name;
  std::function<void(QuietRun&)> setUp;  // after the good modules are served
  nlohmann::json facts;                  // of the new machine
  std::wstring program = QuietRun::kInstaller;
  long exitCode;
  std::optional<std::string> quietLog;   // the "/log" file exactly; none: no file written
  std::vector<std::string> installed;    // the products afterwards
  std::string installerError;            // in the analytics document; "<none>": no document
  std::string events;                    // its download and install items
  std::vector<std::string> records = {};  // in the installer's log
  bool secondRunInstalls = false;        // then, with the good packages, a second run installs cleanly
  bool engineBusy = false;               // another installation holds the engine meanwhile
  std::function<void(const QuietRun&)> check = nullptr;  // what else the row shows
};

void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

// The main module's link to the main package broken as the served folder's sub-folder has it.
std::function<void(QuietRun&)> MainFrom(const std::string& folder) {
  return [folder](QuietRun& run) { run.ServeModule("main", folder + "/" + QuietRun::Package(QuietRun::PrefixOf("main"))); };
}

std::function<void(QuietRun&)> Answer(const nlohmann::json& script) {
  return [script](QuietRun&) { QuietRun::Services().Script(script); };
}

// The edit module's signed package with a storage of its directory made to hold itself, served
// in its place: a damaged download that the signature check must refuse without a crash.
void ServeEditWithLoopingStorages(QuietRun& run) {
  const std::string name = QuietRun::Package(QuietRun::PrefixOf("edit"));
  const stdfs::path looping = stdfs::path(QuietRun::ServedRoot()) / "looping" / name;
  std::string bytes = QuietRun::ReadHost(QuietRun::ServedRoot() + "/" + name);
  ASSERT_TRUE(winsim::testing::MakeStorageLoop(&bytes, winsim::testing::StorageLoop::kSelf));
  stdfs::create_directories(looping.parent_path());
  std::ofstream(looping, std::ios::binary | std::ios::trunc) << bytes;
  run.ServeModule("edit", "looping/" + name);
}

// The run crashed nowhere: no crash record in the machine's event log, no dump beside the installer.
void NoCrash(const QuietRun& run) {
  for (const auto& record : winsim::EventLogRecords()) EXPECT_NE(record.source, L"Application Error");
  for (const auto& entry : stdfs::directory_iterator(stdfs::path(run.Host(QuietRun::kInstaller)).parent_path()))
    EXPECT_EQ(entry.path().string().find(".crash.dmp"), std::string::npos) << entry.path();
}

const char* const kAll3Events =
    "download main success, download edit success, download ocr success, "
    "install main success, install edit success, install ocr success";

// An installer started from a folder whose path is longer than MAX_PATH.
void PlaceAtLongPath(QuietRun& run) {
  stdfs::create_directories(stdfs::path(run.Host(e2e::LongInstallerPath())).parent_path());
  stdfs::copy_file(run.Host(QuietRun::kInstaller), run.Host(e2e::LongInstallerPath()));
}

const std::string kCopyNotPlaced =
    "The installer could not put its copy in place: C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\"
    "TarnPDFDesktop14.exe";
const char* const kMainDownloadFails = "download main fail";
const char* const kMainInstallFails = "download main success, install main fail";
const std::wstring kOther = L"C:\\Other\\TarnPDFDesktop14.exe";

std::string DamagedSettings() {
  std::string damaged = settings_test::ShippedResource("settings.json");
  damaged.replace(damaged.find("\"regular\""), 9, "\"large\"");
  return damaged;
}

const Variant kVariants[] = {
    {"FreshMachine", nullptr, {}, QuietRun::kInstaller, 0, kAll3, kAll3Installed, "", kAll3Events},
    {"Main404", Answer({{"path", "/x64/module/main"}, {"status", 404}}), {}, QuietRun::kInstaller, 6,
     MainFailed(6, k404), {}, "Silent download modules error.", kMainDownloadFails,
     {"Downloading main failed, code: 6", "HTTP Error 404."}, true},
    // The silent road makes no second attempt of its own: the next run is the retry.
    {"MainServerErrorOnce", Answer({{"path", "/x64/module/main"}, {"status", 500}, {"times", 1}}), {},
     QuietRun::kInstaller, 6, MainFailed(6, "HTTP Error 500. Internal server error. " + kNoDownload), {},
     "Silent download modules error.", kMainDownloadFails, {}, true},
    {"MainBodyCutShort", Answer({{"path", "/" + QuietRun::Package(QuietRun::PrefixOf("main"))}, {"cut_after", 50000}}),
     {}, QuietRun::kInstaller, 6, MainFailed(6, "A file transfer was shorter or larger than expected. " + kNoDownload),
     {}, "Silent download modules error.", kMainDownloadFails, {}, true},
    {"MainUnsigned", MainFrom("unsigned"), {}, QuietRun::kInstaller, 8,
     MainFailed(8, "The installation process was interrupted. Signature is invalid."), {},
     "Silent install modules error.", kMainInstallFails, {"Module signature is invalid."}, true},
    {"MainWithAChangedByte", MainFrom("changed"), {}, QuietRun::kInstaller, 8,
     MainFailed(8, "The installation process was interrupted. Signature is invalid."), {},
     "Silent install modules error.", kMainInstallFails, {"Bad Signature (TRUST_E_BAD_DIGEST)"}, true},
    {"MainSignedByAStranger", MainFrom("stranger"), {}, QuietRun::kInstaller, 8,
     MainFailed(8, "The installation process was interrupted. Signature is invalid."), {},
     "Silent install modules error.", kMainInstallFails, {"Module signature is invalid."}, true},
    {"Main1603", MainFrom("fails"), {}, QuietRun::kInstaller, 8,
     MainFailed(8, "MSI Error 1603: Fatal error during installation."), {}, "Silent install modules error.",
     kMainInstallFails, {"Install failed with error: MSI Error 1603: Fatal error during installation."}},
    // A warning of Windows Installer ends the main package's installation, which is rolled back:
    // the run fails as a failed installation does, and leaves nothing of the product.
    {"MainWarning", MainFrom("warns"), {}, QuietRun::kInstaller, 8,
     MainFailed(8, "Error 25000. A failure scripted by the package (warning)."), {}, "Silent install modules error.",
     kMainInstallFails, {"A failure scripted by the package (warning)."}, true},
    {"Main3010", MainFrom("reboot"), {}, QuietRun::kInstaller, 0, kAll3, kAll3Installed, "", kAll3Events,
     {"After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version ="}},
    // A module missing from the server: the others are still installed, and the exit code and the
    // journal say which one is missing.
    {"Edit404", Answer({{"path", "/x64/module/edit"}, {"status", 404}}), {}, QuietRun::kInstaller, 6,
     "main installing<br>InstallModule end<br>edit installing<br>InstallModule end<br>" + Failed("edit", 6, k404) +
         "ocr installing<br>InstallModule end<br>",
     {"Tarn-main 14.0.355.3101", "Tarn-ocr 14.0.355.3101"}, "",
     "download main success, download edit fail, download ocr success, install main success, install ocr success",
     {"HTTP Error 404."}},
    {"EditWithLoopingStorages", ServeEditWithLoopingStorages, {}, QuietRun::kInstaller, 8,
     "main installing<br>InstallModule end<br>edit installing<br>InstallModule end<br>" +
         Failed("edit", 8, "The installation process was interrupted. Signature is invalid.") +
         "ocr installing<br>InstallModule end<br>",
     {"Tarn-main 14.0.355.3101", "Tarn-ocr 14.0.355.3101"}, "",
     "download main success, download edit success, download ocr success, install main success, "
     "install edit fail, install ocr success",
     {"Bad Signature (TRUST_E_SUBJECT_FORM_UNKNOWN)"}, false, false, NoCrash},
    {"MainCurrent", [](QuietRun& run) { PreInstall(run, "main-features-14.0.355.3101-x64.msi"); }, {},
     QuietRun::kInstaller, 9, "", {"Tarn-main 14.0.355.3101"}, "Silent installation warning. Already up to date.", ""},
    {"OlderMainAndEditAreUpdated",
     [](QuietRun& run) {
       PreInstall(run, "tarn-desktop14-startup-14.0.300.1-x64.msi");
       PreInstall(run, "tarn-desktop14-edit-module-14.0.300.1-x64.msi");
     },
     {}, QuietRun::kInstaller, 0, "main installing<br>InstallModule end<br>edit installing<br>InstallModule end<br>",
     {"Tarn-edit 14.0.355.3101", "Tarn-main 14.0.355.3101"}, "",
     "download main success, download edit success, install main success, install edit success"},
    {"UpdateQueryFailsReinstallsEveryInstalledModule",
     [](QuietRun& run) {
       PreInstall(run, "main-features-14.0.355.3101-x64.msi");
       // The probe of the main link cannot connect; the download itself then can.
       QuietRun::Services().Script(
           {{"path", "/x64/module/main"}, {"method", "HEAD"}, {"redirect", "https://127.0.0.1:1/closed"}, {"times", 1}});
     },
     {}, QuietRun::kInstaller, 0, kMainOnly, {"Tarn-main 14.0.355.3101"}, "", "download main success, install main success"},
    {"EngineBusy1618", nullptr, {}, QuietRun::kInstaller, 8,
     MainFailed(8, "MSI Error 1618: Another installation is already in progress. Complete that installation before "
                   "proceeding with this install."),
     {}, "Silent install modules error.",
     kMainInstallFails, {"MsiInstallProduct returned 1618"}, true, true},
    {"DiskFull", nullptr,
     {{"drives", nlohmann::json::array({{{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}, {"free_bytes", 4096}},
                                        {{"letter", "Z"}, {"type", "fixed"}, {"host", "/"}}})}},
     QuietRun::kInstaller, 6,
     MainFailed(6, "A problem occurred during the download process. Please, make sure you have enough space "
                   "available on the C: disk."),
     {}, "Silent download modules error.", kMainDownloadFails, {"There is not enough space on \"C:\\\\ProgramData"},
     true},
    {"Vista", nullptr,
     {{"os", {{"major", 6}, {"minor", 0}, {"build", 6002}, {"product_type", 1}, {"display_name", "Windows Vista Business"}}}},
     QuietRun::kInstaller, 2, "The application can not be run on Microsoft Windows Vista V6.0 (build 6002), 64-bit", {},
     "The application can not be run on Microsoft Windows Vista V6.0 (build 6002), 64-bit", ""},
    {"BrokenSelfSignature",
     [](QuietRun& run) { CarrySettings(run, kOther, settings_test::ShippedResource("settings.json")); }, {}, kOther, 1,
     "Installer signature is invalid.", {}, "Installer signature is invalid.", ""},
    // Nothing answers on the analytics port: the run is not held up, and its document waits in
    // the queue file for a later process.
    {"AnalyticsUnreachable", nullptr, {{"network", {{"hosts", {{TARN_ANALYTICS_HOST, "127.0.0.1:1"}}}}}},
     QuietRun::kInstaller, 0, kAll3, kAll3Installed, "<none>", "", {}, false, false,
     [](const QuietRun& run) {
       const std::string queued = run.ReadFile(kData + L"\\logs\\installation-log.json");
       EXPECT_TRUE(Has(queued, "\"mode\":\"silent install\"")) << queued;
       EXPECT_TRUE(Has(queued, "\"status\":\"success\"")) << queued;
     }},
    // The installed copy, the uninstall entry and the task are made from a path past MAX_PATH too,
    // and the analytics document carries the run's switches alone.
    {"FromALongPath", PlaceAtLongPath, {}, e2e::LongInstallerPath(), 0, kAll3, kAll3Installed, "", kAll3Events, {},
     false, false,
     [](const QuietRun& run) {
       const nlohmann::json documents = run.AnalyticsDocuments();
       ASSERT_FALSE(documents.empty());
       EXPECT_EQ(LastAnalyticsDocument(documents)["setup"]["event"]["installer"]["cmd"], "/quiet /log=C:\\out\\q.log");
     }},
    // Something else lies at the copy's name: without the copy the product could be neither
    // modified nor removed, so nothing is installed and the run says why.
    {"TheCopyCannotBePlaced",
     [](QuietRun& run) { stdfs::create_directories(run.Host(kData + L"\\TarnPDFDesktop14.exe")); }, {},
     QuietRun::kInstaller, 1620, kCopyNotPlaced + "<br>", {}, kCopyNotPlaced, "",
     {"Failed to put the current module in place of", kCopyNotPlaced}, true},
    // No box, no journal and no document: the settings cannot be trusted for anything.
    {"DamagedSettings", [](QuietRun& run) { CarrySettings(run, kOther, DamagedSettings()); }, {}, kOther, 16, std::nullopt, {},
     "<none>", ""},
};

class QuietVariantTest : public ::testing::TestWithParam<Variant> {};

TEST_P(QuietVariantTest, EndsWithItsCodeAndLeavesTheMachineConsistent) {
  const Variant& v = GetParam();
  QuietRun run(v.facts);
  // A path's scripts answer in the order they came: the variant's own first.
  if (v.setUp) v.setUp(run);
  run.ServeModules();
  HANDLE busy = nullptr;
  if (v.engineBusy) busy = CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute");

  EXPECT_EQ(run.Run(L"/quiet /log=C:\\out\\q.log", v.program), v.exitCode) << run.RunLog();
  if (busy) CloseHandle(busy);
  EXPECT_EQ(run.QuietLog(), v.quietLog ? *v.quietLog : "<no file>");
  EXPECT_EQ(InstalledProducts(), v.installed) << QuietRun::Tool("products");
  const bool mainInstalled = !v.installed.empty();
  // A failed main module leaves nothing of itself in Program Files and no product entry.
  EXPECT_EQ(stdfs::exists(run.Host(kApp)), mainInstalled);
  EXPECT_EQ(e2e::HasUninstallEntry(), mainInstalled && v.exitCode != 9);
  // Packages installed from the download folder are noted there for later runs.
  if (v.exitCode == 0 && v.program == QuietRun::kInstaller) {
    EXPECT_EQ(run.InstallationValue(L"main"), kData + L"\\" + winsim::FromUtf8(QuietRun::Package(QuietRun::PrefixOf("main"))));
  }
  const std::string log = run.RunLog();
  for (const auto& record : v.records) EXPECT_TRUE(Has(log, record)) << record << " in\n" << log;
  const nlohmann::json documents = run.AnalyticsDocuments();
  EXPECT_EQ(e2e::AnalyticsInstallerError(documents), v.installerError) << documents.dump(1);
  EXPECT_EQ(e2e::AnalyticsEvents(documents), v.events);
  if (!documents.empty()) {
    EXPECT_EQ(e2e::AnalyticsMode(documents), "silent install");
  }
  // The run's follow-ups stay with an installed main module: the installer's registered copy,
  // the configuration, and the update task of the main module this run installed. A first
  // installation whose main module failed leaves nothing of the product but the run's logs.
  EXPECT_EQ(stdfs::exists(run.Host(kData + L"\\TarnPDFDesktop14.exe")), mainInstalled);
  EXPECT_EQ(stdfs::exists(run.Host(kData + L"\\app-config.json")), mainInstalled);
  EXPECT_EQ(e2e::HasUpdateTask(), mainInstalled && v.exitCode != 9);
  if (!mainInstalled) {
    EXPECT_EQ(e2e::ProductLeftovers(run), std::vector<std::string>{});
  }
  EXPECT_TRUE(QuietRun::Services().Unexpected().empty()) << QuietRun::Services().Unexpected().dump(1);

  if (v.check) v.check(run);

  if (v.secondRunInstalls) {
    run.SetFacts(nlohmann::json::object());
    QuietRun::Services().Reset();
    run.ServeModules();
    EXPECT_EQ(run.Run(L"/quiet /log=C:\\out\\q.log"), 0) << run.RunLog();
    EXPECT_EQ(InstalledProducts(), kAll3Installed);
    EXPECT_TRUE(stdfs::exists(run.Host(kApp)));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, QuietVariantTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// What the run's analytics document tells the service, across the process boundary: the bearer
// token, the installer's facts, one item per download and install with the values derived from
// the downloads and packages, the machine's location, and the options the run chose.
TEST(QuietAnalyticsTest, TheDocumentCarriesTheRunsEventsAndOptions) {
  QuietRun run;
  run.ServeModules();
  ASSERT_EQ(run.Run(L"/quiet /log=C:\\out\\q.log"), 0) << run.RunLog();
  const nlohmann::json posts = QuietRun::Services().RequestsTo("/api/v1/setup/log");
  ASSERT_FALSE(posts.empty());
  for (const auto& post : posts) {
    EXPECT_EQ(post["credentials"]["scheme"], "Bearer");
    EXPECT_TRUE(post["credentials"]["valid"].get<bool>()) << post.dump(1);
  }
  const nlohmann::json documents = run.AnalyticsDocuments();
  ASSERT_FALSE(documents.empty());
  const nlohmann::json& event = LastAnalyticsDocument(documents)["setup"]["event"];

  const nlohmann::json& installer = event["installer"];
  EXPECT_EQ(installer["build"], QuietRun::kVersion);
  EXPECT_EQ(installer["cmd"], "/quiet /log=C:\\out\\q.log");
  EXPECT_EQ(installer["configId"], "6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934");
  EXPECT_EQ(installer["language"], "en");
  EXPECT_EQ(event["application"]["build"], QuietRun::kVersion);
  EXPECT_EQ(event["geoIP"]["countryISO2"], "DE") << event.dump(1);
  EXPECT_EQ(event["geoIP"]["city"], "K\u00f6ln");

  const std::string https = "https://127.0.0.1:" + std::to_string(QuietRun::Services().Ports().https) + "/";
  ASSERT_EQ(event["download"].size(), 3u) << event.dump(1);
  ASSERT_EQ(event["install"].size(), 3u) << event.dump(1);
  for (size_t i = 0; i < 3; ++i) {
    const std::string module = kModules3[i];
    SCOPED_TRACE(module);
    const std::string package = QuietRun::Package(QuietRun::PrefixOf(module));
    const nlohmann::json& download = event["download"][i];
    EXPECT_EQ(download["name"], module);
    EXPECT_EQ(download["version"], QuietRun::kVersion);
    EXPECT_EQ(download["status"], "success");
    EXPECT_EQ(download["link"], https + package);
    EXPECT_EQ(download["fileSizeB"].get<uintmax_t>(), stdfs::file_size(QuietRun::ServedRoot() + "/" + package));
    // Milliseconds, and bytes per millisecond, as the document has always counted them.
    const long long time = download["timeSec"], size = download["fileSizeB"];
    EXPECT_EQ(download["speedBPerSec"].get<long long>(), time > 0 ? size / time : 0);
    EXPECT_LE(download["progress"].get<int>(), 100);

    const nlohmann::json& install = event["install"][i];
    EXPECT_EQ(install["name"], module);
    EXPECT_EQ(install["fileName"], package);
    EXPECT_EQ(install["version"], QuietRun::kVersion);
    EXPECT_EQ(install["status"], "success");
    EXPECT_EQ(install["progress"], 100);
    // The 64-bit upgrade code, the one the installed product answers to.
    wchar_t product[39] = {};
    EXPECT_EQ(MsiEnumRelatedProductsW(winsim::FromUtf8(install["upgradeCode"].get<std::string>()).c_str(), 0, 0, product),
              static_cast<UINT>(ERROR_SUCCESS))
        << install.dump();
  }

  // The options: the install options as the shipped settings choose them, then the features, then
  // the properties, each kind by name; every property reported went to the engine.
  std::vector<std::string> installOptions, features, properties;
  std::vector<std::pair<int, std::string>> order;
  for (const auto& item : event["optionsInfo"]) {
    const std::string type = item["type"], name = item["name"];
    order.emplace_back(type == "install-option" ? 0 : type == "msi-feature" ? 1 : 2, name);
    if (type == "install-option") installOptions.push_back(name + "=" + item.value("value", ""));
    if (type == "msi-feature") features.push_back(name);
    if (type == "msi-property") properties.push_back(name + "=" + item.value("value", ""));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << event["optionsInfo"].dump(1);
  EXPECT_EQ(installOptions,
            (std::vector<std::string>{"Check for updates=1", "Create Desktop Shortcut=1", "Create Quick Launch ShortCut=0",
                                      "Disable Notification System=0", "Enable update notification=1",
                                      "Hibernate On Close=1", "In App Tracking=1", "Mini Messenger=1",
                                      "Run Application=1", "Set Application As Default=1"}));
  EXPECT_FALSE(features.empty());
  EXPECT_NE(std::find(properties.begin(), properties.end(), "ENABLE_BUSINESS=0"), properties.end());
  const std::string log = run.RunLog();
  for (const auto& property : properties) {
    EXPECT_NE(property.rfind("INSTALLLEVEL=", 0), 0u);
    EXPECT_NE(property.rfind("ENABLE_FIREFOX_PREVIEW=", 0), 0u);
    if (property.rfind("ENABLE_BUSINESS=", 0) == 0) continue;
    EXPECT_TRUE(Has(log, " " + property) || Has(log, "Options: " + property)) << property;
  }
}

// A queue of unsent documents nested far too deep, left in the logs folder, is refused as damaged:
// the run ends as usual and its own document goes out.
TEST(QuietAnalyticsTest, ADeeplyNestedQueueFileIsRefusedAndTheRunsDocumentGoesOut) {
  QuietRun run;
  run.ServeModules();
  const std::string queue = run.Host(kData + L"\\logs\\installation-log.json");
  stdfs::create_directories(stdfs::path(queue).parent_path());
  std::ofstream(queue, std::ios::binary) << std::string(300000, '[') << std::string(300000, ']');
  ASSERT_EQ(run.Run(L"/quiet"), 0) << run.RunLog();
  const nlohmann::json documents = run.AnalyticsDocuments();
  ASSERT_EQ(documents.size(), 1u) << run.RunLog();
  ASSERT_EQ(documents[0].size(), 1u) << run.RunLog();
  EXPECT_EQ(documents[0][0]["setup"]["event"]["installer"]["mode"], "silent install");
  EXPECT_TRUE(Has(run.RunLog(), "_LoadContent: ")) << run.RunLog();
}

// A second "/quiet" run while one is at work ends at once as a second instance, touching nothing
// of the first one's packages; the first one installs as if alone.
TEST(QuietConcurrencyTest, ASecondQuietRunEndsWith18WhileTheFirstInstalls) {
  QuietRun run;
  const std::string mainPackage = "/" + QuietRun::Package(QuietRun::PrefixOf("main"));
  QuietRun::Services().Script({{"path", mainPackage}, {"rate", stdfs::file_size(QuietRun::ServedRoot() + mainPackage) / 30}});
  run.ServeModules();
  long first = -1;
  std::thread firstRun([&] { first = run.Run(L"/quiet /log=C:\\out\\q.log"); });
  // The first run is at work once its download of the main package has begun.
  auto downloading = [&] {
    for (const auto& r : QuietRun::Services().RequestsTo(mainPackage))
      if (r["method"] == "GET") return true;
    return false;
  };
  for (int i = 0; i < 200 && !downloading(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(run.Run(L"/quiet /log=C:\\out\\q2.log"), 18);
  firstRun.join();
  EXPECT_EQ(first, 0) << run.RunLog();
  EXPECT_EQ(run.QuietLog(), kAll3);
  EXPECT_EQ(run.ReadFile(L"C:\\out\\q2.log"), "<no file>");
  EXPECT_EQ(InstalledProducts(), kAll3Installed);
  const nlohmann::json requests = QuietRun::Services().RequestsTo(mainPackage);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const nlohmann::json& r) { return r["method"] == "GET"; }),
            1)
      << requests.dump(1);
  EXPECT_TRUE(Has(run.RunLog(), "is already running, so the quiet installation ends"));
}

// A run killed (SIGKILL) in the middle of the main module's installation leaves its rollback
// script; the next run's first engine session plays it back, and that run installs cleanly.
TEST(QuietReliabilityTest, ARunKilledMidInstallIsRolledBackByTheNextRun) {
  const std::wstring marker = L"C:\\out\\paused";
  QuietRun run(nlohmann::json{{"faults", {{"msi_pause", winsim::ToUtf8(marker)}}}});
  run.ServeModules();
  std::thread killed([&] { run.Run(L"/quiet /log=C:\\out\\q.log"); });
  for (int i = 0; i < 600 && !stdfs::exists(run.Host(marker)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string pid = run.ReadFile(marker);
  ASSERT_FALSE(pid.empty() || pid == "<no file>") << run.RunLog();
  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  killed.join();
  // Half-way: a file of the main module placed, nothing registered, the rollback script kept.
  EXPECT_EQ(InstalledProducts(), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::exists(run.Host(L"C:\\Program Files\\Tarn-main\\core.txt")));
  EXPECT_TRUE(stdfs::exists(run.Host(L"C:\\Config.Msi")));

  run.SetFacts(nlohmann::json::object());
  QuietRun::Services().Reset();
  run.ServeModules();
  EXPECT_EQ(run.Run(L"/quiet /log=C:\\out\\q.log"), 0) << run.RunLog();
  EXPECT_EQ(InstalledProducts(), kAll3Installed);
  EXPECT_TRUE(stdfs::exists(run.Host(kApp)));
  EXPECT_FALSE(stdfs::exists(run.Host(L"C:\\Config.Msi")));
  EXPECT_FALSE(Has(QuietRun::Tool("reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress\" "
                                  "/reg:64"),
                   "RollbackScript"));
  // The three products' cached packages, and nothing the killed session staged.
  size_t cached = 0;
  for (const auto& e : stdfs::directory_iterator(run.Host(L"C:\\Windows\\Installer"))) {
    EXPECT_EQ(e.path().extension(), ".msi") << e.path();
    ++cached;
  }
  EXPECT_EQ(cached, 3u);
}

}  // namespace
