// The pages and popups of a first installation as a user sees them: every text translated in
// every language, and a picture of each in English, German and Japanese in the build tree.
#include "HtmlCompositeView.h"
#include "HtmlFrameView.h"
#include "IRevorWrapper.h"
#include "RevorNextOfferView.h"
#include "page_test_support.h"

#include <fresh_machine.h>
#include <winsim/strings.h>

#include <algorithm>
#include <set>

namespace {

const char* const Langs[] = {"en", "fr", "de", "es", "pt", "it", "ru", "ja", "uk"};
const int Pictured[] = {0, 2, 7};

// Words that stay as they are in some languages.
const std::set<std::wstring> SameInSomeLanguages = {L"Proxy", L"B", L"KB", L"MB", L"GB", L"TB", L"NO",
                                                     L"Port:", L"Password:",
                                                     // Names of programs.
                                                     L"Tarn PDF Desktop 14", L"Tarn PDF Desktop 14 Creator",
                                                     L"Internet Explorer", L"Microsoft Word", L"Microsoft Excel",
                                                     L"Microsoft Power Point", L"Microsoft Publisher",
                                                     L"Microsoft Outlook", L"Mozilla Firefox"};

class PageLookTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    winsim::testing::MakeHostFolder(INSTALLER_PNG_DIR);
  }
  // Every flagged element shows its catalogue text, and a different one outside English.
  void ExpectTranslated(const cppQuery::ElementSet& flagged, int lang, const std::string& page) {
    auto localizer = context_.localizer;
    for (HELEMENT he : flagged.Elements()) {
      cppQuery::ElementSet one(he);
      const std::wstring token = one.GetAttribute("token");
      ASSERT_FALSE(token.empty()) << page;
      if (lang != 0 && !SameInSomeLanguages.count(token)) {
        EXPECT_NE(localizer->Translate(token.c_str()), token) << page << " " << Langs[lang] << ": " << winsim::ToUtf8(token);
      }
    }
  }
  // A picture of the popup at the size its dialog gives it: the page's own.
  static void DrawAtOwnSize(HWND hwnd, const std::string& path) {
    const int w = static_cast<int>(SciterGetMinWidth(hwnd));
    const int h = static_cast<int>(SciterGetMinHeight(hwnd, static_cast<UINT>(w)));
    EXPECT_EQ(winsim::sciter::RenderToPng(winsim::sciter::WindowDocument(hwnd), w, h, path), SCDOM_OK);
  }
  static std::string Png(const std::string& name, int lang) {
    return std::string(INSTALLER_PNG_DIR) + "/" + name + "-" + Langs[lang] + ".png";
  }
  GuiFramework::ViewContext context_ = Context(true);
};

struct PageCase {
  const char* file;
  const char* picture;
  // Attributes the page's code sets on its body.
  std::vector<std::pair<const char*, const char*>> body;
  // An element the user scrolled to, shown at the top of its list.
  const char* scrolledTo = nullptr;
};

