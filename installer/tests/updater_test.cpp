// The update check against the fake update service: the order of its short cuts, the signed
// hand-over file, the answer's version, link and publishers, and the failures of each step.
#include "CommandLineArgs.h"
#include "InstallerFolders.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "Request_CheckForUpdates.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"
#include "TrustedPublishers.h"
#include "Updater.h"

#include <fake_services.h>
#include <fresh_machine.h>

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
#include <functional>
#include <sstream>

using VeldInstaller::UpdaterImpl;
using VeldInstaller::UpdaterSources;
using winsim::testing::FreshMachine;

namespace {

const char kInfoPath[] = "/api/v1/products/info";

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

class TestSettings : public http::Settings {
 public:
  std::string GetUserAgent() override { return "updater test"; }
  bool VerifyPeer() override { return verify; }
  std::string GetSslTag() override { return std::string(); }
  std::vector<http::Proxy> GetProxies(const std::string&) override { return {}; }
  http::ProxyCredentials GetProxyCredentials(const http::Proxy&) override { return {}; }
  bool verify = true;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool curlReady = (http::GlobalInit(), true);
    (void)curlReady;
    const std::string https = std::to_string(Services().Ports().https);
    // The build's update host leads to the fake service from this machine.
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network", {{"hosts", {{NetworkHost(), "127.0.0.1:" + https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    VeldInstaller::detail::ResetInstallerFolders();
    Services().Reset();
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Trace, 20971520, 50);
    Log::LoggerInstance() = logger;
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    VeldInstaller::detail::ResetInstallerFolders();
  }

  static std::string NetworkHost() {
    std::string url = GetUpdateServiceUrl(false);
    url = url.substr(url.find("://") + 3);
    return url.substr(0, url.find('/'));
  }

  std::unique_ptr<UpdaterImpl> MakeUpdater() {
    UpdaterSources s = UpdaterSources::Process();
    s.httpSettings = [this] { return settings; };
    s.configId = [] { return std::wstring(L"cfg-7"); };
    s.downloadParameter = [](const std::wstring&) { return std::wstring(); };
    return std::make_unique<UpdaterImpl>(s);
  }

  // An answer offering `version` from the fake download server, with these publishers in clear.
  void Offer(const std::string& version, nlohmann::json publishers = nlohmann::json::array(), int times = 1) {
    Services().Script({{"path", kInfoPath},
                       {"times", times},
                       {"update",
                        {{"version", version},
                         {"downloadLink", Services().Url("/TarnPDFDesktop14.exe", "https")},
                         {"publishers", publishers},
                         {"notes", "kept"}}}});
  }
  void Answer(const nlohmann::json& body) { Services().Script({{"path", kInfoPath}, {"times", 1}, {"body", body}}); }
  size_t Asked() { return Services().RequestsTo(kInfoPath).size(); }

  std::string Fresh() {
    std::wstring file = logger->GetCurrentFileName();
    std::ifstream in(winsim::HostPath(file).value_or(""), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::string fresh = all.size() > seen ? all.substr(seen) : std::string();
    seen = all.size();
    return fresh;
  }
  std::string CacheHost() { return machine->Host(VeldInstaller::GetUpdatesInfoPath()); }
  bool CacheExists() { return winsim::filesystem::exists(VeldInstaller::GetUpdatesInfoPath()); }
  nlohmann::json ReadCache() {
    std::ifstream in(CacheHost());
    return nlohmann::json::parse(in);
  }
  void WriteCache(const nlohmann::json& document) { std::ofstream(CacheHost()) << document.dump(4); }
  void SetNoUpdate(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"NoUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  size_t Trusted(const std::wstring& subject) {
    size_t n = 0;
    for (const auto& e : VeldInstaller::TrustedPublishers().Entries()) n += e == subject;
    return n;
  }

  std::unique_ptr<FreshMachine> machine;
  std::shared_ptr<TestSettings> settings = std::make_shared<TestSettings>();
  std::shared_ptr<Log::Logger> logger;
  size_t seen = 0;
};

