/*
 * Checks how an msi package becomes an install plan, one stage at a time. A command line is parsed
 * into properties, ReadPackage turns a package into tables, and PlanInstall joins the two with the
 * set of installed features to give target paths, feature states, registry values and a byte
 * total. Tests that touch a package start with a FreshMachine and place a fixture under
 * C:\Packages, since the paths they read are resolved on that machine. Damaged input is covered
 * too, both as broken fixtures and as tables or bytes altered within a test.
 */
#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "winsim/msi_plan.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>

using winsim::testing::FreshMachine;
using winsim::testing::PlaceFixture;
namespace msi = winsim::msi;

TEST(MsiCommandLine, PropertiesAndQuoting) {
  struct Case {
    std::wstring line;
    msi::PropertyMap properties;
  };
  // The third line shows the lexing rules together. Quotes may open and close inside a value, so
  // x"y z"w gives xy zw with its space kept, while an unquoted tab or line break ends a value, and
  // C= gives an empty value rather than an error. Inside quotes a doubled quote stands for one.
  // When a name comes twice the last one wins, even over an empty value.
  for (const Case& c : std::vector<Case>{
           {L"ADDLOCAL=Core,Extras INSTALLDIR=\"C:\\Program Files\\X\" MSIRESTARTMANAGERCONTROL=\"0\" REBOOT=ReallySuppres",
            {{L"ADDLOCAL", L"Core,Extras"},
             {L"INSTALLDIR", L"C:\\Program Files\\X"},
             {L"MSIRESTARTMANAGERCONTROL", L"0"},
             {L"REBOOT", L"ReallySuppres"}}},
           {L"NOTE=\"say \"\"hi\"\"\"", {{L"NOTE", L"say \"hi\""}}},
           {L"A=x\"y z\"w\tB=1\r\nC=", {{L"A", L"xy zw"}, {L"B", L"1"}, {L"C", L""}}},
           {L"A=\"\" A=second", {{L"A", L"second"}}},
           {L"  ", {}},
           {L"", {}},
       }) {
    // The map starts with an entry that no case expects, so the comparison holds only if parsing
    // replaces the old contents instead of adding to them.
    msi::PropertyMap got{{L"STALE", L"1"}};
    ASSERT_EQ(msi::ParseCommandLine(c.line, &got), ERROR_SUCCESS) << winsim::ToUtf8(c.line);
    EXPECT_EQ(got, c.properties) << winsim::ToUtf8(c.line);
  }
  // In order: a name with no equals sign, a value with no name, a quote that is never closed, and
  // a good pair followed by a bare word. The last shows that one bad item fails the whole line.
  for (const wchar_t* bad : {L"FLAG", L"=value", L"A=\"open", L"A=1 B"}) {
    msi::PropertyMap got;
    EXPECT_EQ(msi::ParseCommandLine(bad, &got), ERROR_INVALID_COMMAND_LINE) << winsim::ToUtf8(bad);
  }
  // Blanks around items are trimmed, and the empty items left by the trailing commas are dropped.
  EXPECT_EQ(msi::SplitList(L" Core, Extras ,,"), (std::vector<std::wstring>{L"Core", L"Extras"}));
}

