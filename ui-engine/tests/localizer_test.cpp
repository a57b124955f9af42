// The locale table and catalogues, translation of flagged page elements, and the composite
// main window with its pages in every language.
#include "GetTextLocalizer.h"
#include "HtmlCompositeView.h"
#include "ui_test_support.h"

#include <winsim/sciter_host.h>
#include <winsim/sciter_window.h>

#include <filesystem>
#include <map>
#include <thread>

namespace {

using GuiFramework::GetTextLocalization::Localizer;

// Files by id, for tables the program does not carry.
struct MapStorage : GuiFramework::IStorage {
  struct Item : GuiFramework::IStorageItem {
    std::string bytes;
    uint32_t GetSize() const override { return static_cast<uint32_t>(bytes.size()); }
    const uint8_t* GetData() const override {
      return bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
    }
  };
  std::map<std::wstring, std::string> files;
  std::shared_ptr<GuiFramework::IStorageItem> Load(const std::wstring& id) override {
    auto item = std::make_shared<Item>();
    auto it = files.find(id);
    if (it != files.end()) item->bytes = it->second;
    return item;
  }
};

std::string Utf16Table(const std::string& locales) {
  std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><locales>" + winsim::FromUtf8(locales) + L"</locales>";
  std::string out = "\xFF\xFE";
  for (wchar_t c : text) out += static_cast<char>(c & 0xFF), out += static_cast<char>((c >> 8) & 0xFF);
  return out;
}

const char* const Langs[] = {"en", "fr", "de", "es", "pt", "it", "ru", "ja", "uk"};
// The ACCEPT button in each language, as the catalogues give it.
const wchar_t* const Accept[] = {L"ACCEPT", L"ACCEPTER", L"AKZEPTIEREN", L"ACEPTAR", L"ACEITAR",
                                 L"ACCETTA", L"ПРИНЯТЬ", L"同意する", L"ПРИЙНЯТИ"};

class LocalizerTest : public ui_test::UiTest {
 protected:
  Localizer localizer_;
};

TEST_F(LocalizerTest, ProductTableLoadsEveryCatalogue) {
  std::vector<std::wstring> signalled;
  auto connection = localizer_.ConnectLocaleChanged([&](std::shared_ptr<GuiFramework::ILocale> l) {
    signalled.push_back(l->GetLangID());
  });
  EXPECT_THROW(localizer_.SetLocaleId(0), GuiFramework::GetTextLocalization::BadDataException);
  localizer_.Load(storage_);
  ASSERT_TRUE(localizer_.IsLoaded());
  auto locales = localizer_.GetLocales();
  ASSERT_EQ(locales.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(locales[i]->GetId(), i);
    EXPECT_EQ(winsim::ToUtf8(locales[i]->GetLangID()), Langs[i]);
  }
  EXPECT_EQ(localizer_.GetCurrentLocaleId(), 0);
  EXPECT_EQ(signalled, std::vector<std::wstring>{L"en"});
  for (int i = 0; i < 9; ++i) {
    localizer_.SetLocaleId(i);
    EXPECT_EQ(localizer_.Translate(L"ACCEPT"), Accept[i]) << Langs[i];
  }
  // An English text equals its id and is still found: no miss is logged for it.
  localizer_.SetLocaleId(0);
  EXPECT_EQ(__getttext_translate(L"ACCEPT"), L"ACCEPT");
  EXPECT_TRUE(localizer_.HasTranslation(L"ACCEPT", nullptr));
  EXPECT_FALSE(localizer_.HasTranslation(L"ACCEPT", L"menu"));
  EXPECT_FALSE(localizer_.HasTranslation(L"No such text", nullptr));
  EXPECT_EQ(LogCount("tr failed: ACCEPT"), 0u);
  localizer_.SetLocaleId(2);
  EXPECT_EQ(localizer_.Translate(L"CANCEL"), L"ABBRECHEN");
  EXPECT_EQ(localizer_.Translate(L"CANCEL", 1), L"ABBRECHEN");
  EXPECT_EQ(localizer_.Translate(L"CANCEL", 2), L"CANCEL");  // no plural forms in the catalogue
  EXPECT_EQ(localizer_.Translate(L"CANCEL", L"menu"), L"CANCEL");
  EXPECT_EQ(__getttext_translate(L"CANCEL"), L"ABBRECHEN");
  EXPECT_EQ(__getttext_translate(L"No such text"), L"No such text");
  EXPECT_EQ(__getttext_translate(L""), L"");
  // The pages' UTF-8 form: the same lookup, an unknown id comes back widened.
  EXPECT_EQ(__getttext_translate("CANCEL"), L"ABBRECHEN");
  EXPECT_EQ(__getttext_translate("Gr\xC3\xB6\xC3\x9F" "e"), L"Gr\u00F6\u00DFe");
  EXPECT_EQ(__getttext_translate(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(LogCount("tr failed: No such text"), 1u);
}

TEST_F(LocalizerTest, UnknownAndRepeatedIdsChangeNothing) {
  localizer_.Load(storage_);
  localizer_.SetLocaleId(2);
  int fired = 0;
  auto connection = localizer_.ConnectLocaleChanged([&](std::shared_ptr<GuiFramework::ILocale>) { ++fired; });
  localizer_.SetLocaleId(2);
  localizer_.SetLocaleId(9);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(localizer_.GetCurrentLocaleId(), 2);
  EXPECT_EQ(LogCount("try set current locale to current locale"), 1u);
  EXPECT_EQ(LogCount("locale id9not found"), 1u);
  EXPECT_EQ(localizer_.Translate(L"CANCEL"), L"ABBRECHEN");
}

TEST_F(LocalizerTest, LanguageWithoutCatalogueFallsBackToIds) {
  auto storage = std::make_shared<MapStorage>();
  storage->files[L"l10n\\_l10n_config.xml"] = Utf16Table(
      "<locale Id='0' LangID='en' LangName='English' CountryID='US' CountryName='United States' Encoding='UTF-8'><default/></locale>"
      "<locale Id='1' LangID='xx' LangName='Unknown' CountryID='XX' CountryName='Nowhere' Encoding='UTF-8'/>");
  localizer_.Load(storage);
  localizer_.SetLocaleId(1);
  EXPECT_EQ(localizer_.GetCurrentLocale()->GetLangID(), L"xx");
  EXPECT_EQ(localizer_.Translate(L"ACCEPT"), L"ACCEPT");
}

TEST_F(LocalizerTest, DamagedTablesAreReportedAndLoseWhatCameBefore) {
  const std::string en = "<locale Id='0' LangID='en' LangName='English' CountryID='US' CountryName='US' Encoding='UTF-8'>";
  const std::string de = "<locale Id='2' LangID='de' LangName='German' CountryID='DE' CountryName='DE' Encoding='UTF-8'>";
  struct Case {
    std::string table;
    const char* reason;
    size_t locales;
  } cases[] = {
      {en + "<default/></locale>" + de + "<default/></locale>", "several 'default' items.", 2},
      {en + "</locale>" + de + "</locale>", "'default' item is not found.", 2},
      {en + "</locale><locale Id='3' LangID='es' LangName='Spanish' CountryID='ES' Encoding='UTF-8'/>",
       "Reason:  is not initialized.", 1},
      {"<locale", "bad localization context file content.", 0},
  };
  for (const auto& c : cases) {
    GuiFramework::GetTextLocalization::Localizer::ResetForTests();
    auto storage = std::make_shared<MapStorage>();
    storage->files[L"l10n\\_l10n_config.xml"] = Utf16Table(c.table);
    localizer_.Load(storage);
    EXPECT_TRUE(localizer_.IsLoaded());
    EXPECT_EQ(localizer_.GetLocales().size(), c.locales) << c.reason;
    EXPECT_THROW(localizer_.GetCurrentLocale(), GuiFramework::GetTextLocalization::BadDataException);
    EXPECT_EQ(localizer_.Translate(L"ACCEPT"), L"ACCEPT");
    EXPECT_EQ(LogCount(c.reason), 1u) << c.reason;
  }
  // Every window still builds over a damaged table, showing its ids.
  GuiFramework::HtmlView view(L"ui/welcome.htm", Context(true));
  EXPECT_EQ(view.Select("#Accept").GetText(), L"ACCEPT");
}

TEST_F(LocalizerTest, TranslationsAreCopiesSafeAgainstLocaleChanges) {
  localizer_.Load(storage_);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread worker([&] {
    while (!stop) {
      std::wstring t = localizer_.Translate(L"CANCEL");
      if (t != L"CANCEL" && t != L"ABBRECHEN" && t != L"ANNULER") ++bad;
    }
  });
  for (int i = 0; i < 30; ++i) localizer_.SetLocaleId(i % 3);
  stop = true;
  worker.join();
  EXPECT_EQ(bad, 0);
}

class PageLocalizationTest : public ui_test::UiTest {};

TEST_F(PageLocalizationTest, ElementsKeepTheirTokenAcrossLanguages) {
  GuiFramework::HtmlView view(L"ui/welcome.htm", Context(true));
  auto localizer = view.GetContext().localizer;
  auto accept = view.Select("#Accept");
  EXPECT_EQ(accept.GetText(), L"ACCEPT");
  EXPECT_EQ(accept.GetAttribute("token"), L"ACCEPT");
  localizer->SetLocaleId(2);
  EXPECT_EQ(accept.GetText(), L"AKZEPTIEREN");
  localizer->SetLocaleId(1);
  EXPECT_EQ(accept.GetText(), L"ACCEPTER");
  EXPECT_EQ(accept.GetAttribute("token"), L"ACCEPT");
  localizer->SetLocaleId(7);
  EXPECT_EQ(winsim::sciter::MediaVars(view.GetHwnd())[L"locale"], L"ja");
  localizer->SetLocaleId(0);
  EXPECT_EQ(accept.GetText(), L"ACCEPT");
}

TEST_F(PageLocalizationTest, ChildrenContextsAndEmptyElements) {
  auto storage = std::make_shared<MapStorage>();
  storage->files[L"l10n\\_l10n_config.xml"] = ui_test::ReadHost(UI_ENGINE_RESOURCES_DIR "/l10n/_l10n_config.xml");
  storage->files[L"l10n\\de.mo"] = ui_test::ReadHost(UI_ENGINE_UI_DATA_DIR "/l10n/de.mo");
  storage->files[L"ui/t.htm"] =
      "<html><body><p #kids localize><b>YES</b> or NO</p><p #ctx localize='menu'>ACCEPT</p>"
      "<p #empty localize></p><p #plain localize>NO</p></body></html>";
  storage_ = storage;
  GuiFramework::HtmlView view(L"ui/t.htm", Context(true));
  view.GetContext().localizer->SetLocaleId(2);
  EXPECT_EQ(view.Select("#kids").GetAttribute("token"), L"<b>YES</b> or NO");
  EXPECT_EQ(view.Select("#ctx").GetText(), L"ACCEPT");
  EXPECT_EQ(view.Select("#plain").GetText(), L"NEIN");
  EXPECT_EQ(view.Select("#empty").GetText(), L"");
  EXPECT_EQ(LogCount("tr failed: ACCEPT [menu]"), 2u);  // English, then German
  EXPECT_EQ(LogCount("tr failed because element content is empty"), 2u);
}

class TestPage : public GuiFramework::HtmlFrameView {
 public:
  using HtmlFrameView::HtmlFrameView;
  int shown = 0, bound = 0, loaded = 0;
  DWORD shownOn = 0;
  void OnShow() override { ++shown, shownOn = GetCurrentThreadId(); }
  void BindPresenter() override { ++bound; }
  // The page's document is there, and the presenter already bound.
  void OnFrameLoaded() override { loaded += bound == 1 && !Select("body").Empty() ? 1 : 100; }
};

std::wstring Visibility(const cppQuery::ElementSet& set) {
  std::wstring out;
  SciterGetStyleAttributeCB(set[0], "visibility",
                            [](LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }, &out);
  return out;
}

class CompositeTest : public ui_test::UiTest {};

TEST_F(CompositeTest, FramesAreShownAndHiddenByPage) {
  GuiFramework::HtmlCompositeView main(L"ui/main.htm", Context(true));
  auto welcome = std::make_shared<TestPage>(L"welcome.htm", Context(true));
  auto exit = std::make_shared<TestPage>(L"popup-exit-setup.htm", Context(true));
  main.AddView(1, welcome);
  main.AddView(1, exit);
  EXPECT_EQ(welcome->bound, 1);
  EXPECT_EQ(welcome->loaded, 1);
  EXPECT_EQ(welcome->GetHwnd(), main.GetHwnd());
  EXPECT_EQ(welcome->RootElements().Size(), 1u);  // the frame's body
  auto frames = main.Select("#frame-holder-1 > frame");
  ASSERT_EQ(frames.Size(), 2u);
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[0])), L"collapse");

