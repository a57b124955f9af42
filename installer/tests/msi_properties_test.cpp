// The MSI properties and feature lists of the main module: the settings' tables for b2c and b2b
// documents, what the machine offers, the installation list of a package and an installed
// module's choices.
#include "options_test_support.h"

#include "RegistryWrapper.h"
#include "StatImpl.h"

using namespace VeldInstaller;
using namespace options_test;
using Options::OptionsImpl;

namespace {

// Name of the fixture package; its file name matches the last part of kPackage, where the
// constructor below places it.
const std::string kEveryFeature = "main-features-14.0.355.3101-x64.msi";
const wchar_t kPackage[] = L"C:\\Downloads\\main-features-14.0.355.3101-x64.msi";

// Every test derived from this class starts with the fixture package present at kPackage, so
// BuildMsiProperties can be given a path that exists. The bitness goes straight to the base
// fixture.
class MsiPropertiesTest : public RunTest {
 protected:
  explicit MsiPropertiesTest(bool windows64 = true) : RunTest(windows64) {
    winsim::testing::PlaceFixture(kEveryFeature, kPackage);
  }
  // Overwrites the feature mask of o, and the new mask stays in place after the call. The lookup
  // uses operator[], so a missing ADDLOCAL comes back as an empty string; a test that must tell
  // absent from empty has to use count instead.
  std::wstring AddLocal(OptionsImpl& o, uint32_t features, const std::wstring& package = kPackage) {
    o.SetMainModuleFeatures(features);
    return o.BuildMsiProperties(L"main", package)[L"ADDLOCAL"];
  }
  static void Text(HKEY root, const std::wstring& key, const wchar_t* name, const wchar_t* value,
                   RegistryWrapper::View view = {}) {
    RegistryWrapper::SaveString(root, key, name, value);
    if (view) {
      HKEY k = nullptr;
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
      RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
      RegCloseKey(k);
    }
  }
};

// Same package, but the base fixture is told that Windows is not 64-bit. The lists expected here
// have no "_x86" entries.
class MsiPropertiesOn32BitWindowsTest : public MsiPropertiesTest {
 protected:
  MsiPropertiesOn32BitWindowsTest() : MsiPropertiesTest(false) {}
};

// Replaces the whole features object, so nothing that the base document listed there survives. A
// feature missing from the argument is therefore unmentioned, which differs from being set to 0.
std::string WithFeatures(const std::string& model, const Ordered& features) {
  return SignedSettings([&](Ordered& d) {
    d["applicationSettings"]["immutable"]["businessModel"] = model;
    d["installerSettings"]["installComponents"]["features"] = features;
  });
}

}  // namespace

TEST_F(MsiPropertiesTest, DefaultFeaturesAndPropertiesOfB2cAndB2bDocuments) {
  // The model picks the defaults and named features change them. With b2c, internetBrowsersAddOns
  // 0 takes 0x60 out of 0x4C0C0FF and leaves 0x4C0C09F. Setting it to 1 is more than keeping the
  // default: for b2b it adds 0x60 and also 0x1000000, turning 0xC0C080 into 0x1C0C0E0.
  struct Case { const char* model; Ordered features; uint32_t mask; const wchar_t* iePreview; const wchar_t* shell; };
  const Case cases[] = {
      {"b2b", Ordered::object(), 0xC0C080, L"0", L"1"},
      {"b2c", Ordered::object(), 0x4C0C0FF, L"1", L"1"},
      {"b2c", {{"internetBrowsersAddOns", 0}}, 0x4C0C09F, L"0", L"1"},
      {"b2c", {{"internetBrowsersAddOns", 1}, {"msOfficeAddIns", 0}}, 0x1C0C0E0, L"1", L"1"},
      {"b2b", {{"msOfficeAddIns", 1}, {"winExplorerPreviewPlugin", 0}}, 0x4C0C01F, L"0", L"0"},
      {"b2b", {{"internetBrowsersAddOns", 1}}, 0x1C0C0E0, L"1", L"1"},
  };
  for (const Case& c : cases) {
    OptionsImpl& o = Start(L"", WithFeatures(c.model, c.features));
    EXPECT_EQ(o.GetMainModuleFeatures(), c.mask) << c.model << c.features;
    const PropertyMap p = o.GetModuleMsiProperties()[L"main"];
    // at() throws for a missing key, so a property that disappears from the table fails the test
    // and is not read as empty text.
    EXPECT_EQ(p.at(L"ENABLE_IE_PREVIEW"), c.iePreview) << c.model << c.features;
    EXPECT_EQ(p.at(L"ENABLE_SHELL_PREVIEW"), c.shell) << c.model << c.features;
    EXPECT_EQ(p.at(L"INSTALLLEVEL"), L"2");
    EXPECT_EQ(p.at(L"ENABLE_FIREFOX_PREVIEW"), L"0");
    // The count is the same for both models, so adding or removing a table property means changing
    // this number.
    EXPECT_EQ(p.size(), 19u);
    // ENABLE_BUSINESS is looked for in the built map, where its mere presence marks b2b; for b2c
    // it must be absent, not "0".
    const PropertyMap built = o.BuildMsiProperties(L"main", kPackage);
    EXPECT_EQ(built.count(L"ENABLE_BUSINESS"), std::string(c.model) == "b2b" ? 1u : 0u);
  }
  // The groups of drive and send properties.
  const PropertyMap p = Start(L"", WithFeatures("b2c", {{"drives", 0}, {"send", 1}}))
                            .GetModuleMsiProperties()[L"main"];
  for (const wchar_t* name : {L"ENABLE_ONE_DRIVE", L"ENABLE_DROPBOX_DRIVE", L"ENABLE_BOX_DRIVE", L"ENABLE_GOOGLE_DRIVE"})
    EXPECT_EQ(p.at(name), L"0");
  EXPECT_EQ(p.at(L"ENABLE_EVERNOTE"), L"1");
  // The document's drives value of 0 reaches the four single drives above but leaves this property
  // on.
  EXPECT_EQ(p.at(L"ENABLE_DRIVES"), L"1");
}

