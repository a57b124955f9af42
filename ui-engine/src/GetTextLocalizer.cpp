/*
 * Translates message ids through gettext catalogues read from the UI storage. One process-wide
 * engine holds the storage, the locale table, the current locale and its catalogue behind a mutex;
 * Localizer and the free functions at the end forward to it. Load must come first: it reads the
 * table and selects the default locale through SetLocaleId, which loads the catalogue and notifies
 * the listeners. Until a locale is selected, Translate returns ids unchanged and GetCurrentLocale
 * throws.
 */
#include "GetTextLocalizer.h"

#include "Log.h"

#include <winsim/strings.h>

#include <boost/locale/generator.hpp>
#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <set>

namespace GuiFramework::GetTextLocalization {

namespace {
const char* const NotInitialized = " is not initialized.";
const char* const DataNotInitialized = "Data is not initialized.";
const char* const Domain = "RUD Idazavide";

// Orders the locale set by numeric id, so GetLocales lists them in ascending order and a locale
// whose id is already present is not inserted. Both pointers must be non-null.
struct ById {
  bool operator()(const std::shared_ptr<ILocale>& a, const std::shared_ptr<ILocale>& b) const {
    return a->GetId() < b->GetId();
  }
};

std::string Narrow(const std::wstring& text) { return winsim::ToUtf8(text); }
}  // namespace

Locale::Locale(std::shared_ptr<LocaleRecord> record) : record_(std::move(record)) {
  if (!record_) throw BadDataException(DataNotInitialized);
}
const LocaleRecord& Locale::Record() const {
  if (!record_) throw BadDataException(DataNotInitialized);
  return *record_;
}
int32_t Locale::GetId() const { return Record().Id; }
std::wstring Locale::GetLangID() const { return Record().LangID; }
std::wstring Locale::GetLangName() const { return Record().LangName; }

// Builds a locale from one element of the table. A missing required attribute throws, which ends
// the whole Load; the two native names are optional and come out empty when absent. An Id that is
// not a number reads as 0.
std::shared_ptr<ILocale> Locale::LoadFromXmlNode(const pugi::xml_node& node) {
  if (!node) throw BadDataException(NotInitialized);
  auto record = std::make_shared<LocaleRecord>();
  auto required = [&](const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) throw BadDataException(NotInitialized);
    return a;
  };
  auto text = [](const pugi::xml_attribute& a) { return winsim::FromUtf8(a.value()); };
  record->Id = required("Id").as_int();
  record->LangID = text(required("LangID"));
  record->LangName = text(required("LangName"));
  record->Encoding = text(required("Encoding"));
  record->CountryID = text(required("CountryID"));
  record->CountryName = text(required("CountryName"));
  record->LangNameNative = text(node.attribute("LangNameNative"));
  record->CountryNameNative = text(node.attribute("CountryNameNative"));
  LOG_RECORD(Log::Level::Trace, L"uieg") << "Id: " << record->Id << "LangID: " << record->LangID
                                         << "LangName: " << record->LangName << "LangNameNative: " << record->LangNameNative
                                         << "CountryID: " << record->CountryID << "CountryName: " << record->CountryName
                                         << "CountryNameNative: " << record->CountryNameNative
                                         << "Encoding: " << record->Encoding;
  return std::make_shared<Locale>(record);
}

namespace _Details {

// Holds the state of the process's localization. The mutex is recursive because Load calls
// SetLocaleId with the lock held, and because listeners called from SetLocaleId may come back, for
// example to translate, on the same thread.
class _Localizer {
 public:
  // Failures are logged here and not passed to the caller. The storage is kept even then, so
  // IsLoaded tells whether a storage was given, not whether a locale is current.
  void Load(std::shared_ptr<IStorage> storage) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    LOG_RECORD(Log::Level::Debug, L"inst") << "_Localizer Load";
    try {
      storage_ = storage;
      if (!storage_) throw BadDataException("storage is not initialized.");
      auto item = storage_->Load(L"l10n\\_l10n_config.xml");
      if (!item || !item->GetData() || item->GetSize() == 0)
        throw BadDataException("localization context file content is not initialized.");
      pugi::xml_document doc;
      // The table is always parsed as UTF-16 little endian, so the file has to be saved in that
      // encoding.
      if (!doc.load_buffer(item->GetData(), item->GetSize(), pugi::parse_default, pugi::encoding_utf16_le))
        throw BadDataException("bad localization context file content.");
      int32_t defaultId = -1;
      bool defaultSeen = false;
      // The default parse flags drop the XML declaration and comments, so the first child is the
      // root element and its children are the locales.
      for (pugi::xml_node node : doc.first_child().children()) {
        if (node.type() != pugi::node_element) continue;
        LOG_RECORD(Log::Level::Trace, L"uieg") << "add locale";
        auto locale = Locale::LoadFromXmlNode(node);
        locales_.insert(locale);
        // A child element named default marks the default locale, and exactly one locale must have
        // it. As -1 stands for none found, a default locale with the Id -1 is rejected as well.
        if (node.child("default")) {
          if (defaultSeen) throw BadDataException("bad localization context file content, several 'default' items.");
          LOG_RECORD(Log::Level::Trace, L"uieg") << "this locale is default";
          defaultSeen = true;
          defaultId = locale->GetId();
        }
      }
      if (defaultId == -1) throw BadDataException("bad localization context file content, 'default' item is not found.");
      // Comes after the loop because SetLocaleId looks the id up in the finished table.
      SetLocaleId(defaultId);
    } catch (const Exception& e) {
      LOG_RECORD(Log::Level::Fatal, L"uieg") << e.what();
    } catch (...) {
      LOG_RECORD(Log::Level::Fatal, L"uieg") << "GuiFramework failed to load GetText based localization.";
    }
  }