  main.ShowView(welcome);
  EXPECT_EQ(welcome->shown, 1);
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[0])), L"visible");
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[1])), L"collapse");
  // The frame's page is translated with the window.
  EXPECT_EQ(main.Select("frame").Find("#Accept").GetText(), L"ACCEPT");
  main.GetContext().localizer->SetLocaleId(2);
  EXPECT_EQ(main.Select("frame").Find("#Accept").GetText(), L"AKZEPTIEREN");

  // From a worker the call waits for the window's thread.
  std::thread worker([&] { main.HideView(welcome), main.ShowView(exit); });
  worker.join();
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[0])), L"visible");
  Pump();
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[0])), L"collapse");
  EXPECT_EQ(Visibility(cppQuery::ElementSet(frames[1])), L"visible");
  EXPECT_EQ(exit->shownOn, GetCurrentThreadId());

  main.RemoveView(exit);
  EXPECT_EQ(main.Select("#frame-holder-1 > frame").Size(), 1u);
  EXPECT_TRUE(exit->RootElements().Empty());
}

TEST_F(CompositeTest, MissingHolderIsReported) {
  GuiFramework::HtmlCompositeView main(L"ui/main.htm", Context());
  auto page = std::make_shared<TestPage>(L"welcome.htm", Context());
  main.AddView(2, page);
  EXPECT_EQ(LogCount("adding frame failed"), 1u);
  EXPECT_EQ(page->bound, 0);
  EXPECT_EQ(page->loaded, 0);
}

