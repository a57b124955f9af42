// The installer's readers of documents that come from outside, fed damaged copies of real ones
// from a fixed seed: its signed settings, an earlier run's app-config.json, the update service's
// answer and its signed hand-over file, the geo-IP answer and its cache, the user's
// app_options.json. Each case ends without a crash, and a signed document that is taken says what
// was signed.
#include "GeoIpDetector.h"
#include "JsonSettingsManager.h"
#include "Updater.h"
#include "options_test_support.h"

#include <BoundedJson.h>
#include <mutations.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cwctype>
#include <map>

using namespace options_test;
using winsim::testing::Mutator;

namespace {

// A document without its signatures.
Sorted Unsigned(Sorted document) {
  document.erase("signature");
  if (document.contains("applicationSettings") && document["applicationSettings"].is_object() &&
      document["applicationSettings"].contains("immutable") && document["applicationSettings"]["immutable"].is_object())
    document["applicationSettings"]["immutable"].erase("signature");
  return document;
}
// What its signatures cover.
std::string Signed(const Sorted& document) { return JsonSettingsManager::CanonicalText(Unsigned(document)); }

std::string Canonical(const Sorted& value) { return JsonSettingsManager::CanonicalText(Sorted{{"v", value}}); }

class FuzzTest : public RunTest {};

}  // namespace

// Damaged copies of the shipped settings: refused, or read as the document that was signed.
TEST_F(FuzzTest, DamagedSettingsAreRefusedOrReadAsSigned) {
  const std::string shipped = settings_test::ShippedResource("settings.json");
  const Sorted original = Sorted::parse(shipped);
  const std::string signedText = Signed(original);
  const Ordered ordered = Ordered::parse(shipped);
  Mutator mutator(10005);
  int valid = 0, otherContent = 0;
  for (int i = 0; i < 300; ++i) {
    std::string what;
    const std::string damaged = i % 2 ? mutator.DamageJson(ordered, &what) : mutator.DamageText(shipped, &what);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    VeldInstaller::InstallerSettingsImpl settings(Sources(damaged, L"\"C:\\Temp\\TarnPDFDesktop14.exe\""));
    if (!settings.IsSettingsValid()) continue;
    ++valid;
    const Sorted taken = Sorted::parse(settings.Document().dump());
    EXPECT_EQ(Signed(taken), signedText);
    // The canonical text is blind to some differences (see the README); count any that passed.
    otherContent += Unsigned(taken) != Unsigned(original);
  }
  std::printf("valid: %d of 300, %d of them with other content than the shipped document\n", valid, otherContent);
}

// An earlier run's app-config.json, damaged: its signed mutable part is merged whole or not at all.
TEST_F(FuzzTest, ADamagedAppConfigIsMergedWholeOrNotAtAll) {
  const Ordered earlier = {{"appTrack", 0}, {"installationID", "ID-1"}, {"downloadParams", {{"partner", "p1"}}}};
  Ordered immutable = {{"configId", "6F2C9A41-7D3B-4E58-A1C6-0B8D5E27F934"}, {"businessModel", "b2c"},
                       {"terminalServer", 0}, {"version", "1.0"}};
  Ordered mutablePart = earlier;
  JsonSettingsManager signer;
  ASSERT_TRUE(signer.Sign(immutable, settings_test::ImmutablePublic()));
  ASSERT_TRUE(signer.Sign(mutablePart, settings_test::DocumentPublic()));
  const Ordered file = {{"applicationSettings", {{"immutable", immutable}, {"mutable", mutablePart}}}};
  const Sorted shipped = Sorted::parse(settings_test::ShippedResource("settings.json"))["applicationSettings"]["mutable"];

  Mutator mutator(2);
  for (int i = 0; i < 200; ++i) {
    std::string what;
    WriteFile(kAppConfig, i % 2 ? mutator.DamageJson(file, &what) : mutator.DamageText(file.dump(1, '\t'), &what));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    VeldInstaller::InstallerSettingsImpl settings(Sources(SignedSettings(), L"\"C:\\Temp\\TarnPDFDesktop14.exe\""));
    ASSERT_TRUE(settings.IsSettingsValid());
    const Sorted merged = Sorted::parse(settings.Document()["applicationSettings"]["mutable"].dump());
    for (const auto& [key, value] : merged.items()) {
      const std::string taken = Canonical(value);
      const bool fromShipped = shipped.contains(key) && Canonical(shipped[key]) == taken;
      const bool fromFile = earlier.contains(key) && Canonical(Sorted::parse(earlier[key].dump())) == taken;
      EXPECT_TRUE(fromShipped || fromFile) << key << " = " << value.dump();
    }
  }
}

