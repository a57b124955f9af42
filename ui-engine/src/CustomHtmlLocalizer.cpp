/*
 * Replaces the content of page elements marked with a localize attribute by its translation.
 * Localize covers a view's own document and the documents in its frames, LocalizeElements only
 * what lies below a given set; both set the locale media variable first and then pass the elements
 * one by one to LocalizeElement. The untranslated text is kept in the element's token attribute,
 * so the same page can be translated again after a locale change.
 */
#include "IHtmlLocalizer.h"

#include "Log.h"

namespace GuiFramework {

namespace {
void ReceiveBytes(LPCBYTE b, UINT n, LPVOID p) { static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(b), n); }
void ReceiveWide(LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }

std::wstring Attribute(HELEMENT he, const char* name) {
  std::wstring value;
  SciterGetAttributeByNameCB(he, name, ReceiveWide, &value);
  return value;
}
}  // namespace

boost::shared_ptr<IHtmlLocalizer> CustomHtmlLocalizer::Create() { return boost::shared_ptr<IHtmlLocalizer>(new CustomHtmlLocalizer()); }

void CustomHtmlLocalizer::Localize(std::shared_ptr<ILocale> locale, IView& view) {
  view.SetMediaVars(L"locale", locale->GetLangID());
  cppQuery::host host(view.GetHwnd());
  auto localizer = view.GetContext().localizer;
  cppQuery::ElementSet flagged = host.Select("[localize]");
  for (HELEMENT he : flagged.Elements()) LocalizeElement(localizer, he);
  // Elements inside frame documents are looked up from the frame elements. One found by both
  // searches is simply translated from its token again, with the same result.
  cppQuery::ElementSet inFrames = host.Select("frame").Find("[localize]");
  for (HELEMENT he : inFrames.Elements()) LocalizeElement(localizer, he);
}

void CustomHtmlLocalizer::LocalizeElements(std::shared_ptr<ILocale> locale, IView& view, cppQuery::ElementSet& elements) {
  view.SetMediaVars(L"locale", locale->GetLangID());
  auto localizer = view.GetContext().localizer;
  cppQuery::ElementSet flagged = elements.Find("[localize]");
  for (HELEMENT he : flagged.Elements()) LocalizeElement(localizer, he);
}

bool CustomHtmlLocalizer::HandleMethodCall(std::shared_ptr<ILocalizer>, HELEMENT, METHOD_PARAMS*) { return false; }

void CustomHtmlLocalizer::LocalizeElement(std::shared_ptr<ILocalizer> localizer, HELEMENT element) {
  if (!localizer || !element) return;
  std::wstring token = Attribute(element, "token");
  std::wstring context = Attribute(element, "localize");
  // On the first pass the inner HTML becomes the message id and is saved before it is replaced. An
  // element holding "Cancel" gets token="Cancel", so a later pass in another language still looks
  // up "Cancel" and not the previous translation.
  if (token.empty()) {
    std::string inner;
    SciterGetElementHtmlCB(element, FALSE, ReceiveBytes, &inner);
    token = cppQuery::Utf8ToWide(inner.data(), inner.size());
    SciterSetAttributeByName(element, "token", token.c_str());
    if (token.empty()) {
      LOG_RECORD(Log::Level::Error, L"inst") << "tr failed because element content is empty";
      return;
    }
  }
  std::wstring result = context.empty() ? localizer->Translate(token.c_str())
                                        : localizer->Translate(token.c_str(), context.c_str());
  if (result.empty()) return;
  // The gettext localizer returns the id itself for a missing entry, so only this call can tell.
  // The id is still written below.
  if (!localizer->HasTranslation(token.c_str(), context.empty() ? nullptr : context.c_str())) {
    if (!context.empty())
      LOG_RECORD(Log::Level::Warning, L"inst") << "tr failed: " << token << " [" << context << "]";
    else
      LOG_RECORD(Log::Level::Warning, L"inst") << "tr failed: " << token;
  }
  std::string utf8 = cppQuery::WideToUtf8(result);
  SciterSetElementHtml(element, reinterpret_cast<const BYTE*>(utf8.data()), static_cast<UINT>(utf8.size()),
                       SIH_REPLACE_CONTENT);
}

}  // namespace GuiFramework