TEST(MsiPackage, TablesOfTheTestPackage) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\p.msi");
  msi::Package p;
  ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\p.msi", &p), ERROR_SUCCESS);
  EXPECT_EQ(p.platform, L"Intel");
  EXPECT_FALSE(p.is64Bit);
  EXPECT_EQ(p.properties.at(L"ProductVersion"), L"1.0.0");
  ASSERT_EQ(p.features.size(), 2u);
  ASSERT_EQ(p.files.size(), 3u);
  ASSERT_EQ(p.registry.size(), 1u);
  EXPECT_EQ(p.registry[0].root, 2);
  // Reading keeps the reference in brackets as it is stored; it is PlanInstall that puts the
  // property's value in its place.
  EXPECT_EQ(p.registry[0].value, L"[ProductVersion]");
  ASSERT_EQ(p.media.size(), 1u);
  // The leading # marks a cabinet stored inside the package itself, which is why
  // ReadCabinetEntries below needs only the package's path.
  EXPECT_EQ(p.media[0].cabinet, L"#payload.cab");
  // The major-upgrade rule: detects older versions of the same upgrade code.
  ASSERT_FALSE(p.upgrades.empty());
  for (auto& u : p.upgrades) EXPECT_EQ(u.upgradeCode, p.properties.at(L"UpgradeCode"));

  // The cabinet holds every file of the File table, at its size.
  std::map<std::wstring, uint64_t> cab;
  ASSERT_EQ(msi::ReadCabinetEntries(L"C:\\Packages\\p.msi", &cab), ERROR_SUCCESS);
  // The counts are compared before the loop because cab[f.key] inserts a zero for a key that is
  // not there. Equal counts also rule out cabinet entries that the File table doesn't name.
  ASSERT_EQ(cab.size(), p.files.size());
  for (auto& f : p.files) EXPECT_EQ(cab[f.key], f.size) << winsim::ToUtf8(f.key);

  PlaceFixture("not-an-msi.msi", L"C:\\Packages\\text.msi");
  PlaceFixture("truncated.msi", L"C:\\Packages\\truncated.msi");
  // A file that is missing and a file that is no readable package give different errors, and a
  // truncated package fails in the cabinet reader just as it does in the table reader.
  EXPECT_EQ(msi::ReadPackage(L"C:\\Packages\\missing.msi", &p), ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  EXPECT_EQ(msi::ReadPackage(L"C:\\Packages\\text.msi", &p), ERROR_INSTALL_PACKAGE_INVALID);
  EXPECT_EQ(msi::ReadPackage(L"C:\\Packages\\truncated.msi", &p), ERROR_INSTALL_PACKAGE_INVALID);
  EXPECT_EQ(msi::ReadCabinetEntries(L"C:\\Packages\\truncated.msi", &cab), ERROR_INSTALL_PACKAGE_INVALID);
}

