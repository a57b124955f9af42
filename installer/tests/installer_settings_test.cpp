/*
 * Checks how the installer's settings are loaded: signatures and validator, the flags and configId
 * read from the document, the merge of an app-config file left by an earlier run, and a check of
 * the document made ahead on another thread. The fixture feeds each InstallerSettingsImpl through
 * a SettingsSources built in memory, so a test chooses the resource texts and the command line.
 * Results are read from the object and from a log file on a simulated machine. The log grows over
 * a whole test, so the loops look only at what each case added.
 */
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <winsim/filesystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using Ordered = JsonSettingsManager::OrderedDocument;
using Sorted = JsonSettingsManager::SortedDocument;
using VeldInstaller::InstallerSettingsImpl;
using VeldInstaller::SettingsSources;
using namespace settings_test;
namespace fs = winsim::filesystem;

namespace {

const char kConfigId[] = "6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934";
const wchar_t kAppConfig[] = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\app-config.json";

// The shipped settings without their signatures, changed, then signed at both levels.
std::string SignedSettings(const std::function<void(Ordered&)>& change = {}) {
  Ordered document = Ordered::parse(ShippedResource("settings.json"));
  document.erase("signature");
  document["applicationSettings"]["immutable"].erase("signature");
  // The change is made before signing, so the altered document still verifies. Tests that need a
  // wrong signature alter the dumped text afterwards.
  if (change) change(document);
  JsonSettingsManager signer;
  EXPECT_TRUE(signer.SignSettings(document, ImmutablePublic(), DocumentPublic()));
  return document.dump(2);
}

// What an earlier run left: its immutable part signed by the build, its mutable part by the run.
std::string AppConfig(const std::string& configId, Ordered mutablePart) {
  JsonSettingsManager signer;
  Ordered immutable = {{"configId", configId}, {"businessModel", "b2c"}, {"terminalServer", 0}, {"version", "1.0"}};
  EXPECT_TRUE(signer.Sign(immutable, ImmutablePublic()));
  // The part is taken by value, so signing it leaves the caller's document unsigned and usable for
  // further files.
  EXPECT_TRUE(signer.Sign(mutablePart, DocumentPublic()));
  Ordered file = {{"applicationSettings", {{"immutable", immutable}, {"mutable", mutablePart}}}};
  return file.dump(1, '\t');
}

class InstallerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Settings Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
  }
  void TearDown() override { Log::LoggerInstance().reset(); }

  // The lambda keeps its own copy of the settings text but reads the validator and the counter
  // through the fixture, so the sources must not outlive the test.
  SettingsSources Sources(const std::string& settings, const std::wstring& commandLine = L"\"C:\\Temp\\setup.exe\"") {
    return SettingsSources{
        [this, settings](WORD id) {
          ++resourceReads;
          // 10005 yields the settings and 10007 the validator; other ids read as empty, as a
          // missing resource would.
          return id == 10005 ? settings : id == 10007 ? validator : std::string();
        },
        [] { return std::wstring(kAppConfig); },
        commandLine,
        {},
    };
  }

  void WriteAppConfig(const std::string& text) {
    fs::create_directories(fs::path(kAppConfig).parent_path());
    fs::ofstream(kAppConfig, std::ios::binary) << text;
  }

  std::string LogText() const {
    // An empty name means that there is no log file to read yet.
    if (logger->GetCurrentFileName().empty()) return std::string();
    fs::ifstream in(logger->GetCurrentFileName(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
    // "aaa". The markers searched for here cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  static Sorted Mutable(const InstallerSettingsImpl& settings) {
    // Going through text into the sorted type makes the comparison independent of the order in
    // which the merge put the members.
    return Sorted::parse(settings.Document()["applicationSettings"]["mutable"].dump());
  }

  // Declared before the logger so that it is destroyed after it: the log file lies on this
  // machine.
  winsim::testing::FreshMachine machine;
  std::shared_ptr<Log::Logger> logger;
  const std::string validator = ShippedResource("validator.json");
  // Counts the reads made through Sources(), so a test can prove that a load touched no resource.
  int resourceReads = 0;
};

}  // namespace