TEST_F(PageLookTest, PagesInTheMainWindowInEveryLanguage) {
  const PageCase pages[] = {
      {"welcome.htm", "welcome-install", {{"mode", "install"}}},
      {"welcome.htm", "welcome-offer", {{"mode", "install"}, {"revor-next-offer", ""}}},
      {"welcome.htm", "welcome-update", {{"mode", "update"}}},
      {"custom-setup.htm", "custom-setup", {}},
      // The add-ins' options with their host programs' logos.
      {"custom-setup.htm", "custom-setup-add-ins", {}, "#ms-office-integration-parent"},
      {"free-disk-space.htm", "free-disk-space", {}},
      {"close-applications.htm", "close-applications", {{"viewState", "install"}}},
      {"close-applications.htm", "close-applications-removal", {{"viewState", "remove"}, {"wait-loader", ""}}},
      {"optional-offer-consent.htm", "optional-offer-consent", {}},
      {"proxy.htm", "proxy", {}},
      {"error-details.html", "error-details", {}},
      {"interrupted.htm", "interrupted", {}},
      // An installed product's maintenance: its operations with their icons, the offer's picture.
      {"uninstall-welcome.htm", "uninstall-welcome", {}},
      {"uninstall-offer.htm", "uninstall-offer", {}},
      {"removing-start.htm", "removing-start", {}},
  };
  for (const auto& p : pages) {
    GuiFramework::HtmlCompositeView main(L"ui/main.htm", context_);
    auto page = std::make_shared<GuiFramework::HtmlFrameView>(winsim::FromUtf8(p.file), context_);
    main.AddView(1, page);
    main.ShowView(page);
    cppQuery::ElementSet body = page->RootElements();
    ASSERT_FALSE(body.Empty()) << p.file;
    for (const auto& a : p.body) body.SetAttribute(a.first, a.second);
    if (p.scrolledTo) {
      cppQuery::ElementSet target = body.Find(p.scrolledTo);
      ASSERT_FALSE(target.Empty()) << p.scrolledTo;
      // The list that holds it scrolls it to its top, as the user's wheel would.
      HELEMENT list = target[0];
      POINT pos{};
      RECT view{};
      SIZE content{};
      while (SciterGetParentElement(list, &list) == SCDOM_OK && list &&
             !(SciterGetScrollInfo(list, &pos, &view, &content) == SCDOM_OK && content.cy > view.bottom - view.top)) {
      }
      ASSERT_NE(list, nullptr) << "no list scrolls " << p.scrolledTo;
      RECT item{}, box{};
      SciterGetElementLocation(target[0], &item, ROOT_RELATIVE | BORDER_BOX);
      SciterGetElementLocation(list, &box, ROOT_RELATIVE | PADDING_BOX);
      ASSERT_EQ(SciterSetScrollPos(list, POINT{0, pos.y + item.top - box.top}, FALSE), SCDOM_OK);
    }
    if (std::string(p.file) == "welcome.htm")
      body.Find("#path").SetValue(L"C:\\Program Files (x86)\\Tarn PDF Desktop 14");
    auto doc = winsim::sciter::WindowDocument(main.GetHwnd());
    for (int lang = 0; lang < 9; ++lang) {
      context_.localizer->SetLocaleId(lang);
      ExpectTranslated(main.Select("frame").Find("[localize]"), lang, p.file);
      ExpectTranslated(main.Select("[localize]"), lang, "main.htm");
      // Translated sentences keep the links the page's code reacts to.
      if (std::string(p.file) == "welcome.htm") {
        EXPECT_EQ(body.Find("#EULA").Size(), 1u) << Langs[lang];
        EXPECT_EQ(body.Find("#Privacy").Size(), 1u) << Langs[lang];
      }
    }
    for (int lang : Pictured) {
      context_.localizer->SetLocaleId(lang);
      EXPECT_EQ(winsim::sciter::RenderToPng(doc, 640, 490, Png(p.picture, lang)), SCDOM_OK);
    }
  }
}

// The pages' text is set in the type the program carries, which no machine needs to have: the same
// words in the system's sans serif take another width.
TEST_F(PageLookTest, APagesTextIsDrawnInTheFamilyTheProgramCarries) {
  GuiFramework::HtmlCompositeView main(L"ui/main.htm", context_);
  auto page = std::make_shared<GuiFramework::HtmlFrameView>(L"interrupted.htm", context_);
  main.AddView(1, page);
  main.ShowView(page);
  cppQuery::ElementSet body = page->RootElements();
  ASSERT_FALSE(body.Empty());
  body.AppendHtml(L"<div><span id=\"carried\" style=\"display: inline-block\">Installation interrupted</span></div>"
                  L"<div><span id=\"system\" style=\"display: inline-block; font-family: 'DejaVu Sans'\">"
                  L"Installation interrupted</span></div>");
  std::vector<uint32_t> argb;
  ASSERT_EQ(winsim::sciter::RenderToPixels(winsim::sciter::WindowDocument(main.GetHwnd()), 640, 490, &argb), SCDOM_OK);
  auto width = [&](const char* css) {
    RECT r{};
    SciterGetElementLocation(body.Find(css)[0], &r, BORDER_BOX);
    return r.right - r.left;
  };
  ASSERT_GT(width("#system"), 0);
  EXPECT_LT(width("#carried"), width("#system")) << "the page's own, narrower face";
}