TEST(MsiPlan, FeaturesDirectoriesAndFiles) {
  const std::wstring pf86 = L"C:\\Program Files (x86)\\Two Features\\";
  const std::wstring pf = L"C:\\Program Files\\Two Features\\";
  struct Case {
    const char* what;
    std::string fixture;
    bool windows64;
    std::wstring commandLine;
    std::set<std::wstring> installed;
    UINT status;
    // Compared as a vector, so the order of the files counts as well as their paths.
    std::vector<std::wstring> targets;  // planned files in sequence
    std::set<std::wstring> reinstall = {};
  };
  // The fixture's Extras feature is off at the default level and comes in through ADDLOCAL or
  // INSTALLLEVEL=1000. In the install folder case, c:\Apps\My Tools comes out with a capital drive
  // letter and a separator before the file names. In the repair case REINSTALL=ALL reaches only
  // Core, the one feature given as installed, so extra.txt is not planned.
  for (const Case& c : std::vector<Case>{
           {"default level", "two-features-1.0-x86.msi", true, L"", {}, ERROR_SUCCESS,
            {pf86 + L"core.txt", pf86 + L"big.bin"}},
           {"all features", "two-features-1.0-x86.msi", true, L"ADDLOCAL=ALL", {}, ERROR_SUCCESS,
            {pf86 + L"core.txt", pf86 + L"big.bin", pf86 + L"extras\\extra.txt"}},
           {"only the named feature", "two-features-1.0-x86.msi", true, L"ADDLOCAL=Extras", {}, ERROR_SUCCESS,
            {pf86 + L"extras\\extra.txt"}},
           {"install level", "two-features-1.0-x86.msi", true, L"INSTALLLEVEL=1000", {}, ERROR_SUCCESS,
            {pf86 + L"core.txt", pf86 + L"big.bin", pf86 + L"extras\\extra.txt"}},
           {"remove wins", "two-features-1.0-x86.msi", true, L"ADDLOCAL=ALL REMOVE=Extras", {}, ERROR_SUCCESS,
            {pf86 + L"core.txt", pf86 + L"big.bin"}},
           {"nothing", "two-features-1.0-x86.msi", true, L"REMOVE=ALL", {}, ERROR_SUCCESS, {}},
           {"install folder", "two-features-1.0-x86.msi", true, L"ADDLOCAL=ALL INSTALLDIR=\"c:\\Apps\\My Tools\"", {},
            ERROR_SUCCESS,
            {L"C:\\Apps\\My Tools\\core.txt", L"C:\\Apps\\My Tools\\big.bin", L"C:\\Apps\\My Tools\\extras\\extra.txt"}},
           {"32-bit Windows", "two-features-1.0-x86.msi", false, L"", {}, ERROR_SUCCESS,
            {pf + L"core.txt", pf + L"big.bin"}},
           {"64-bit package", "two-features-1.0-x64.msi", true, L"", {}, ERROR_SUCCESS,
            {pf + L"core.txt", pf + L"big.bin"}},
           {"64-bit package on 32-bit Windows", "two-features-1.0-x64.msi", false, L"", {},
            ERROR_INSTALL_PLATFORM_UNSUPPORTED, {}},
           {"unknown feature", "two-features-1.0-x86.msi", true, L"ADDLOCAL=Core,Nope", {}, ERROR_INSTALL_FAILURE, {}},
           {"repair of what is installed", "two-features-1.0-x86.msi", true, L"REINSTALL=ALL", {L"Core"},
            ERROR_SUCCESS, {pf86 + L"core.txt", pf86 + L"big.bin"}, {L"Core"}},
       }) {
    // The bitness of Windows is set per machine, so each case builds its own; it decides between
    // the two Program Files folders and whether an x64 package is accepted.
    FreshMachine machine(nlohmann::json{{"os", {{"is64", c.windows64}}}});
    PlaceFixture(c.fixture, L"C:\\Packages\\p.msi");
    msi::Package package;
    ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\p.msi", &package), ERROR_SUCCESS) << c.what;
    msi::PropertyMap commandLine;
    ASSERT_EQ(msi::ParseCommandLine(c.commandLine, &commandLine), ERROR_SUCCESS) << c.what;
    msi::InstallPlan plan;
    ASSERT_EQ(msi::PlanInstall(package, commandLine, c.installed, &plan), c.status) << c.what;
    if (c.status != ERROR_SUCCESS) {
      EXPECT_FALSE(plan.error.empty()) << c.what;
      continue;
    }
    std::vector<std::wstring> targets;
    uint64_t bytes = 0;
    for (auto& f : plan.files) {
      targets.push_back(f.target);
      bytes += f.size;
    }
    EXPECT_EQ(targets, c.targets) << c.what;
    EXPECT_EQ(plan.totalBytes, bytes) << c.what;
    EXPECT_EQ(plan.reinstall, c.reinstall) << c.what;
    // Ties feature states to files in both directions: a feature is local exactly when some
    // planned file belongs to one of its components. With REMOVE=ALL no file is planned, so no
    // feature may be local.
    for (auto& [feature, state] : plan.features) {
      bool hasFiles = false;
      for (auto& f : plan.files)
        for (auto& [fe, co] : package.featureComponents) hasFiles |= fe == feature && co == f.component;
      EXPECT_EQ(state == INSTALLSTATE_LOCAL, hasFiles) << c.what << " " << winsim::ToUtf8(feature);
    }
  }
}

