// Gettext translation over the locale table and catalogues of the UI storage.
#pragma once

#include "ILocalizer.h"

#include <pugixml.hpp>

#include <stdexcept>
#include <string>

namespace GuiFramework::GetTextLocalization {

namespace _Details {
class _ExceptionBase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class _Localizer;
}  // namespace _Details

class Exception : public _Details::_ExceptionBase {
 public:
  explicit Exception(const std::string& reason)
      : _ExceptionBase("Exception in GuiFramework.GetTextLocalization. Reason: " + reason) {}
};

class BadDataException : public Exception {
 public:
  using Exception::Exception;
};

struct LocaleRecord {
  int32_t Id = -1;
  std::wstring LangID, LangName, LangNameNative, CountryID, CountryName, CountryNameNative, Encoding;
};

class Locale : public ILocale {
 public:
  explicit Locale(std::shared_ptr<LocaleRecord> record);
  int32_t GetId() const override;
  std::wstring GetLangID() const override;
  std::wstring GetLangName() const override;
  std::locale GetStdLocale() const override { return std::locale(); }
  int32_t GetCodePage() const override { return -1; }
  int32_t CompareWith(int32_t, int32_t) const override { return -1; }
  bool IsRightToLeft() const override { return false; }
  const LocaleRecord& Record() const;

  static std::shared_ptr<ILocale> LoadFromXmlNode(const pugi::xml_node& node);

 private:
  std::shared_ptr<LocaleRecord> record_;
};

// The facade: every instance forwards to the one engine of the process.
class Localizer : public ILocalizer {
 public:
  void Load(std::shared_ptr<IStorage> storage) override;
  bool IsLoaded() override;
  std::vector<std::shared_ptr<ILocale>> GetLocales() override;
  void SetLocaleId(int32_t id) override;
  int32_t GetCurrentLocaleId() override;
  std::shared_ptr<ILocale> GetCurrentLocale() override;
  boost::signals2::connection ConnectLocaleChanged(const LocaleChanged& slot) override;
  std::wstring Translate(const wchar_t* id, const wchar_t* context, int32_t n) override;
  std::wstring Translate(const wchar_t* id, const wchar_t* context) override;
  std::wstring Translate(const wchar_t* id, int32_t n) override;
  std::wstring Translate(const wchar_t* id) override;
  bool HasTranslation(const wchar_t* id, const wchar_t* context) override;

  // Back to the state of a new process (tests only).
  static void ResetForTests();
};

}  // namespace GuiFramework::GetTextLocalization

// The translation of a message id through the process's localiser, or the id itself;
// empty for an empty id. A copy, safe against locale changes on other threads.
std::wstring __getttext_translate(const wchar_t* id);
// The same for a UTF-8 message id, as the pages write their texts.
std::wstring __getttext_translate(const char* id);