TEST_F(InstallerSettingsTest, ShippedSettingsVerifyWithTheBuildKeys) {
  InstallerSettingsImpl settings(Sources(ShippedResource("settings.json")));
  EXPECT_TRUE(settings.IsSettingsValid());
  EXPECT_TRUE(settings.IsInitialized());
  EXPECT_EQ(settings.GetConfigId(), L"6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934");
  EXPECT_EQ(settings.GetProductName(), L"Tarn PDF Desktop 14");
  EXPECT_FALSE(settings.IsB2B());
  EXPECT_FALSE(settings.IsTerminalServer());
  EXPECT_FALSE(settings.IsConfigIdChanged());
  // The shipped document may cause warnings but no errors; rfind from position 0 tests only the
  // start of the message.
  for (const std::string& message : *settings.GetSettingsErrors()) EXPECT_EQ(message.rfind("Warning. ", 0), 0u);
  EXPECT_NE(LogText().find(std::string("[LoadJsonSettings]: LoadJsonSettings, configId:") + kConfigId),
            std::string::npos);
  EXPECT_EQ(VeldInstaller::GetProductRegistryKey(), L"Software\\Tarn PDF Desktop 14");

  // Concurrent first reads of the configId share one fill.
  std::vector<std::wstring> ids(8);
  std::vector<std::thread> threads;
  // A new object is needed, since the configId of the first one has already been read.
  InstallerSettingsImpl fresh(Sources(ShippedResource("settings.json")));
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = fresh.GetConfigId(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, L"6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934");
}

TEST_F(InstallerSettingsTest, ImmutableFlags) {
  struct Case {
    Ordered businessModel, terminalServer;
    bool b2b, terminal;
  };
  // Only the exact text "b2b" and the integer 1 switch a flag on. "B2B", the floating-point 1.0,
  // the string "1" and the number 1 as business model all read as false, without making the
  // document invalid. A null in this table means that the member is left out.
  const Case cases[] = {{"b2b", 1, true, true}, {"B2B", 0, false, false}, {"b2c", 1.0, false, false},
                        {1, "1", false, false}, {nullptr, nullptr, false, false}};
  for (const Case& c : cases) {
    InstallerSettingsImpl settings(Sources(SignedSettings([&](Ordered& d) {
      auto& immutable = d["applicationSettings"]["immutable"];
      // Both members are erased first, so the null case really tests their absence and not the
      // shipped values.
      immutable.erase("businessModel");
      immutable.erase("terminalServer");
      if (!c.businessModel.is_null()) immutable["businessModel"] = c.businessModel;
      if (!c.terminalServer.is_null()) immutable["terminalServer"] = c.terminalServer;
    })));
    EXPECT_TRUE(settings.IsSettingsValid()) << c.businessModel << c.terminalServer;
    EXPECT_EQ(settings.IsB2B(), c.b2b) << c.businessModel;
    EXPECT_EQ(settings.IsTerminalServer(), c.terminal) << c.terminalServer;
  }

  // A signed document without its application part is read as having no flags, not as a failure
  // of the start-up.
  InstallerSettingsImpl settings(Sources(SignedSettings([](Ordered& d) { d.erase("applicationSettings"); })));
  EXPECT_TRUE(settings.IsSettingsValid());
  EXPECT_TRUE(settings.IsInitialized());
  EXPECT_FALSE(settings.IsB2B());
  // Unlike the flags, the configId has no default: reading it without the application part throws.
  EXPECT_THROW(settings.GetConfigId(), nlohmann::json::exception);
}