TEST(MsiPlan, DirectoriesBecomePropertiesAndFormatRegistryValues) {
  FreshMachine machine;
  PlaceFixture("two-features-1.1-x86.msi", L"C:\\Packages\\p.msi");
  msi::Package package;
  ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\p.msi", &package), ERROR_SUCCESS);
  msi::InstallPlan plan;
  ASSERT_EQ(msi::PlanInstall(package, {}, {}, &plan), ERROR_SUCCESS);
  // Directory paths in the plan end with a backslash, the root included, and the same form is seen
  // by anything that reads them as properties.
  EXPECT_EQ(plan.directories.at(L"TARGETDIR"), L"C:\\");
  EXPECT_EQ(plan.properties.at(L"INSTALLDIR"), L"C:\\Program Files (x86)\\Two Features\\");
  EXPECT_EQ(plan.properties.at(L"ExtrasDir"), L"C:\\Program Files (x86)\\Two Features\\extras\\");
  ASSERT_EQ(plan.registry.size(), 1u);
  EXPECT_EQ(plan.registry[0].root, 2);
  EXPECT_EQ(plan.registry[0].path, L"Software\\Winsim Fixtures\\Two Features");
  EXPECT_EQ(plan.registry[0].name, L"Version");
  EXPECT_EQ(plan.registry[0].value, L"1.1.0");
  // The larger file is in the plan at its full size: it is what gives progress its ticks.
  EXPECT_EQ(plan.totalBytes, 2097152u + 44u);
}

// A damaged Feature table whose parents go round is refused, where following them would never
// end; a feature named as its own parent is a top feature, as a directory is.
TEST(MsiPlan, FeatureParentsThatGoRoundAreRefused) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\p.msi");
  msi::Package original;
  ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\p.msi", &original), ERROR_SUCCESS);
  ASSERT_EQ(original.features.size(), 2u);
  msi::PropertyMap all{{L"ADDLOCAL", L"ALL"}};

  msi::Package round = original;
  // Each of the two features now names the other as its parent, so a walk upwards from either
  // never reaches a top feature.
  round.features[0].parent = round.features[1].name;
  round.features[1].parent = round.features[0].name;
  msi::InstallPlan plan;
  EXPECT_EQ(msi::PlanInstall(round, all, {}, &plan), static_cast<UINT>(ERROR_INSTALL_FAILURE));
  // The message is checked as well as the code, because an unknown feature name also gives
  // ERROR_INSTALL_FAILURE.
  EXPECT_NE(plan.error.find(L"is its own ancestor"), std::wstring::npos) << winsim::ToUtf8(plan.error);

  msi::Package self = original;
  for (auto& f : self.features) f.parent = f.name;
  ASSERT_EQ(msi::PlanInstall(self, all, {}, &plan), static_cast<UINT>(ERROR_SUCCESS)) << winsim::ToUtf8(plan.error);
  for (auto& f : self.features) EXPECT_EQ(plan.features[f.name], INSTALLSTATE_LOCAL) << winsim::ToUtf8(f.name);
}

// A damaged summary whose template (or package code) is stored as a number is read as a package
// without them: the platform is the default one, and no number is taken for a text.
TEST(MsiPackage, ASummaryTextStoredAsANumberIsNotReadAsText) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\p.msi");
  const std::string host = *winsim::HostPath(L"C:\\Packages\\p.msi");
  std::string bytes;
  {
    // The inner scope closes this reader before the same file is opened again for writing.
    std::ifstream in(host, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The template property: its type (VT_LPSTR), its length, "Intel;1033".
  const size_t text = bytes.find("Intel;1033");
  // Must hold before the next lines, as text - 8 would wrap round to a meaningless offset if the
  // text were not found.
  ASSERT_NE(text, std::string::npos);
  // Four bytes of type and four of length stand before the text, so the type begins 8 bytes back.
  // The explicit length of 4 keeps the zero bytes, which would otherwise end the literal after its
  // first character.
  ASSERT_EQ(bytes.substr(text - 8, 4), std::string("\x1e\0\0\0", 4));
  bytes[text - 8] = 3;  // VT_I4: the length is taken for the value
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // ReadPackage runs. The file keeps its size, so every other offset in it still holds.
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  msi::Package p;
  ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\p.msi", &p), ERROR_SUCCESS);
  EXPECT_EQ(p.platform, L"Intel");
  EXPECT_FALSE(p.is64Bit);
  EXPECT_EQ(p.properties.at(L"ProductVersion"), L"1.0.0");
}