  bool IsLoaded() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return storage_ != nullptr;
  }

  std::vector<std::shared_ptr<ILocale>> GetLocales() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return {locales_.begin(), locales_.end()};
  }

  // Makes the locale with this id current. An unknown id is logged and changes nothing; a call
  // without a storage throws.
  void SetLocaleId(int32_t id) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    LOG_RECORD(Log::Level::Trace, L"uieg") << "set new locale - " << id;
    if (!storage_) throw BadDataException(DataNotInitialized);
    // Selecting the current locale again neither rereads its catalogue nor signals the listeners.
    if (current_ && current_->GetId() == id) {
      LOG_RECORD(Log::Level::Trace, L"uieg") << "try set current locale to current locale";
      return;
    }
    std::shared_ptr<ILocale> found;
    for (auto& l : locales_)
      if (l->GetId() == id) found = l;
    if (!found) {
      LOG_RECORD(Log::Level::Error, L"uieg") << "locale id" << id << "not found";
      return;
    }
    // The cast holds because the set is filled only by Locale::LoadFromXmlNode, which makes Locale
    // objects.
    const LocaleRecord& record = static_cast<Locale&>(*found).Record();

    boost::locale::gnu_gettext::messages_info info;
    info.language = Narrow(record.LangID);
    info.country = Narrow(record.CountryID);
    info.encoding = Narrow(record.Encoding);
    info.variant = "";
    info.locale_category = "LC_MESSAGES";
    // Boost.Locale searches path by path, so one entry is needed for the callback to be asked at
    // all, even though the storage and not a folder supplies the bytes.
    info.paths.push_back("");
    info.domains.push_back(boost::locale::gnu_gettext::messages_info::domain(Domain));
    std::weak_ptr<IStorage> weakStorage = storage_;
    std::wstring langId = record.LangID;
    // Whatever file name Boost.Locale asks for, the answer is the catalogue named after LangID:
    // "en" reads "l10n\en.mo". A storage already gone or a missing file gives no bytes, and the
    // ids then stay untranslated. The weak pointer keeps the callback from prolonging the
    // storage's life.
    info.callback = [weakStorage, langId](const std::string&, const std::string&) {
      std::vector<char> bytes;
      auto storage = weakStorage.lock();
      if (!storage) return bytes;
      auto item = storage->Load(L"l10n\\" + langId + L".mo");
      if (item && item->GetData() && item->GetSize() > 0)
        bytes.assign(reinterpret_cast<const char*>(item->GetData()),
                     reinterpret_cast<const char*>(item->GetData()) + item->GetSize());
      return bytes;
    };
    // No process-wide setlocale: other threads format numbers with the C locale throughout.
    // The catalogue's locale only translates: it carries the language's information and text
    // conversion, not the collation, number and date formats of a whole locale, whose making
    // takes milliseconds and which nothing asks of it.
    static const struct CatalogueLocales {
      CatalogueLocales() { generator.categories(boost::locale::information_facet | boost::locale::codepage_facet); }
      boost::locale::generator generator;
    } catalogueLocales;
    std::locale base = catalogueLocales.generator(Narrow(record.LangID) + ".UTF-8");
    translation_ = std::make_unique<std::locale>(
        base, boost::locale::gnu_gettext::create_messages_facet<wchar_t>(info));
    // Current only once its catalogue is in place: a failure above leaves the old locale whole.
    current_ = found;
    LOG_RECORD(Log::Level::Trace, L"uieg") << "emit locale changed signal";
    // The slots run with the lock held: on this thread they already see the new locale, while
    // other threads wait until the last slot returns. The separate pointer keeps the announced
    // locale alive even if a slot selects another one.
    std::shared_ptr<ILocale> copy = current_;
    signal_(copy);
  }

  // The returned pointer keeps the locale alive after the lock is released, so reading its id
  // needs no lock.
  int32_t GetCurrentLocaleId() { return GetCurrentLocale()->GetId(); }

  std::shared_ptr<ILocale> GetCurrentLocale() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (!current_) throw BadDataException(DataNotInitialized);
    return current_;
  }

  // Takes no lock of its own, since a signals2 signal guards its slot list itself.
  boost::signals2::connection Connect(const ILocalizer::LocaleChanged& slot) { return signal_.connect(slot); }

  // Returns the translation, or the id when there is none; a null id gives an empty string. The
  // result is a copy because the catalogue's text goes away when SetLocaleId replaces
  // translation_. With counted false, n is ignored.
  std::wstring Translate(const wchar_t* id, const wchar_t* context, bool counted, int32_t n) {
    if (!id) return std::wstring();
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (!translation_) return id;
    if (counted) {
      // A catalogue entry without plural forms answers only where the rule picks the first form.
      boost::locale::basic_message<wchar_t> msg =
          context ? boost::locale::basic_message<wchar_t>(context, id, id, n) : boost::locale::basic_message<wchar_t>(id, id, n);
      std::wstring text = msg.str(*translation_);
      if (!text.empty() && text != id) return text;
      return id;
    }
    // Domain 0 is the single domain registered in SetLocaleId. The lookup gives null for an
    // unknown id, and an entry with an empty translation is treated the same way.
    const auto& facet = std::use_facet<boost::locale::message_format<wchar_t>>(*translation_);
    const wchar_t* found = facet.get(0, context, id);
    if (found && *found) return found;
    return id;
  }

  // Tells a missing entry from a translation that equals its id, which Translate answers alike.
  bool Has(const wchar_t* id, const wchar_t* context) {
    if (!id) return false;
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (!translation_) return false;
    const auto& facet = std::use_facet<boost::locale::message_format<wchar_t>>(*translation_);
    const wchar_t* found = facet.get(0, context, id);
    return found && *found;
  }

  // Listeners are dropped too and must connect again after the next Load.
  void Reset() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    signal_.disconnect_all_slots();
    storage_.reset();
    current_.reset();
    locales_.clear();
    translation_.reset();
  }

 private:
  boost::signals2::signal<void(std::shared_ptr<ILocale>)> signal_;
  std::shared_ptr<IStorage> storage_;
  // Null until a locale is first selected; from then on it matches the catalogue in translation_.
  std::shared_ptr<ILocale> current_;
  std::set<std::shared_ptr<ILocale>, ById> locales_;
  std::unique_ptr<std::locale> translation_;
  boost::recursive_mutex mutex_;
};