TEST_F(CompositeTest, MainWindowPicturesInEveryLanguage) {
  GuiFramework::HtmlCompositeView main(L"ui/main.htm", Context(true));
  auto welcome = std::make_shared<TestPage>(L"welcome.htm", Context(true));
  main.AddView(1, welcome);
  main.ShowView(welcome);
  auto localizer = main.GetContext().localizer;
  auto doc = winsim::sciter::WindowDocument(main.GetHwnd());
  std::filesystem::create_directories(UI_ENGINE_PNG_DIR);  // the pictures are the host's, outside the machine
  for (int i = 0; i < 9; ++i) {
    localizer->SetLocaleId(i);
    auto flagged = main.Select("[localize]");
    auto inFrame = main.Select("frame").Find("[localize]");
    ASSERT_EQ(flagged.Size(), 2u);
    ASSERT_EQ(inFrame.Size(), 10u);
    for (const auto* set : {&flagged, &inFrame})
      for (HELEMENT he : set->Elements()) {
        cppQuery::ElementSet one(he);
        std::wstring token = one.GetAttribute("token");
        if (token.find(L'<') == std::wstring::npos) {  // markup in a text shows as its text
          EXPECT_EQ(one.GetText(), localizer->Translate(token.c_str())) << Langs[i];
        }
        if (i != 0 && token != L"NO") {
          EXPECT_NE(one.GetText(), token) << Langs[i] << " " << winsim::ToUtf8(token);
        }
      }
    std::string png = std::string(UI_ENGINE_PNG_DIR) + "/main-" + Langs[i] + ".png";
    EXPECT_EQ(winsim::sciter::RenderToPng(doc, 640, 420, png), SCDOM_OK);
  }
}

}  // namespace
