// Outside text for a popup's message element.
#pragma once

#include <string>

namespace VeldInstaller {

// The text as markup that shows it literally; only its "<br>" line breaks stay breaks.
std::wstring PopupMessageHtml(const std::wstring& text);

}  // namespace VeldInstaller