TEST_F(PageLookTest, PopupsInEveryLanguage) {
  const struct {
    const wchar_t* file;
    const char* picture;
    const wchar_t* message;
  } popups[] = {
      {L"ui/popup-common-error.htm", "popup-common-error",
       L"Failed to download installation package.<br>Please, check your internet connection, firewall and security "
       L"settings and try again later."},
      {L"ui/popup-exit-setup.htm", "popup-exit-setup", nullptr},
      {L"ui/popup-continue-installing.htm", "popup-continue-installing", nullptr},
      {L"ui/popup-continue-in-background.htm", "popup-continue-in-background", nullptr},
      {L"ui/popup-continue-modifying.htm", "popup-continue-modifying", nullptr},
      {L"ui/popup-continue-removing.htm", "popup-continue-removing", nullptr},
      {L"ui/popup-continue-repairing.htm", "popup-continue-repairing", nullptr},
      // Pictured with their views' code among the other pages' tests.
      {L"ui/popup-testing.htm", nullptr, nullptr},
      {L"ui/critical-error-popup.htm", nullptr, nullptr},
  };
  for (const auto& p : popups) {
    GuiFramework::HtmlView view(p.file, context_);
    // The window is named after the product, not left with the kit's default name.
    wchar_t title[64] = {};
    GetWindowTextW(view.GetHwnd(), title, 64);
    EXPECT_EQ(std::wstring(title), L"Tarn PDF Desktop 14") << winsim::ToUtf8(p.file);
    if (p.message) view.Select("#message").SetText(p.message);
    for (int lang = 0; lang < 9; ++lang) {
      context_.localizer->SetLocaleId(lang);
      ExpectTranslated(view.Select("[localize]"), lang, winsim::ToUtf8(p.file));
    }
    if (!p.picture) continue;
    for (int lang : Pictured) {
      context_.localizer->SetLocaleId(lang);
      DrawAtOwnSize(view.GetHwnd(), Png(p.picture, lang));
    }
  }
}

// The install progress in the tray: the balloon while the work runs, its error state with the
// title the main window gives it, and the balloons of the automatic update and the interruption.
// The window keeps the size its dialog gave it to the page's first words; the longest label then
// still leaves the whole bar shown, the caption clear of its buttons and the buttons off the edge.
TEST_F(PageLookTest, BalloonsInEveryLanguageFitTheirWindow) {
  const struct {
    const wchar_t* file;
    const char* picture;
    const char* viewState;
    const char* block;  // the shown block
    std::wstring (*text)(GuiFramework::ILocalizer&);
  } balloons[] = {
      {L"ui/popup-silent.htm", "popup-silent", nullptr, ".progress-block",
       [](GuiFramework::ILocalizer& l) {
         return l.Translate(L"Downloading Edit and related modules:") + L"  45% " + l.Translate(L"complete");
       }},
      {L"ui/popup-silent.htm", "popup-silent-error", "error", ".error-block",
       [](GuiFramework::ILocalizer& l) { return l.Translate(L"Installation Error."); }},
      {L"ui/popup-auto-update.htm", "popup-auto-update", nullptr, ".progress-block",
       [](GuiFramework::ILocalizer& l) {
         return l.Translate(L"Installing update Edit and related modules:") + L"  45% " + l.Translate(L"complete");
       }},
      {L"ui/popup-interrupted.htm", "popup-interrupted", nullptr, ".balloon", nullptr},
  };
  auto box = [](HELEMENT he) {
    RECT r{};
    SciterGetElementLocation(he, &r, ROOT_RELATIVE | BORDER_BOX);
    return r;
  };
  context_.localizer->Load(storage_);
  for (const auto& b : balloons) {
    const std::string file = winsim::ToUtf8(b.file);
    for (int lang = 0; lang < 9; ++lang) {
      SCOPED_TRACE(file + " " + Langs[lang]);
      context_.localizer->SetLocaleId(lang);
      GuiFramework::HtmlView view(b.file, context_);
      HWND hwnd = view.GetHwnd();
      cppQuery::ElementSet body = view.Select("body");
      ASSERT_FALSE(body.Empty());
      if (b.viewState) body.SetAttribute("view-state", b.viewState);
      ExpectTranslated(view.Select("[localize]"), lang, file);
      const int w = static_cast<int>(SciterGetMinWidth(hwnd));
      const int h = static_cast<int>(SciterGetMinHeight(hwnd, static_cast<UINT>(w)));
      // The balloon's code writes its text and value after the window was sized.
      if (b.text) view.Select("#progress-text").SetText(b.text(*context_.localizer));
      if (!view.Select("progress").Empty()) view.Select("progress").SetValue(45);
      cppQuery::ElementSet block = view.Select(b.block);
      ASSERT_FALSE(block.Empty());
      const RECT label = box(block.Find(".caption-label")[0]);
      cppQuery::ElementSet minimize = block.Find(".minimize-btn");
      const LONG clear = minimize.Empty() ? w - 8 : box(minimize[0]).left;
      EXPECT_LE(label.right, clear) << "the caption runs under its buttons";
      EXPECT_GT(label.right, label.left);
      for (const char* part : {"progress", "#try-again", "#finish"}) {
        cppQuery::ElementSet found = block.Find(part);
        if (found.Empty() || box(found[0]).bottom <= box(found[0]).top) continue;
        EXPECT_LE(box(found[0]).bottom + 8, h) << part << " is cut or on the edge";
      }
      if (std::find(std::begin(Pictured), std::end(Pictured), lang) != std::end(Pictured)) {
        // Drawn at the window's size.
        EXPECT_EQ(winsim::sciter::RenderToPng(winsim::sciter::WindowDocument(hwnd), w, h, Png(b.picture, lang)),
                  SCDOM_OK);
      }
    }
  }
}