TEST_F(MsiPropertiesTest, SwitchesOverrideDrivesIntegrationsAndFlags) {
  OptionsImpl& o = Start(
      L"/enable_drives=0 /enable_one_drive=1 /enable_evernote=no /enable_connects /ie_preview_integration=1 "
      L"/ie_creator_integration=0 /enable_msoffice_features=0 /desktop_shortcut=maybe /quick_launch_shortcut "
      L"/run_application=no /quiet");
  const PropertyMap p = o.GetModuleMsiProperties()[L"main"];
  // The group switch wins: /enable_drives=0 keeps this drive off although /enable_one_drive=1 asks
  // for it.
  EXPECT_EQ(p.at(L"ENABLE_ONE_DRIVE"), L"0");
  EXPECT_EQ(p.at(L"ENABLE_EVERNOTE"), L"0");
  EXPECT_EQ(p.at(L"ENABLE_CONNECTS"), L"1");
  const uint32_t f = o.GetMainModuleFeatures();
  EXPECT_EQ(f & 0x20, 0u);
  // /enable_msoffice_features=0 has to clear the low five bits and 0x4000000 together.
  EXPECT_EQ(f & (0x4000000 | 0x1F), 0u);
  // These bits belong to a different mask from f: 0x20 here follows /run_application, while 0x20
  // in f follows the Internet Explorer switch.
  const uint32_t flags = o.GetAppFlags();
  EXPECT_EQ(flags & 0x4, 0x4u);   // maybe: as the document says
  EXPECT_EQ(flags & 0x8, 0x8u);   // bare: on
  EXPECT_EQ(flags & 0x20, 0u);    // no: off
  EXPECT_EQ(settings->GetShowFlags() & 0x2, 0u);  // quiet
}

TEST_F(MsiPropertiesOn32BitWindowsTest, TheInstallationListOn32BitWindows) {
  OptionsImpl& o = Start();
  EXPECT_EQ(AddLocal(o, 0x800000), L"create_feature,product_feature,browsers_feature,plugin_feature");
  // Three more bits add four names, two of them for Internet Explorer. The text is compared
  // exactly, so the order of the entries counts, and the new names land between the old ones.
  EXPECT_EQ(AddLocal(o, 0x800000 | 0x20 | 0x80 | 0x4000), 
            L"viewer_ie_feature,viewer_preview_handler_feature,context_menu_feature,create_feature,product_feature,"
            L"browsers_feature,ie_feature,plugin_feature");
  // A package that cannot be opened gets only what is listed without asking it.
  EXPECT_EQ(AddLocal(o, 0xFFFFFFFF, L"C:\\missing.msi"), L"product_feature,browsers_feature,plugin_feature");
}

