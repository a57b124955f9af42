#include "PopupMessageHtml.h"

#include "cppQuery.h"

#include <boost/algorithm/string/predicate.hpp>

namespace VeldInstaller {

std::wstring PopupMessageHtml(const std::wstring& text) {
  // Error texts carry server messages, paths and exception texts: only the line breaks that
  // the flows put between sentences are kept as markup.
  static const wchar_t* const breaks[] = {L"<br />", L"<br/>", L"<br>"};
  std::wstring html, piece;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const wchar_t* b : breaks) {
      const std::wstring tag(b);
      if (boost::algorithm::iequals(text.substr(i, tag.size()), tag)) {
        html += cppQuery::EscapeHtml(piece) + L"<br>";
        piece.clear();
        i += tag.size();
        matched = true;
        break;
      }
    }
    if (!matched) piece += text[i++];
  }
  return html + cppQuery::EscapeHtml(piece);
}

}  // namespace VeldInstaller
