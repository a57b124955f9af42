#include "BugReport.h"
#include "CrashDumpFile.h"
#include "InstallerResources.h"
#include "ProcUtil.h"
#include "TelemetryBuildSettings.h"

#include <HttpClient.h>
#include <Log.h>

#include <fake_services.h>
#include <fresh_machine.h>

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace VeldInstaller;

namespace {

e2e::FakeServices& Services() {
  static e2e::FakeServices services;
  return services;
}

const char* const kMembers[] = {"Title", "Description", "ProductName", "ProductVersion", "TesterName", "TesterEmail",
                                "WindowsVersion", "MSOffice", "IEVersion", "FirefoxVersion", "DefaultBrowser", "CPU",
                                "RAM", "InstalledPath", "AvailableSpace", "LicenseKey", "AttachName", "Data",
                                "RegistrySize", "CurrLan"};

class BugReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool curlReady = (http::GlobalInit(), true);
    (void)curlReady;
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    machine_ = std::make_unique<winsim::testing::FreshMachine>();
    std::string error;
    if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) ADD_FAILURE() << error;
    Services().Reset();
    std::string base = Services().Url("", "https");
    BugReportTesting::SetBaseUrl(winsim::FromUtf8(base));
    CrashDumpTesting::SetFolder(L"C:\\Program Files (x86)\\Tarn PDF Desktop 14\\Installer");
    logger_ = std::make_shared<Log::Logger>(L"C:\\Logs", Log::Level::Info, 20971520, 50);
    Log::LoggerInstance() = logger_;
    LOG_RECORD(Log::Level::Info, L"inst") << "the run's log";
  }
  void TearDown() override {
    BugReportTesting::SetBaseUrl(L"");
    CrashDumpTesting::SetFolder(L"");
    Log::LoggerInstance().reset();
    logger_.reset();
    machine_.reset();
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }
  std::string Host(const std::wstring& path) const { return winsim::HostPath(path).value_or(""); }
  void PlaceDump(const std::string& bytes) {
    winsim::filesystem::create_directories(winsim::filesystem::path(GetCrashDumpPath()).parent_path());
    std::ofstream(Host(GetCrashDumpPath()), std::ios::binary) << bytes;
  }
  bool DumpExists() const { return winsim::filesystem::exists(GetCrashDumpPath()); }
  std::string LogText() const {
    std::ifstream in(Host(logger_->GetCurrentFileName()));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  nlohmann::json Bugs() const { return Services().RequestsTo("/service.asmx"); }
  nlohmann::json Uploads() const { return Services().RequestsTo("/AttachManager.ashx"); }

  std::unique_ptr<winsim::testing::FreshMachine> machine_;
  std::shared_ptr<Log::Logger> logger_;
};

}  // namespace

TEST_F(BugReportTest, TheBugCarriesTheDumpAndTheLogFollowsItsId) {
  const std::string dump = std::string("MDMP") + std::string(70000, '\x01') + "\xFF";
  PlaceDump(dump);
  _SendReport(L"a<b & 'c'");
  const auto bugs = Bugs();
  ASSERT_EQ(bugs.size(), 1u);
  const auto& soap = bugs[0]["soap"];
  EXPECT_EQ(soap["valid"], true) << soap.dump();
  EXPECT_EQ(soap["namespace"], TELEMETRY_BUGTRACKER_NAMESPACE);
  EXPECT_EQ(soap["members_in_order"], true);
  auto member = [&](const std::string& name) {
    for (const auto& m : soap["members"])
      if (m["name"] == name) return m;
    return nlohmann::json();
  };
  // Escaped by the installer and again by the envelope: the service keeps the entities.
  EXPECT_EQ(member("Description")["text"], "a&lt;b &amp; &apos;c&apos;");
  EXPECT_EQ(member("Title")["text"], "Tarn PDF Desktop 14 Installer Crash Report");
  EXPECT_EQ(member("ProductName")["text"], "Tarn PDF Desktop 14 Installer");
  EXPECT_EQ(member("ProductVersion")["text"], winsim::ToUtf8(GetInstallerVersion()));
  EXPECT_EQ(member("AttachName")["text"], winsim::ToUtf8(GetCrashDumpFileName()));
  EXPECT_EQ(member("Data")["size"], dump.size());
  EXPECT_EQ(member("Data")["head"], "MDMP");
  EXPECT_EQ(member("CurrLan")["text"], "en");
  EXPECT_EQ(member("TesterName")["nil"], true);
  EXPECT_EQ(member("RAM")["text"], "0");
  EXPECT_EQ(bugs[0]["headers"]["soapaction"], std::string("\"") + TELEMETRY_BUGTRACKER_NAMESPACE + "AddBug\"");

  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& part : uploads[0]["form"]) names.push_back(part["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sendfile[]", "filename", "submit", "bugId", "productName"}));
  const auto& form = uploads[0]["form"];
  EXPECT_EQ(form[1]["text"], winsim::ToUtf8(winsim::filesystem::path(logger_->GetCurrentFileName()).filename().wstring()));
  EXPECT_NE(form[0]["text"].get<std::string>().find("the run's log"), std::string::npos);
  EXPECT_EQ(form[2]["text"], "send");
  EXPECT_EQ(form[3]["text"], std::to_string(soap["bug_id"].get<int>()));
  EXPECT_EQ(form[4]["text"], "Tarn PDF Desktop 14 Installer");
  EXPECT_EQ(uploads[0]["headers"]["user-agent"], "Tarn PDF Desktop 14 Installer " + winsim::ToUtf8(GetInstallerVersion()));
  EXPECT_FALSE(DumpExists());  // Info level: removed once the report is in
}