// Created on first use, so code that runs during static initialization can call it too.
std::shared_ptr<_Localizer> Engine() {
  static std::shared_ptr<_Localizer> engine = std::make_shared<_Localizer>();
  return engine;
}

}  // namespace _Details

using _Details::Engine;

void Localizer::Load(std::shared_ptr<IStorage> storage) { Engine()->Load(std::move(storage)); }
bool Localizer::IsLoaded() { return Engine()->IsLoaded(); }
std::vector<std::shared_ptr<ILocale>> Localizer::GetLocales() { return Engine()->GetLocales(); }
void Localizer::SetLocaleId(int32_t id) { Engine()->SetLocaleId(id); }
int32_t Localizer::GetCurrentLocaleId() { return Engine()->GetCurrentLocaleId(); }
std::shared_ptr<ILocale> Localizer::GetCurrentLocale() { return Engine()->GetCurrentLocale(); }
boost::signals2::connection Localizer::ConnectLocaleChanged(const LocaleChanged& slot) {
  return Engine()->Connect(slot);
}
// The overloads with n ask for plural handling through the third argument; those without it pass
// false and a dummy count.
std::wstring Localizer::Translate(const wchar_t* id, const wchar_t* context, int32_t n) {
  return Engine()->Translate(id, context, true, n);
}
std::wstring Localizer::Translate(const wchar_t* id, const wchar_t* context) {
  return Engine()->Translate(id, context, false, 0);
}
std::wstring Localizer::Translate(const wchar_t* id, int32_t n) { return Engine()->Translate(id, nullptr, true, n); }
std::wstring Localizer::Translate(const wchar_t* id) { return Engine()->Translate(id, nullptr, false, 0); }
bool Localizer::HasTranslation(const wchar_t* id, const wchar_t* context) { return Engine()->Has(id, context); }
void Localizer::ResetForTests() { Engine()->Reset(); }

}  // namespace GuiFramework::GetTextLocalization

std::wstring __getttext_translate(const wchar_t* id) {
  // In a gettext catalogue the empty id names the header entry, so looking it up could return
  // header text instead of a translation.
  if (!id || !*id) return std::wstring();
  auto engine = GuiFramework::GetTextLocalization::_Details::Engine();
  std::wstring result = engine->Translate(id, nullptr, false, 0);
  if (!engine->Has(id, nullptr)) LOG_RECORD(Log::Level::Warning, L"inst") << "tr failed: " << id;
  return result.empty() ? std::wstring(id) : result;
}

std::wstring __getttext_translate(const char* id) {
  // Tested before the conversion, so FromUtf8 is not given a null pointer.
  if (!id || !*id) return std::wstring();
  std::wstring wide = winsim::FromUtf8(id);
  return __getttext_translate(wide.c_str());
}
