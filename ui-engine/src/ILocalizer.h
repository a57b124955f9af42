#pragma once

#include "IStorage.h"

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <vector>

namespace GuiFramework {

// Owned through shared pointers made for the concrete class.
class ILocale {
 public:
  virtual int32_t GetId() const = 0;
  virtual std::wstring GetLangID() const = 0;
  virtual std::wstring GetLangName() const = 0;
  virtual std::locale GetStdLocale() const = 0;
  virtual int32_t GetCodePage() const = 0;
  virtual int32_t CompareWith(int32_t, int32_t) const = 0;
  virtual bool IsRightToLeft() const = 0;

 protected:
  ~ILocale() = default;
};

class ILocalizer {
 public:
  using LocaleChanged = boost::function<void(std::shared_ptr<ILocale>)>;

  virtual void Load(std::shared_ptr<IStorage> storage) = 0;
  virtual bool IsLoaded() = 0;
  virtual std::vector<std::shared_ptr<ILocale>> GetLocales() = 0;
  virtual void SetLocaleId(int32_t id) = 0;
  virtual int32_t GetCurrentLocaleId() = 0;
  virtual std::shared_ptr<ILocale> GetCurrentLocale() = 0;
  virtual boost::signals2::connection ConnectLocaleChanged(const LocaleChanged& slot) = 0;
  // Translations are copies: a locale change on another thread cannot pull them away.
  virtual std::wstring Translate(const wchar_t* id, const wchar_t* context, int32_t n) = 0;
  virtual std::wstring Translate(const wchar_t* id, const wchar_t* context) = 0;
  virtual std::wstring Translate(const wchar_t* id, int32_t n) = 0;
  virtual std::wstring Translate(const wchar_t* id) = 0;
  // Whether the current catalogue holds a text for the id: a translation may equal its id, as
  // every English one does, so the text alone cannot tell a miss.
  virtual bool HasTranslation(const wchar_t* id, const wchar_t* context) = 0;

 protected:
  ~ILocalizer() = default;
};

}  // namespace GuiFramework