TEST_F(BugReportTest, WhatTheReportSendsWithAnEmptyDescriptionOrNoDump) {
  PlaceDump("MDMP");
  _SendReport(L"");
  auto members = Bugs()[0]["soap"]["members"];
  EXPECT_EQ(members[1]["nil"], false);
  EXPECT_EQ(members[1]["text"], "");

  Services().Reset();
  ASSERT_FALSE(DumpExists());
  _SendReport(L"BugReportSimpleUI");
  members = Bugs()[0]["soap"]["members"];
  ASSERT_EQ(members.size(), 20u);
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string name = kMembers[i];
    if (name == "RAM" || name == "AvailableSpace" || name == "RegistrySize")
      EXPECT_EQ(members[i]["text"], "0") << name;
    else
      EXPECT_EQ(members[i]["nil"], true) << name;
  }
}

TEST_F(BugReportTest, ARefusedOrFailedBugUploadsNothing) {
  const std::string ns = TELEMETRY_BUGTRACKER_NAMESPACE;
  struct Case {
    const char* what;
    nlohmann::json script;
    const char* logged;
  };
  const Case cases[] = {
      {"refused",
       {{"body", "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><AddBugResponse "
                 "xmlns=\"" + ns + "\"><AddBugResult><Id>0</Id><Result>false</Result><Message>Quota exceeded</Message>"
                 "</AddBugResult></AddBugResponse></soap:Body></soap:Envelope>"}},
       "Failed to send crash report, error: Quota exceeded"},
      {"fault", {{"status", 500}, {"body", "not a fault"}}, "Failed to send crash report, error: 0x80004005"},
  };
  for (const auto& c : cases) {
    Services().Reset();
    PlaceDump("MDMP");
    auto script = c.script;
    script["path"] = "/service.asmx";
    Services().Script(script);
    _SendReport(L"d");
    EXPECT_EQ(Bugs().size(), 1u) << c.what;
    EXPECT_TRUE(Uploads().empty()) << c.what;
    EXPECT_TRUE(DumpExists()) << c.what;  // the offer's own clean-up removes it
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.what;
  }
  // Without a log file the bug is filed and nothing is uploaded.
  Services().Reset();
  Log::LoggerInstance().reset();
  _SendReport(L"d");
  EXPECT_EQ(Bugs().size(), 1u);
  EXPECT_TRUE(Uploads().empty());
}

// The report names the language the pages speak: the user's saved choice before the user's own.
TEST_F(BugReportTest, TheReportNamesTheLanguageOfTheRunsPages) {
  const struct {
    const wchar_t* saved;
    int userLcid;
    const char* sent;
  } cases[] = {{L"", 1033, "en"}, {L"", 1031, "de"}, {L"de", 1033, "de"}, {L"", 1041, "ja"}, {L"ja", 1033, "ja"}};
  for (const auto& c : cases) {
    winsim::WriteMachineFacts({{"locale", {{"user", c.userLcid}, {"system", c.userLcid}, {"ui", c.userLcid}}}});
    // An empty saved value counts as none.
    const std::wstring value = c.saved;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Tarn PDF Desktop 14", L"locale", REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    Services().Reset();
    PlaceDump("MDMP");
    _SendReport(L"d");
    ASSERT_EQ(Bugs().size(), 1u);
    EXPECT_EQ(Bugs()[0]["soap"]["members"][19]["text"], c.sent) << winsim::ToUtf8(c.saved) << " " << c.userLcid;
  }
}