TEST_F(InstallerSettingsTest, LoadingOutcomes) {
  struct Case {
    const char* what;
    std::string text;
    bool valid, initialized;
    // Null in this field or the next means that the case does not check it.
    const char* logged;
    const char* settingsError;
    bool configIdReadable;
  };
  std::string outerWrong = SignedSettings();
  {
    Ordered d = Ordered::parse(outerWrong);
    // Changed after signing, so the outer signature no longer fits, while the immutable part is
    // untouched and its configId stays readable.
    d["installerSettings"]["runApplication"] = 0;
    outerWrong = d.dump();
  }
  std::string innerRemoved = SignedSettings();
  {
    Ordered d = Ordered::parse(innerRemoved);
    // The outer signature is left as it was; the case below expects the document to stay valid
    // without the inner one.
    d["applicationSettings"]["immutable"].erase("signature");
    innerRemoved = d.dump();
  }
  // Validity and a readable configId are separate outcomes. A wrong outer signature or a validator
  // error refuses the document but still gives its configId, while a signed document without a
  // configId is valid and throws only when the id is read. In the validator case the bad
  // windowSize is set before signing, so the validator alone can refuse it.
  const Case cases[] = {
      {"signed", SignedSettings(), true, true, "LoadJsonSettings, configId:", nullptr, true},
      {"inner signature removed", innerRemoved, true, true, nullptr, nullptr, true},
      {"outer signature wrong", outerWrong, false, false, "LoadJsonSettings, configId:6F2C9A41", nullptr, true},
      {"validator fails",
       SignedSettings([](Ordered& d) { d["installerSettings"]["ui"]["windowSize"] = "large"; }), false, false, nullptr,
       "Error. \"installerSettings.ui.windowSize\" - should be one of [\"small\" ,\"regular\"]", true},
      {"not JSON", "{\"applicationSettings\":", false, false, "]: LoadJsonSettings failed: ", nullptr, false},
      {"empty resource", "", false, false, nullptr, nullptr, false},
      {"no configId", SignedSettings([](Ordered& d) { d["applicationSettings"]["immutable"].erase("configId"); }), true,
       true, "[W]", nullptr, false},
  };
  for (const Case& c : cases) {
    // Taken before the load, so the search below cannot match a record of an earlier case.
    const size_t logged = LogText().size();
    InstallerSettingsImpl settings(Sources(c.text));
    EXPECT_EQ(settings.IsSettingsValid(), c.valid) << c.what;
    EXPECT_EQ(settings.IsInitialized(), c.initialized) << c.what;
    if (c.logged) {
      EXPECT_NE(LogText().substr(logged).find(c.logged), std::string::npos) << c.what;
    }
    if (c.settingsError) {
      const auto& errors = *settings.GetSettingsErrors();
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.settingsError), errors.end()) << c.what;
    }
    if (c.configIdReadable) {
      EXPECT_EQ(settings.GetConfigId(), L"6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934") << c.what;
    } else {
      EXPECT_THROW(settings.GetConfigId(), nlohmann::json::exception) << c.what;
    }
  }
}

TEST_F(InstallerSettingsTest, BuildAndRegistrationRunsLoadNothing) {
  // The file names another configuration, so IsConfigIdChanged would turn true if one of these
  // runs merged it.
  WriteAppConfig(AppConfig("00000000-0000-0000-0000-000000000000", {{"installationID", "ID-1"}}));
  // The switches are recognised after a dash or a slash, in different letter case, and behind
  // another switch.
  for (const wchar_t* line : {L"\"C:\\Temp\\setup.exe\" -build C:\\out.exe", L"setup.exe /quiet /RegServer",
                              L"\"C:\\Temp\\setup.exe\" /unregserver"}) {
    resourceReads = 0;
    InstallerSettingsImpl settings(Sources(SignedSettings(), line));
    EXPECT_FALSE(settings.IsSettingsValid());
    // Such a run counts as initialized although nothing was loaded or found valid, so callers
    // cannot take one flag for the other.
    EXPECT_TRUE(settings.IsInitialized());
    EXPECT_FALSE(settings.IsB2B());
    EXPECT_FALSE(settings.IsTerminalServer());
    EXPECT_FALSE(settings.IsConfigIdChanged());
    EXPECT_TRUE(settings.Document().is_null());
    EXPECT_EQ(resourceReads, 0);
    EXPECT_THROW(settings.GetConfigId(), nlohmann::json::exception);
  }
}