// The partner's texts as its library answers them in the language it was asked in.
class OfferTexts : public VeldInstaller::IRevorWrapper {
 public:
  int InitializeOffer() override { return 0; }
  void LoadOffers() override {}
  void OnConsentAccepted() override {}
  void SetOfferResolved() override {}
  void SetOfferAccepted() override {}
  void DeclineOffer() override {}
  void PresentOffer() override {}
  bool IsOfferLoaded() override { return true; }
  std::wstring Value(const std::string& code) override {
    auto found = values.find(code);
    return found == values.end() ? std::wstring() : found->second;
  }
  bool IsEligibleOffer() override { return true; }
  void AcceptOfferAsync() override {}
  void WaitAcceptThread() override {}
  std::wstring GetSdkPath() override { return {}; }
  bool IsOfferResolved() override { return false; }
  std::map<std::string, std::wstring> values;
};

TEST_F(PageLookTest, TheOfferPageFilledInEnglishAndGerman) {
  const std::wstring image = L"file:///Z:" + winsim::FromUtf8(INSTALLER_TEST_DATA_DIR) + L"/partner/product.png";
  const struct {
    int lang;
    std::map<std::string, std::wstring> values;
  } offers[] = {
      {0,
       {{"optionaloffer", L"Optional offer"},
        {"headline", L"Browse faster with Lumen Browser"},
        {"subheadline", L"A quick and private web browser"},
        {"bullet1", L"Blocks trackers"},
        {"bullet2", L"Opens pages quickly"},
        {"bullet3", L"Syncs your bookmarks"},
        {"bullet4", L"Free of charge"},
        {"productimage", image},
        {"legal", L"I accept the <a href=\"https://lumen.example/terms\">terms of use</a> and the "
                  L"<a href=\"https://lumen.example/privacy\">privacy policy</a>."},
        {"decline", L"Decline"},
        {"accept", L"Accept"}}},
      {2,
       {{"optionaloffer", L"Optionales Angebot"},
        {"headline", L"Schneller surfen mit dem Lumen Browser"},
        {"subheadline", L"Ein schneller und privater Webbrowser f\u00fcr Ihren Computer"},
        {"bullet1", L"Blockiert Tracker und Werbeeinblendungen"},
        {"bullet2", L"\u00d6ffnet Seiten besonders schnell"},
        {"bullet3", L"Synchronisiert Ihre Lesezeichen"},
        {"bullet4", L"Kostenlos"},
        {"productimage", image},
        {"legal", L"Ich akzeptiere die <a href=\"https://lumen.example/terms\">Nutzungsbedingungen</a> und die "
                  L"<a href=\"https://lumen.example/privacy\">Datenschutzerkl\u00e4rung</a> des Anbieters."},
        {"decline", L"Ablehnen"},
        {"accept", L"Annehmen"}}},
  };
  for (const auto& offer : offers) {
    OfferTexts texts;
    texts.values = offer.values;
    VeldInstaller::IRevorWrapper* previous = VeldInstaller::ReplaceRevorWrapper(&texts);
    {
      GuiFramework::HtmlCompositeView main(L"ui/main.htm", context_);
      context_.localizer->SetLocaleId(offer.lang);
      auto page = std::make_shared<VeldInstaller::RevorNextOfferView>(L"revor-next-offer.htm", context_);
      main.AddView(1, page);
      main.ShowView(page);  // fills the page from the partner's texts
      cppQuery::ElementSet body = page->RootElements();
      ASSERT_FALSE(body.Empty());
      EXPECT_EQ(body.Find("#headline").GetText(), offer.values.at("headline"));
      EXPECT_EQ(body.Find("#legal a").Size(), 2u);
      auto doc = winsim::sciter::WindowDocument(main.GetHwnd());
      EXPECT_EQ(winsim::sciter::RenderToPng(doc, 640, 490, Png("revor-next-offer", offer.lang)), SCDOM_OK);
    }
    VeldInstaller::ReplaceRevorWrapper(previous);
  }
}

}  // namespace