TEST_F(UpdaterTest, ANewerInstallerIsFoundOnceAndTheRequestCarriesTheRun) {
  Offer("14.1.0.0");
  auto updater = MakeUpdater();
  EXPECT_TRUE(updater->IsNewVersionAvailable(false));
  EXPECT_EQ(updater->NewVersion(), L"14.1.0.0");
  EXPECT_EQ(updater->Response()["notes"], "kept");
  auto sent = Services().RequestsTo(kInfoPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["configId"], "cfg-7");
  EXPECT_EQ(sent[0]["json"]["downloadUrl"], DefaultDownloadBaseUrl());
  std::string log = Fresh();
  EXPECT_NE(log.find("New version is 14.1.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("[IsNewVersionAvailable]: IsNewVersionAvailable Yes"), std::string::npos) << log;

  // A run that found one neither asks again nor looks at the registry switch.
  SetNoUpdate(1);
  EXPECT_TRUE(updater->IsNewVersionAvailable(true));
  EXPECT_EQ(Asked(), 1u);
  EXPECT_EQ(Fresh().find("disabled"), std::string::npos);
}

TEST_F(UpdaterTest, TheRegistrySwitchStopsTheCheckBeforeTheCacheAndTheService) {
  Offer("14.1.0.0");
  auto first = MakeUpdater();
  ASSERT_TRUE(first->IsNewVersionAvailable(false));
  first->SaveResponseToFile();
  ASSERT_TRUE(CacheExists());
  SetNoUpdate(1);
  auto updater = MakeUpdater();
  EXPECT_FALSE(updater->IsNewVersionAvailable(true));
  EXPECT_TRUE(CacheExists());
  EXPECT_EQ(Asked(), 1u);
  EXPECT_NE(Fresh().find("[IsNewVersionAvailable]: Installer Update disabled!"), std::string::npos);
}

TEST_F(UpdaterTest, TheHandOverFileIsSignedReadOnceAndRefusedWhenEdited) {
  Offer("14.1.0.0");
  auto first = MakeUpdater();
  ASSERT_TRUE(first->IsNewVersionAvailable(false));
  first->SaveResponseToFile();
  first->SaveResponseToFile();  // a second save replaces the first, with one signature
  nlohmann::json saved = ReadCache();
  ASSERT_TRUE(saved["signature"].is_string());
  EXPECT_EQ(saved["notes"], "kept");
  JsonSettingsManager manager;
  EXPECT_TRUE(manager.VerifySignature(saved, Base64Decode(VeldInstaller::Keys::kDocumentPrivateKey)));

  // Re-indented and reordered, it still loads; the service is not asked and the file is gone.
  WriteCache(saved);
  auto next = MakeUpdater();
  EXPECT_TRUE(next->IsNewVersionAvailable(true));
  EXPECT_EQ(Asked(), 1u);
  EXPECT_FALSE(CacheExists());
  EXPECT_EQ(next->NewVersion(), L"14.1.0.0");

  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    bool logged;
  };
  const Case cases[] = {
      {"a changed link", [](nlohmann::json& d) { d["downloadLink"] = "https://elsewhere.example/x.exe"; }, false},
      {"no signature", [](nlohmann::json& d) { d.erase("signature"); }, false},
      {"a signature that is no text", [](nlohmann::json& d) { d["signature"] = 7; }, false},
  };
  for (const auto& c : cases) {
    nlohmann::json edited = saved;
    c.edit(edited);
    WriteCache(edited);
    Services().Reset();
    Answer({{"downloadLink", ""}, {"version", {{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101}}}});
    Fresh();
    auto updater = MakeUpdater();
    EXPECT_FALSE(updater->IsNewVersionAvailable(true)) << c.what;
    EXPECT_EQ(Asked(), 1u) << c.what;
    EXPECT_FALSE(CacheExists()) << c.what;
    EXPECT_EQ(Fresh().find("[E]"), std::string::npos) << c.what;
  }
  // Not JSON, nested deeper than any answer (its copy for the check would end the run), and
  // longer than any answer: each refused and removed, and the service asked.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  for (const std::string& text : {std::string("{not json"), "{\"signature\":\"x\",\"deep\":" + deep + "}",
                                  "{\"signature\":\"x\",\"long\":\"" + std::string(5u << 20, 'a') + "\"}"}) {
    std::ofstream(CacheHost()) << text;
    Services().Reset();
    Answer({{"downloadLink", ""}, {"version", {{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101}}}});
    auto broken = MakeUpdater();
    EXPECT_FALSE(broken->IsNewVersionAvailable(true)) << text.substr(0, 30);
    EXPECT_EQ(Asked(), 1u) << text.substr(0, 30);
    EXPECT_FALSE(CacheExists()) << text.substr(0, 30);
    EXPECT_NE(Fresh().find("[E]"), std::string::npos) << text.substr(0, 30);
  }

  // Nothing held: nothing written, an earlier file kept.
  WriteCache(saved);
  MakeUpdater()->SaveResponseToFile();
  EXPECT_EQ(ReadCache(), saved);
}