TEST_F(InstallerSettingsTest, EarlierAppConfigIsMergedIntoTheDocument) {
  const Sorted shipped = Sorted::parse(ShippedResource("settings.json"))["applicationSettings"]["mutable"];
  // Builds the expected result from a copy of the shipped mutable part, so a case states only what
  // the merge changes.
  auto with = [&](std::function<void(Sorted&)> f) {
    Sorted m = shipped;
    f(m);
    return m;
  };
  std::string lowerId = kConfigId;
  for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Shows three fates in a merge: "legacy" is dropped in each case, appTrack is taken over only
  // when the configuration counts as the same, and installationID and downloadParams survive a
  // change of configuration too.
  const Ordered earlier = {{"appTrack", 0},
                           {"legacy", 1},
                           {"installationID", "ID-1"},
                           {"downloadParams", {{"partner", "p1"}}}};

  std::string tamperedMutable = AppConfig(lowerId, earlier);
  {
    Ordered d = Ordered::parse(tamperedMutable);
    // Earlier.appTrack was signed as 0; turning it into 1 breaks the mutable signature, and then
    // nothing of the file is taken over.
    d["applicationSettings"]["mutable"]["appTrack"] = 1;
    tamperedMutable = d.dump();
  }
  std::string unverifiedImmutable = AppConfig("11111111-2222-3333-4444-555555555555", earlier);
  {
    Ordered d = Ordered::parse(unverifiedImmutable);
    // The id differs from the shipped one, but with a broken signature it is not believed. The
    // case expects no change of configuration, so appTrack is taken over as well.
    d["applicationSettings"]["immutable"]["signature"] = "AAAA";
    unverifiedImmutable = d.dump();
  }

  std::string deep = "{\"applicationSettings\":";
  // The loop starts at 1 because the text already opens one object: 1 + 199,999 opening braces
  // match the 200,000 closing ones. The text is well-formed, so only its depth can be the reason
  // to refuse it.
  for (int i = 1; i < 200000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(200000, '}');

  struct Case {
    const char* what;
    std::string file;  // empty: no file
    Sorted mutablePart;
    bool configIdChanged;
    size_t errorRecords;
  };
  // In the signature case, both spellings of the member are kept out of the result, and
  // "installationid" lands in the member spelled installationID. The overlong file is a
  // well-formed string of 6,291,456 spaces, so its length is what gets it refused. A missing file
  // is normal and leaves no record.
  const Case cases[] = {
      {"same configuration, other letter case", AppConfig(lowerId, earlier),
       with([](Sorted& m) {
         m["appTrack"] = 0;
         m["installationID"] = "ID-1";
         m["downloadParams"] = {{"partner", "p1"}};
       }),
       false, 0},
      {"another configuration", AppConfig("00000000-0000-0000-0000-000000000000", earlier),
       with([](Sorted& m) {
         m["installationID"] = "ID-1";
         m["downloadParams"] = {{"partner", "p1"}};
       }),
       true, 0},
      {"signature members in any case",
       AppConfig(kConfigId, {{"Signature", "a"}, {"SIGNATURE", "b"}, {"installationid", "ID-2"}}),
       with([](Sorted& m) { m["installationID"] = "ID-2"; }), false, 0},
      // Refused, with a record that says so.
      {"mutable signature does not verify", tamperedMutable, shipped, false, 1},
      {"unverified immutable part counts as the same configuration", unverifiedImmutable,
       with([](Sorted& m) {
         m["appTrack"] = 0;
         m["installationID"] = "ID-1";
         m["downloadParams"] = {{"partner", "p1"}};
       }),
       false, 0},
      {"not JSON", "{\"applicationSettings\": [", shipped, false, 1},
      // Any user may write the file: a deep or endless one is an error like any other damage.
      {"nested 200 000 levels", deep, shipped, false, 1},
      {"longer than a document", "\"" + std::string(6 << 20, ' ') + "\"", shipped, false, 1},
      {"no file", "", shipped, false, 0},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The error_code overload is used because there may be no file to remove, as in the first
    // case.
    fs::remove(kAppConfig, ec);
    if (!c.file.empty()) WriteAppConfig(c.file);
    const size_t before = Count(LogText(), "[PatchExistentSettings]");
    InstallerSettingsImpl settings(Sources(SignedSettings()));
    EXPECT_TRUE(settings.IsSettingsValid()) << c.what;
    EXPECT_EQ(Mutable(settings), c.mutablePart) << c.what;
    EXPECT_EQ(settings.IsConfigIdChanged(), c.configIdChanged) << c.what;
    const std::string log = LogText();
    // The difference counts only this case's records: a refused file leaves exactly one, an
    // accepted or absent file none.
    EXPECT_EQ(Count(log, "[PatchExistentSettings]") - before, c.errorRecords) << c.what;
    if (c.errorRecords) {
      EXPECT_NE(log.find("[E]"), std::string::npos) << c.what;
    }
  }
}

// The process's document checked ahead (on a thread of the run's start) is what the load of that
// same document takes: the outcome is the one the load's own check gives (validity, document,
// errors, records, written by the load), and a load of another document or validator checks for
// itself. A load meeting the check under way waits for it; one that comes before it began makes
// the check itself and the check ahead then reads nothing.
TEST_F(InstallerSettingsTest, TheDocumentCheckedAheadIsTheLoadsOwnOutcome) {
  std::string outerWrong = SignedSettings();
  {
    Ordered d = Ordered::parse(outerWrong);
    d["installerSettings"]["runApplication"] = 0;
    outerWrong = d.dump();
  }
  const std::string signedText = SignedSettings();
  const std::string notJson = "{\"applicationSettings\":";
  struct Case {
    const char* what;
    std::string ahead, aheadValidator;  // what the check ahead reads
    std::string loaded;                 // what the load reads, with the shipped validator
  } cases[] = {
      {"signed", signedText, validator, signedText},
      {"outer signature wrong", outerWrong, validator, outerWrong},
      {"not JSON", notJson, validator, notJson},
      {"another document loaded", signedText, validator, outerWrong},
      {"another validator checked ahead", signedText, "{\"broken\"", signedText},
  };
  // These sources are shared by the whole process, and CheckDocumentAhead takes no others. They
  // are saved here and put back at the end.
  SettingsSources& process = SettingsSources::Process();
  const SettingsSources saved = process;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built before the mark is set, so it shows the outcome of a load that checks for itself.
    InstallerSettingsImpl reference(Sources(c.loaded));
    process = Sources(c.ahead);
    process.resourceText = [&c](WORD id) { return id == 10005 ? c.ahead : id == 10007 ? c.aheadValidator : ""; };
    // The mark comes before the thread starts. Joining the thread at once means that the result is
    // ready when the load below asks for it.
    InstallerSettingsImpl::MarkDocumentCheckAhead();
    std::thread(InstallerSettingsImpl::CheckDocumentAhead).join();

    // Measured after the check ahead has finished, so the failure record counted below must have
    // been written by the load itself, and only once.
    const size_t logged = LogText().size();
    InstallerSettingsImpl settings(Sources(c.loaded));
    EXPECT_EQ(settings.IsSettingsValid(), reference.IsSettingsValid());
    EXPECT_EQ(settings.IsInitialized(), reference.IsInitialized());
    EXPECT_EQ(settings.Document(), reference.Document());
    EXPECT_EQ(*settings.GetSettingsErrors(), *reference.GetSettingsErrors());
    const std::string records = LogText().substr(logged);
    EXPECT_EQ(Count(records, "LoadJsonSettings failed: "), c.loaded == notJson ? 1u : 0u) << records;
  }

  // The check under way holds the load until it ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the checking thread raises it while the test thread polls it.
  std::atomic<int> aheadReads{0};
  process.resourceText = [&](WORD id) {
    ++aheadReads;
    // Stops the check in the middle, at the validator. The document has to be read first: if the
    // validator came first, the count would stay at 1 and the polling loop below would never end.
    if (id == 10007) released.wait();
    return id == 10005 ? signedText : id == 10007 ? validator : std::string();
  };
  InstallerSettingsImpl::MarkDocumentCheckAhead();
  std::thread checker(InstallerSettingsImpl::CheckDocumentAhead);
  while (aheadReads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    InstallerSettingsImpl settings(Sources(signedText));
    EXPECT_TRUE(settings.IsSettingsValid());
    loaded = true;
  });
  // Gives the loader time to finish if it does not wait. A slow machine can make this check miss
  // such a fault, but cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(loaded.load());
  // Must come before the joins: the checker is blocked on this promise and the loader on the
  // checker, so joining first would hang.
  release.set_value();
  checker.join();
  loader.join();
  EXPECT_TRUE(loaded.load());

  // A load before the check began: the check ahead comes too late and reads nothing.
  aheadReads = 0;
  // Only the mark is set here, with no thread running yet, so the load finds a check that was
  // announced but not begun. It reads its own sources, which leaves aheadReads to count the late
  // check alone.
  InstallerSettingsImpl::MarkDocumentCheckAhead();
  {
    InstallerSettingsImpl settings(Sources(signedText));
    EXPECT_TRUE(settings.IsSettingsValid());
  }
  std::thread(InstallerSettingsImpl::CheckDocumentAhead).join();
  EXPECT_EQ(aheadReads.load(), 0);
  // The lambda in the process's sources refers to locals of this test, so it must be replaced
  // before they go out of scope.
  process = saved;
}