TEST_F(MsiPropertiesTest, TheInstallationListOn64BitWindowsWithOfficeAndBrowsers) {
  // Word and Excel 2010 in 64 bits, Internet Explorer 9 and a Firefox of the 32-bit view.
  InstallPackage("office-2010-suite-x64.msi");
  Text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", L"Version", L"9.11.9600.0");
  Text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mozilla\\Mozilla Firefox", L"CurrentVersion", L"3.6 (en-US)");
  OptionsImpl& o = Start();
  // The sum of two rows of the browser test below: 0x8080 is there without any browser, Internet
  // Explorer 9 adds 0x20 and the 32-bit Firefox adds 0x40.
  EXPECT_EQ(o.GetAvailableFeaturesOfMainModule(), 0x80E0u);
  EXPECT_EQ(o.GetAvailableFeaturesOfCreateModule(), 0x7800000u | 0x100 | 0x200 | 0x20 | 0x40);
  // The same mask as in the 32-bit test gains four "_x86" entries here. The Firefox viewer is
  // among them although 0x40 is not selected.
  EXPECT_EQ(AddLocal(o, 0x800000), L"browsers_previewers_feature_x86,viewer_firefox_feature_x86,create_feature,"
                                   L"product_feature,browsers_feature,feature_x86,browsers_feature_x86,plugin_feature");
  // The Office group is listed for the 32-bit applications (none here), again for the 64-bit Word,
  // and in its "_x86" form.
  EXPECT_EQ(AddLocal(o, 0x4800001 | 0x40),
            L"browsers_previewers_feature_x86,viewer_firefox_feature_x86,create_feature,product_feature,"
            L"msoffice_feature,browsers_feature,msoffice_feature,word_feature,feature_x86,msoffice_feature_x86,"
            L"browsers_feature_x86,firefox_feature,firefox_feature_x86,plugin_feature");

  // What a caller set wins over what is computed.
  ModulePropertyMap properties = o.GetModuleMsiProperties();
  // The getter's result is held as a local copy, so the change counts only once the map is handed
  // back through the setter.
  properties[L"main"][L"ADDLOCAL"] = L"ALL";
  o.SetModuleMsiProperties(properties);
  EXPECT_EQ(AddLocal(o, 0x800000), L"ALL");
  // The override was stored under "main", so another module must not receive it. count shows that
  // the key is absent, not just empty.
  EXPECT_EQ(o.BuildMsiProperties(L"edit", kPackage).count(L"ADDLOCAL"), 0u);
}

TEST_F(MsiPropertiesTest, TheDefaultProgramIsAskedForOnlyInFreshInstallsOfACurrentModule) {
  OptionsImpl& o = Start();
  o.SetAppFlags(0x2);
  struct Case { Options::ExtraMode_t mode; size_t asked; };
  for (const Case& c : {Case{Options::Install, 1}, Case{Options::Update, 0}, Case{Options::AutoUpdate, 0}}) {
    // The mode changes on one object while the flag stays set, so BuildMsiProperties has to
    // consult the mode at each call.
    o.SetExtraMode(c.mode);
    EXPECT_EQ(o.BuildMsiProperties(L"main", kPackage).count(L"SET_AS_DEFAULT_APPLICATION"), c.asked) << c.mode;
  }
}

TEST_F(MsiPropertiesTest, BrowsersAreDetectedByTheirVersionTexts) {
  struct Case { const wchar_t* ie; const wchar_t* firefox; bool firefox64; uint32_t main; };
  // Against the base of 0x8080, Internet Explorer 9.0 adds 0x20 but 11.0 adds nothing. Firefox 3.0
  // adds 0x40, while 2.0 and the unreadable "abc" add nothing. A Firefox in the 64-bit view sets
  // 0x2000 instead of 0x40.
  const Case cases[] = {{nullptr, nullptr, false, 0x8080}, {L"9.0", nullptr, false, 0x80A0},
                        {L"11.0", nullptr, false, 0x8080}, {L"", L"2.0", false, 0x8080},
                        {nullptr, L"3.0", false, 0x80C0}, {nullptr, L"abc", false, 0x8080},
                        {nullptr, L"45.0", true, 0xA080}};
  for (const Case& c : cases) {
    // A new machine for each row keeps the registry values of earlier rows from being detected
    // again.
    winsim::testing::FreshMachine fresh(nlohmann::json{{"os", {{"is64", true}}}});
    ProcUtil::ForgetIs64BitWindows();
    // A null pointer leaves the value unwritten, while L"" writes an empty one; both must count as
    // no usable browser.
    if (c.ie) Text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", L"Version", c.ie);
    if (c.firefox && !c.firefox64) Text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mozilla\\Mozilla Firefox", L"CurrentVersion", c.firefox);
    if (c.firefox && c.firefox64) {
      HKEY k = nullptr;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mozilla\\Mozilla Firefox", 0, nullptr, 0,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
      // The size of a REG_SZ value is in bytes and includes the terminator, so "45.0" is stored as
      // five characters.
      RegSetValueExW(k, L"CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.firefox),
                     static_cast<DWORD>((std::wcslen(c.firefox) + 1) * sizeof(wchar_t)));
      RegCloseKey(k);
    }
    EXPECT_EQ(Start().GetAvailableFeaturesOfMainModule(), c.main)
        << (c.ie ? winsim::ToUtf8(c.ie) : "-") << " " << (c.firefox ? winsim::ToUtf8(c.firefox) : "-");
    // Both objects are released while this row's machine still exists, since fresh is destroyed at
    // the end of the loop body.
    options.reset();
    settings.reset();
  }
}

