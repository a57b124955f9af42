// The user texts of error codes: which codes have one, in each range, and that every part of a
// text is read in the language of the pages.
#include "ErrorCodeToText.h"
#include "page_test_support.h"

#include <winsim/strings.h>

#include <string>
#include <vector>

namespace {

using VeldInstaller::ErrorCodeToText;

const char* const Langs[] = {"en", "fr", "de", "es", "pt", "it", "ru", "ja", "uk"};
constexpr int kEnglish = 0, kGerman = 2, kJapanese = 7;

class ErrorTextsTest : public page_test::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    localizer_->Load(storage_);
  }
  std::wstring InLanguage(int lang, uint64_t code) {
    localizer_->SetLocaleId(lang);
    return ErrorCodeToText(code);
  }
  std::shared_ptr<GuiFramework::ILocalizer> localizer_ = Context(true).localizer;
};

const wchar_t kConnection[] =
    L"Please, check your internet connection, firewall and security settings and try again later.";
const wchar_t kConnectionDe[] =
    L"Bitte überprüfen Sie Ihre Internetverbindung, Firewall und Sicherheitseinstellungen und versuchen Sie es "
    L"später erneut.";

TEST_F(ErrorTextsTest, EachRangeInEnglishGermanAndJapanese) {
  struct Row {
    uint64_t code;
    std::wstring en, de, ja;  // all empty: the code has no text
  };
  const Row rows[] = {
      // Transfer codes.
      {28, L"Operation timeout.", L"Zeitüberschreitung des Vorgangs.", L"操作がタイムアウトしました。"},
      {60, L"Unable to establish SSL connection.", L"Es konnte keine SSL-Verbindung hergestellt werden.",
       L"SSL 接続を確立できません。"},
      {3, L"", L"", L""},
      // Download errors.
      {101, std::wstring(L"Error during download initializing. ") + kConnection,
       std::wstring(L"Fehler beim Initialisieren des Downloads. ") + kConnectionDe,
       L"ダウンロードの初期化中にエラーが発生しました。 "
       L"インターネット接続、ファイアウォール、セキュリティ設定を確認して、後でもう一度お試しください。"},
      {102, L"", L"", L""},
      {104, L"Invalid installation package name.", L"Ungültiger Name des Installationspakets.",
       L"インストール パッケージの名前が無効です。"},
      // The drive is the caller's to fill in.
      {105,
       L"A problem occurred during the download process. Please, make sure you have enough space available on the "
       L"%1% disk.",
       L"Beim Herunterladen ist ein Problem aufgetreten. Bitte stellen Sie sicher, dass auf dem Laufwerk %1% "
       L"genügend Speicherplatz verfügbar ist.",
       L"ダウンロード中に問題が発生しました。 %1% ディスクに十分な空き容量があることを確認してください。"},
      {106, std::wstring(L"Failed to download installation package. ") + kConnection,
       std::wstring(L"Das Installationspaket konnte nicht heruntergeladen werden. ") + kConnectionDe,
       L"インストール パッケージをダウンロードできませんでした。 "
       L"インターネット接続、ファイアウォール、セキュリティ設定を確認して、後でもう一度お試しください。"},
      // HTTP statuses: the pattern, a blank, and the status's text where it has one.
      {404, L"HTTP Error 404. The server cannot find the requested resource.",
       L"HTTP-Fehler 404. Der Server kann die angeforderte Ressource nicht finden.",
       L"HTTP エラー 404。 要求されたリソースがサーバーに見つかりません。"},
      {418, L"HTTP Error 418. ", L"HTTP-Fehler 418. ", L"HTTP エラー 418。 "},
      {503, L"HTTP Error 503. Service Temporarily Unavailable.", L"HTTP-Fehler 503. Dienst vorübergehend nicht verfügbar.",
       L"HTTP エラー 503。 サービスは一時的に利用できません。"},
      {600, L"", L"", L""},
      // The installer's own codes.
      {16201, L"The installation process was interrupted. Signature is invalid.",
       L"Die Installation wurde unterbrochen. Die Signatur ist ungültig.",
       L"インストールは中断されました。署名が無効です。"},
      {16203,
       L"A problem occurred during the installation process. Please, make sure you have enough space available on "
       L"the %1% disk.",
       L"Bei der Installation ist ein Problem aufgetreten. Bitte stellen Sie sicher, dass auf dem Laufwerk %1% "
       L"genügend Speicherplatz verfügbar ist.",
       L"インストール中に問題が発生しました。 %1% ディスクに十分な空き容量があることを確認してください。"},
      {16205, L"Main module is not installed", L"Hauptmodul ist nicht installiert",
       L"メイン モジュールがインストールされていません"},
      {16206, L"", L"", L""},
      {(1ull << 32) | 404, L"", L"", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(InLanguage(kEnglish, row.code), row.en);
    EXPECT_EQ(InLanguage(kGerman, row.code), row.de);
    EXPECT_EQ(InLanguage(kJapanese, row.code), row.ja);
  }
}

// Every text of every range is in each catalogue: none reads as English outside English.
TEST_F(ErrorTextsTest, EveryTextIsTranslatedInEveryLanguage) {
  std::vector<uint64_t> codes = {5, 6, 7, 18, 28, 42, 52, 55, 56, 35, 101, 103, 105, 106,
                                 16201, 16202, 16203, 16204, 16205, 418};
  for (uint64_t status : {400, 401, 403, 404, 405, 407, 408, 410, 500, 502, 503, 504, 507}) codes.push_back(status);
  for (uint64_t code : codes) {
    const std::wstring english = InLanguage(kEnglish, code);
    ASSERT_FALSE(english.empty()) << code;
    for (int lang = 1; lang < 9; ++lang)
      EXPECT_NE(InLanguage(lang, code), english) << code << " " << Langs[lang];
  }
}

}  // namespace