TEST_F(UpdaterTest, TheAnswersVersionDecidesAsNumbers) {
  struct Case {
    nlohmann::json version;
    bool newer;
    std::wstring kept;  // m_NewVersion afterwards
    const char* logged;
  };
  const Case cases[] = {
      {{{"major", 14}, {"minor", 1}, {"build", 0}, {"revision", 0}}, true, L"14.1.0.0", "New version is 14.1.0.0"},
      {{{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3100}}, false, L"14.0.355.3100",
       "version mismatch, local 14.0.355.3101 remote 14.0.355.3100"},
      {{{"major", 14}, {"minor", 0}, {"build", 1000}, {"revision", 0}}, true, L"14.0.1000.0", "New version is"},
      {{{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101.9}}, false, L"14.0.355.3101",
       "version mismatch, local 14.0.355.3101 remote 14.0.355.3101"},
      {{{"major", 14}, {"minor", 0}, {"build", 355}}, false, L"0.0.0.0", "type must be number, but is null"},
      {{{"major", 14}, {"minor", 0}, {"build", "355"}, {"revision", 1}}, false, L"0.0.0.0", "type must be number"},
      // A negative part would wrap to the highest version there is.
      {{{"major", -1}, {"minor", 0}, {"build", 0}, {"revision", 0}}, false, L"0.0.0.0", "out of range"},
  };
  for (const auto& c : cases) {
    Fresh();
    Answer({{"downloadLink", Services().Url("/x.exe", "https")}, {"version", c.version}});
    auto updater = MakeUpdater();
    EXPECT_EQ(updater->IsNewVersionAvailable(false), c.newer) << c.version.dump();
    EXPECT_EQ(updater->NewVersion(), c.kept) << c.version.dump();
    std::string log = Fresh();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.version.dump() << "\n" << log;
  }

  // A missing version becomes {"major": null} in the kept answer, and so in the hand-over.
  Answer({{"downloadLink", ""}});
  auto updater = MakeUpdater();
  EXPECT_FALSE(updater->IsNewVersionAvailable(false));
  EXPECT_EQ(updater->Response()["version"], (nlohmann::json{{"major", nullptr}}));
  updater->SaveResponseToFile();
  EXPECT_EQ(ReadCache()["version"], (nlohmann::json{{"major", nullptr}}));

  // An answer that is no object: the publishers and the link cannot be read, the version check
  // says no in silence.
  Answer(nlohmann::json::array({1, 2}));
  Fresh();
  auto arrayAnswer = MakeUpdater();
  EXPECT_FALSE(arrayAnswer->IsNewVersionAvailable(false));
  std::string log = Fresh();
  EXPECT_EQ(CountOf(log, "[E]"), 2u) << log;
  EXPECT_EQ(log.find("version mismatch"), std::string::npos);
}