TEST_F(MsiPropertiesTest, AnInstalledMainModuleBringsItsFeaturesAndSavedDrives) {
  InstallPackage(kEveryFeature, {{L"ADDLOCAL", L"product_feature,create_feature,convert_feature,browsers_feature,"
                                               L"ie_feature,msoffice_feature,word_feature_x86,context_menu_feature"}});
  const std::wstring drives = L"Software\\Tarn PDF Desktop 14\\Drives";
  RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, drives.c_str(), L"onedrive", 0, WinCommon::Registry::Key64);
  RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, drives.c_str(), L"email", 1, WinCommon::Registry::Key64);
  // Neither 0 nor 1: the expected result is off, although the document turns the drives on, so
  // such a value is not ignored and does not count as on.
  RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, drives.c_str(), L"box", 7, WinCommon::Registry::Key64);
  OptionsImpl& o = Start(L"", WithFeatures("b2c", {{"drives", 1}}));
  // The installed features replace the document's defaults. 0x80, part of the b2c default, is gone
  // because no preview handler was installed, and ENABLE_SHELL_PREVIEW below is "0" for the same
  // reason.
  EXPECT_EQ(o.GetMainModuleFeatures(), 0x2800000u | 0x4000000 | 0x1 | 0x1000000 | 0x20 | 0x4000 | 0x400000);
  const PropertyMap p = o.GetModuleMsiProperties()[L"main"];
  EXPECT_EQ(p.at(L"ENABLE_ONE_DRIVE"), L"0");
  EXPECT_EQ(p.at(L"ENABLE_EMAIL_FILE"), L"1");
  EXPECT_EQ(p.at(L"ENABLE_BOX_DRIVE"), L"0");
  EXPECT_EQ(p.at(L"ENABLE_DROPBOX_DRIVE"), L"1");  // no saved value: the document's
  EXPECT_EQ(p.at(L"ENABLE_IE_PREVIEW"), L"1");
  EXPECT_EQ(p.at(L"ENABLE_SHELL_PREVIEW"), L"0");
  EXPECT_EQ(p.at(L"ENABLE_CONTEXT_MENU_EXTENSION"), L"1");
  EXPECT_EQ(p.at(L"ENABLE_SHELL_THUMBNAIL"), L"0");

  // Without an installed main module the saved drives change nothing.
  winsim::testing::FreshMachine fresh(nlohmann::json{{"os", {{"is64", true}}}});
  ProcUtil::ForgetIs64BitWindows();
  RegistryWrapper::SaveIntEx(HKEY_LOCAL_MACHINE, drives.c_str(), L"onedrive", 0, WinCommon::Registry::Key64);
  // Starts at "1", so applying the saved 0 would show up as a change.
  PropertyMap untouched = {{L"ENABLE_ONE_DRIVE", L"1"}};
  Start().GetModuleMsiProperties();
  settings->GetFeaturePropertyTable(untouched, 0);
  EXPECT_EQ(untouched, (PropertyMap{{L"ENABLE_ONE_DRIVE", L"1"}}));
  options.reset();
  settings.reset();
}

TEST_F(MsiPropertiesTest, SelectedOptionsText) {
  OptionsImpl& o = Start();
  o.SetModulesToInstall(1);
  o.SetMainModuleFeatures(0x800000 | 0x4000);
  const std::wstring text = o.GetSelectedOptionsText();
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // properties that follow open.
  EXPECT_EQ(text.rfind(L"Create Module;Main;Shell Context Menu;ENABLE_BOX_DRIVE;", 0), 0u) << winsim::ToUtf8(text);
  // The last entry is closed by a separator too.
  EXPECT_EQ(text.back(), L';');

  o.Cleanup();
}
