// Whether an Office application of a given version is installed in a given bitness, from the
// Windows Installer products and the Click-to-Run application registry.
#pragma once

#include <string>

namespace WinCommon {

enum OfficeApp { Outlook = 0, Word = 1, Excel = 2, PowerPoint = 3, Publisher = 4 };
enum OfficeVersion { Office2003 = 0, Office2007 = 1, Office2010 = 2, Office2013 = 3, Office2016 = 4 };

// bitness: 0 for 32-bit, 1 for 64-bit. Throws WinException on a registry failure other than absence.
bool IsOfficeAppInstalled(OfficeApp app, OfficeVersion version, int bitness);
bool IsClickToRunAppInstalled(const std::wstring& name, const std::wstring& versionKey, int bitness);

}  // namespace WinCommon