// The service's ordinary answer when nothing newer exists carries its version and no link: no
// error is logged for it, only the Warning for a version that is not newer.
TEST_F(UpdaterTest, TheAnswerWithoutAnOfferLogsNoError) {
  for (const nlohmann::json& answer :
       {nlohmann::json{{"version", {{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101}}}},
        nlohmann::json{{"version", {{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101}}},
                       {"downloadLink", nullptr}}}) {
    Answer(answer);
    Fresh();
    auto updater = MakeUpdater();
    EXPECT_FALSE(updater->IsNewVersionAvailable(false)) << answer.dump();
    EXPECT_EQ(updater->DownloadLink(), L"");
    const std::string log = Fresh();
    EXPECT_EQ(log.find("[E]"), std::string::npos) << log;
    EXPECT_NE(log.find("[W]"), std::string::npos) << log;
    EXPECT_NE(log.find("version mismatch, local 14.0.355.3101 remote 14.0.355.3101"), std::string::npos) << log;
  }
  // A link of another type is still an error of the answer.
  Answer({{"version", {{"major", 14}, {"minor", 0}, {"build", 355}, {"revision", 3101}}}, {"downloadLink", 7}});
  Fresh();
  MakeUpdater()->IsNewVersionAvailable(false);
  EXPECT_NE(Fresh().find("[E]"), std::string::npos);
}