// The update service's answer damaged: the updater takes an https link or none and a version of
// four numbers or none; its hand-over file, damaged after it was signed, is refused or read whole.
TEST_F(FuzzTest, DamagedUpdateAnswersAndHandOversAreReadOrRefused) {
  const nlohmann::json answer = {{"version", {{"major", 14}, {"minor", 1}, {"build", 0}, {"revision", 7}}},
                                 {"downloadLink", "https://dl.example/TarnPDFDesktop14.exe"},
                                 {"publishers", nlohmann::json::array({"CN=Stranger"})},
                                 {"notes", "kept"}};
  std::string body;
  VeldInstaller::UpdaterSources sources;
  sources.httpSettings = [] { return std::shared_ptr<http::Settings>(); };
  sources.configId = [] { return std::wstring(L"cfg-7"); };
  sources.downloadParameter = [](const std::wstring&) { return std::wstring(); };
  sources.request = [&](const std::string&, const std::string&, const std::string&,
                        const std::shared_ptr<http::Settings>&) { return BoundedJson::Parse<nlohmann::json>(body); };

  Mutator mutator(14);
  for (int i = 0; i < 250; ++i) {
    std::string what;
    body = i % 2 ? mutator.DamageJson(answer, &what) : mutator.DamageText(answer.dump(), &what);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    VeldInstaller::UpdaterImpl updater(sources);
    if (!updater.GetUpdates()) continue;
    updater.ParseResponse();
    updater.CheckRespVer();
    const std::wstring link = updater.DownloadLink();
    std::wstring scheme = link.substr(0, 8);
    for (auto& c : scheme) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    EXPECT_TRUE(link.empty() || scheme == L"https://") << winsim::ToUtf8(link);
    const std::wstring version = updater.NewVersion();
    EXPECT_EQ(version.find_first_not_of(L"0123456789."), std::wstring::npos) << winsim::ToUtf8(version);
  }

  // The hand-over file of a run that asked, damaged on its way to the next process.
  body = answer.dump();
  {
    VeldInstaller::UpdaterImpl updater(sources);
    ASSERT_TRUE(updater.GetUpdates());
    updater.SaveResponseToFile();
  }
  const std::wstring path = VeldInstaller::GetUpdatesInfoPath();
  const std::string saved = ReadFile(path);
  ASSERT_FALSE(saved.empty());
  // The content: the hand-over's "signature" is Base64, whose decoder passes over what is not of
  // its alphabet.
  auto content = [](Sorted document) {
    document.erase("signature");
    return JsonSettingsManager::CanonicalText(document);
  };
  const std::string savedText = content(Sorted::parse(saved));
  for (int i = 0; i < 200; ++i) {
    std::string what;
    WriteFile(path, i % 2 ? mutator.DamageJson(nlohmann::json::parse(saved), &what) : mutator.DamageText(saved, &what));
    SCOPED_TRACE("hand-over case " + std::to_string(i) + ": " + what);
    VeldInstaller::UpdaterImpl updater(sources);
    if (!updater.LoadResponseFromFile()) continue;
    EXPECT_EQ(content(Sorted::parse(updater.Response().dump())), savedText);
  }
}

// The geo-IP answer damaged, as the service sends it and as the encrypted cache keeps it: a
// location or none.
TEST_F(FuzzTest, DamagedGeoIpAnswersAndCachesGiveALocationOrNone) {
  const std::string answer =
      "<geoIP country=\"Germany\" countryISO2=\"DE\" state=\"Nordrhein-Westfalen\" city=\"K\xC3\xB6ln\" "
      "latitude=\"50.94\" longitude=\"6.96\" IPAddress=\"127.0.0.1\" status=\"OK\" isp=\"Loopback\"/>";
  const std::string xmlish[] = {"<!DOCTYPE g [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>",
                                "<x>", "</geoIP>", "&#0;", "&lt;", "<![CDATA[", " a=\"", "\xff\xfe"};
  Mutator mutator(4);
  int located = 0;
  for (int i = 0; i < 300; ++i) {
    std::string what;
    std::string damaged;
    if (i % 3 == 0) {
      // A few pieces of markup anywhere, or one piece repeated up to 100 000 times at one place.
      what = "markup inserted";
      damaged = answer;
      if (i % 2) {
        for (size_t n = 1 + mutator.Below(5); n > 0; --n)
          damaged.insert(mutator.Below(damaged.size() + 1), xmlish[mutator.Below(std::size(xmlish))]);
      } else {
        std::string run;
        const std::string& piece = xmlish[mutator.Below(std::size(xmlish))];
        for (size_t n = 1 + mutator.Below(100000); n > 0; --n) run += piece;
        damaged.insert(mutator.Below(damaged.size() + 1), run);
      }
    } else {
      damaged = mutator.DamageText(answer, &what);
    }
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    located += VeldInstaller::GeoIpDetector::ParseRawInfo(winsim::FromUtf8(damaged)) != nullptr;
    if (i % 4 == 0) {
      const std::wstring sealed = VeldInstaller::GeoIpDetector::EncryptLocationInfo(answer);
      std::string cacheWhat;
      VeldInstaller::GeoIpDetector::DecryptLocationInfo(mutator.DamageText(winsim::ToUtf8(sealed), &cacheWhat));
    }
  }
  std::printf("located: %d of 300\n", located);
}

// The user's app_options.json damaged: the run's proxy record is read as far as it is sound, and
// saving it again writes a document or nothing.
TEST_F(FuzzTest, ADamagedAppOptionsFileGivesAProxyRecordAndIsSavedOrLeft) {
  const std::wstring path = L"C:\\Users\\User\\AppData\\Roaming\\Tarn PDF Desktop 14\\settings\\app_options.json";
  const nlohmann::json good = {
      {"General", {{"Application previous version", "13.0"}, {"keep", 1}}},
      {"Proxy",
       {{"Use Proxy Server", true}, {"Proxy Server Requires Authentification", false}, {"ip", "proxy.example"},
        {"port", "3128"}, {"user", "u"}, {"pass", "plain"}}}};
  Mutator mutator(3128);
  for (int i = 0; i < 150; ++i) {
    std::string what;
    WriteFile(path, i % 2 ? mutator.DamageJson(good, &what) : mutator.DamageText(good.dump(4), &what));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    auto& o = Start();
    ASSERT_NE(o.GetProxySettings(), nullptr);
    o.SaveProxy();
    o.RemovePreviousAppVersion();
    EXPECT_FALSE(nlohmann::json::parse(ReadFile(path), nullptr, false).is_discarded()) << "a save left damaged text";
  }
}
