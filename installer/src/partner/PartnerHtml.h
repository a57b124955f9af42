// What of the partner's own markup may reach a page of the elevated installer.
#pragma once

#include <string>

namespace VeldInstaller {

// The partner's text as markup that shows the same words: its text escaped, links kept only with
// an http or https address (and nothing but that address), bold, italic, underline and line
// breaks kept; any other element is dropped, scripts and styles with their content. Only the
// first kMaxPartnerHtmlLength characters are read.
constexpr size_t kMaxPartnerHtmlLength = 256 * 1024;
std::wstring SanitizePartnerHtml(const std::wstring& html);

// An absolute http or https address without blanks or control characters.
bool IsWebAddress(const std::wstring& address);

}  // namespace VeldInstaller