TEST_F(UpdaterTest, TheLinkIsTakenUnlessEmptyOrFakeAndItsServerMustAnswer) {
  const std::string reachable = Services().Url("/TarnPDFDesktop14.exe", "https");
  const nlohmann::json newer = {{"major", 15}, {"minor", 0}, {"build", 0}, {"revision", 0}};
  struct Case {
    nlohmann::json link;
    std::wstring kept;
    bool result;
  };
  const Case cases[] = {
      {reachable, winsim::FromUtf8(reachable), true},
      {"", L"", false},
      {"fake", L"", false},  // no link to test: the connection test fails on it
      {nullptr, L"", false},
      {42, L"", false},
      {"https://127.0.0.1:1/TarnPDFDesktop14.exe", L"https://127.0.0.1:1/TarnPDFDesktop14.exe", false},
      // Only an https link may bring the next installer: a plain or a file link is no link.
      {Services().Url("/TarnPDFDesktop14.exe", "http"), L"", false},
      {"file:///etc/hostname", L"", false},
      {"HTTPS://", L"", false},
  };
  for (const auto& c : cases) {
    nlohmann::json answer = {{"version", newer}};
    if (!c.link.is_null()) answer["downloadLink"] = c.link;
    Answer(answer);
    Fresh();
    auto updater = MakeUpdater();
    EXPECT_EQ(updater->IsNewVersionAvailable(false), c.result) << c.link.dump();
    EXPECT_EQ(updater->DownloadLink(), c.kept) << c.link.dump();
    std::string log = Fresh();
    if (!c.result) {
      EXPECT_NE(log.find("IsNewVersionAvailable failed. Failed to detect connection to \"" + winsim::ToUtf8(c.kept) +
                         "\". Error: "),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(UpdaterTest, NoAnswerNamesWhomToTrust) {
  // The entries are encrypted for a key every installer carries: whoever answers for the
  // service could write them, so the built-in signers stay the only ones.
  const std::wstring a = L"C=DE, O=Publisher A, CN=Publisher A";
  const std::wstring stranger = L"C=XX, S=Nowhere, L=Nowhere, O=Stranger Software, CN=Stranger Software";
  const auto builtIn = VeldInstaller::TrustedPublishers().Entries();
  Services().Script({{"path", kInfoPath},
                     {"times", 1},
                     {"update",
                      {{"version", "14.1.0.0"},
                       {"downloadLink", Services().Url("/TarnPDFDesktop14.exe", "https")},
                       {"publishers", {winsim::ToUtf8(a), 17, winsim::ToUtf8(stranger)}}}}});
  auto updater = MakeUpdater();
  EXPECT_TRUE(updater->IsNewVersionAvailable(false));
  EXPECT_EQ(Trusted(a), 0u);
  EXPECT_EQ(Trusted(stranger), 0u);
  EXPECT_EQ(VeldInstaller::TrustedPublishers().Entries(), builtIn);
  EXPECT_EQ(CountOf(Fresh(), "[AddPublishers]: AddPublishers. The answer names 3 publishers"), 1u);
  // Nor through the hand-over file.
  updater->SaveResponseToFile();
  MakeUpdater()->IsNewVersionAvailable(true);
  EXPECT_EQ(VeldInstaller::TrustedPublishers().Entries(), builtIn);

  // Without "publishers" the kept answer shows the member it looked for, as the file keeps it.
  Answer({{"downloadLink", ""}, {"version", {{"major", 1}, {"minor", 0}, {"build", 0}, {"revision", 0}}}});
  auto plain = MakeUpdater();
  plain->IsNewVersionAvailable(false);
  EXPECT_TRUE(plain->Response().contains("publishers"));
  EXPECT_TRUE(plain->Response()["publishers"].is_null());
}

TEST_F(UpdaterTest, AFailedRequestKeepsWhatTheUpdaterHeld) {
  Offer("14.1.0.0");
  auto updater = MakeUpdater();
  ASSERT_TRUE(updater->GetUpdates());
  const nlohmann::json held = updater->Response();
  struct Case {
    nlohmann::json script;
    const char* logged;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", "maintenance"}}, "Request_CheckForUpdates failed. Error 500 maintenance"},
      {{{"body", "<html>not json</html>"}}, "Request_CheckForUpdates failed. [json.exception.parse_error"},
      {{{"cut_after", 0}, {"body", "{\"a\":1}"}}, "Request_CheckForUpdates failed. Error "},
  };
  for (const auto& c : cases) {
    nlohmann::json entry = c.script;
    entry["path"] = kInfoPath;
    entry["times"] = 1;
    Services().Script(entry);
    Fresh();
    EXPECT_FALSE(updater->GetUpdates()) << c.logged;
    EXPECT_EQ(updater->Response(), held) << c.logged;
    std::string log = Fresh();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace

namespace {

struct HandOverRow {
  const wchar_t* commandLine;
  const wchar_t* carried;
};

TEST(SelfUpdateHandOverTest, TheCopyCarriesWhatTheUserAskedForAndNothingElse) {
  const HandOverRow rows[] = {
      {L"copy.exe /update=start", L" /update=finish /second-instance"},
      {L"copy.exe /modify /app-was-running /update=start", L" /update=finish /second-instance /app-was-running /modify"},
      {L"copy.exe /update=start /install-modules=\"edit,ocr\" /uninstall",
       L" /update=finish /second-instance /install-modules=\"edit,ocr\""},
      {L"copy.exe /update=start /install-modules=edit", L" /update=finish /second-instance /install-modules=\"edit\""},
      {L"copy.exe /uninstall=quiet /modify /update=start", L" /update=finish /second-instance /uninstall"},
      {L"copy.exe /app-update /update=start", L" /update=finish /second-instance /app-update"},
      {L"copy.exe /app-update=2 /installer-update /update=start /log=C:\\x.log /desktop_shortcut=0",
       L" /update=finish /second-instance /app-update=2 /installer-update"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(VeldInstaller::HandOverSwitches(CommandLineArgs(row.commandLine)), row.carried) << row.commandLine;
}

// Each link of the chain reads what the one before it read: the first installer hands its own
// arguments (in lower case) to the copy, the copy hands the user's request to the new installer.
TEST(SelfUpdateHandOverTest, EveryLinkReadsTheRequestAsTheFirstOneReadIt) {
  const wchar_t* const carried[] = {L"/install-modules", L"/uninstall", L"/modify", L"/app-update",
                                    L"/app-was-running", L"/installer-update"};
  const wchar_t* const rows[] = {
      L"/install-modules=ocr-tess",
      L"/install-modules=\"ocr-tess\"",
      L"/install-modules=\"edit, ocr\" /app-was-running",
      L"/install-modules=\"say \\\"edit\\\"\"",
      L"/install-modules=\"C:\\Some Folder\\\\\"",
      L"/modify /log=\"C:\\My Logs\\q.log\"",
      L"/uninstall /log=C:\\out\\q.log",
      L"/uninstall=quiet",
      L"/app-update=3 /app-was-running",
      L"/app-update",
      L"/app-update=\"1\" /installer-update",
  };
  for (const wchar_t* row : rows) {
    SCOPED_TRACE(winsim::ToUtf8(row));
    const CommandLineArgs first(std::wstring(L"\"C:\\Setup\\TarnPDFDesktop14.exe\" ") + row);
    std::wstring lowered = row;
    for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
    const CommandLineArgs copy(L"\"C:\\Temp\\TarnPDFDesktop14.exe\" /update=start " + lowered);
    EXPECT_EQ(copy.GetValue(L"/log"), first.GetValue(L"/log"));
    const CommandLineArgs last(L"\"C:\\Temp\\new\\TarnPDFDesktop14.exe\"" + VeldInstaller::HandOverSwitches(copy));
    EXPECT_EQ(last.GetValue(L"/update"), L"finish");
    EXPECT_TRUE(last.HasSwitch(L"/second-instance"));
    // One request of the four goes on, the first of the table's order.
    bool requestCarried = false;
    for (const wchar_t* name : carried) {
      const bool request = std::wstring(name) != L"/app-was-running" && std::wstring(name) != L"/installer-update";
      if (request && requestCarried) {
        EXPECT_FALSE(last.HasSwitch(name)) << winsim::ToUtf8(name);
        continue;
      }
      EXPECT_EQ(last.HasSwitch(name), first.HasSwitch(name)) << winsim::ToUtf8(name);
      // "/uninstall=quiet" goes on as the removal's first page.
      if (std::wstring(name) != L"/uninstall") {
        EXPECT_EQ(last.GetValue(name), first.GetValue(name)) << winsim::ToUtf8(name);
      }
      requestCarried = requestCarried || (request && first.HasSwitch(name));
    }
  }
  // The application's request over COM, as COM_Installer hands it to the copy.
  const CommandLineArgs com(L"\"C:\\Temp\\TarnPDFDesktop14.exe\" /update=start /install-modules=" +
                            CommandLineArgs::QuoteValue(L"ocr-tess"));
  EXPECT_EQ(CommandLineArgs(L"n" + VeldInstaller::HandOverSwitches(com)).GetValue(L"/install-modules"), L"ocr-tess");
}

TEST(SelfUpdateHandOverTest, TheSilentRunHandsOnEverythingAfterItsProgramName) {
  const HandOverRow rows[] = {
      {L"\"C:\\p\\TarnPDFDesktop14.exe\" /quiet", L" /quiet"},
      {L"C:\\p\\TarnPDFDesktop14.exe /quiet /log=C:\\l.txt", L" /quiet /log=C:\\l.txt"},
      // Letter case and a folder named like a program do not move where the name ends.
      {L"\"C:\\P\\TARNPDFDESKTOP14.EXE\" /quiet", L" /quiet"},
      {L"\"C:\\a.exe dir\\TarnPDFDesktop14.exe\" /quiet", L" /quiet"},
      {L"C:\\p\\TarnPDFDesktop14.exe", L""},
      // An unquoted path with blanks ends where the program's own path ends, in any letter case.
      {L"C:\\Program Files\\Tarn\\TarnPDFDesktop14.exe /quiet", L" /quiet"},
      {L"c:\\program files\\tarn\\tarnpdfdesktop14.EXE /quiet /log=C:\\l.txt", L" /quiet /log=C:\\l.txt"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(VeldInstaller::ArgumentsAfterProgram(row.commandLine, L"C:\\Program Files\\Tarn\\TarnPDFDesktop14.exe"),
              row.carried)
        << row.commandLine;
}

TEST(UpdateMutexTest, OneProcessTakesItOnceAndGivesItBack) {
  FreshMachine machine;
  EXPECT_FALSE(VeldInstaller::IsUpdateRun());
  ASSERT_TRUE(VeldInstaller::TryRunUpdate());
  EXPECT_TRUE(VeldInstaller::TryRunUpdate());  // already ours
  EXPECT_TRUE(VeldInstaller::IsUpdateRun());
  HANDLE other = CreateMutexW(nullptr, TRUE, L"TarnPDFDesktop14 Installer Update Mutex");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(other);
  VeldInstaller::ReleaseUpdateMutex();
  EXPECT_FALSE(VeldInstaller::IsUpdateRun());
  VeldInstaller::ReleaseUpdateMutex();  // only a Warning
  other = CreateMutexW(nullptr, TRUE, L"TarnPDFDesktop14 Installer Update Mutex");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(other);
}

}  // namespace

// The copy's and the silent run's failures: each ends as an UpdateError or exit code, with the
// mutex given back.
TEST_F(UpdaterTest, TheNewInstallersFailuresEndTheUpdateWithTheirTexts) {
  struct Row {
    const char* name;
    nlohmann::json answer;
    nlohmann::json served;  // the script of the download, or null
    const wchar_t* message;
    int quietCode;
  } rows[] = {
      {"up to date", {{"version", "14.0.355.3101"}, {"downloadLink", Services().Url("/i.exe", "https")}}, nullptr,
       L"Update warning. Installer is already up to date.", -1},
      // The check's connection test already refuses an empty link: the copy sees nothing newer.
      {"no link", {{"version", "14.1.0.0"}, {"downloadLink", ""}}, nullptr,
       L"Update warning. Installer is already up to date.", 5},
      {"not signed", {{"version", "14.1.0.0"}, {"downloadLink", Services().Url("/i.exe", "https")}},
       {{"path", "/i.exe"}, {"body", "not a program"}},
       L"The installation process was interrupted. Installer signature is invalid.", 1},
      {"gone", {{"version", "14.1.0.0"}, {"downloadLink", Services().Url("/i.exe", "https")}},
       {{"path", "/i.exe"}, {"status", 404}}, nullptr, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool quiet : {false, true}) {
      if (quiet && row.quietCode < 0) continue;
      Services().Reset();
      std::error_code ec;
      winsim::filesystem::remove(VeldInstaller::GetUpdatesInfoPath(), ec);
      Services().Script({{"path", kInfoPath}, {"update", row.answer}});
      if (!row.served.is_null()) Services().Script(row.served);
      auto updater = MakeUpdater();
      if (quiet) {
        // The empty link is caught by the check's connection test; the road itself must refuse it too.
        updater->IsNewVersionAvailable(false);
        EXPECT_EQ(updater->BeginUpdateInstallerForQuietMode(), row.quietCode);
        EXPECT_EQ(updater->EndUpdateInstallerForQuietMode(), RunNewInstallerFail);
        continue;
      }
      try {
        updater->EndUpdateInstaller();
        ADD_FAILURE() << "no error";
      } catch (const VeldInstaller::UpdateError& e) {
        if (row.message) {
          EXPECT_EQ(e.Technical(), row.message);
        } else {
          EXPECT_NE(e.Technical().find(L"404"), std::wstring::npos) << winsim::ToUtf8(e.Technical());
        }
        EXPECT_FALSE(e.UserText().empty());
      }
      EXPECT_FALSE(VeldInstaller::IsUpdateRun());
    }
  }
}

namespace {

// The user can write the temporary folder: a link put where the update's download folder goes
// would lead the elevated download elsewhere. Nothing is fetched, nothing lands there.
TEST_F(UpdaterTest, ADownloadFolderThatIsALinkIsNotUsed) {
  winsim::filesystem::create_directories(L"C:\\Victim");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "copy");
    Services().Reset();
    Offer("14.1.0.0");
    Services().Script({{"path", "/TarnPDFDesktop14.exe"}, {"body", "not a program"}});
    winsim::testing::PlantLink(VeldInstaller::GetInstallerTempDir() + L"\\14.1.0.0", machine->Host(L"C:\\Victim"));
    auto updater = MakeUpdater();
    ASSERT_TRUE(updater->IsNewVersionAvailable(false));
    if (quiet) {
      EXPECT_EQ(updater->BeginUpdateInstallerForQuietMode(), DownloadInstallerFail);
    } else {
      try {
        updater->EndUpdateInstaller();
        ADD_FAILURE() << "no error";
      } catch (const VeldInstaller::UpdateError& e) {
        EXPECT_EQ(e.Technical(), L"The installation process was interrupted");
      }
    }
    EXPECT_TRUE(winsim::filesystem::is_empty(L"C:\\Victim"));
    EXPECT_TRUE(Services().RequestsTo("/TarnPDFDesktop14.exe").empty() ||
                Services().RequestsTo("/TarnPDFDesktop14.exe")[0]["method"] != "GET");
  }
}

}  // namespace
