// File-system utilities of the installer's flows. So far only the two folders that the
// installer's own folders start from.
#pragma once

#include <string>

class FSUtilBase {
 public:
  // The path of a shell folder (a CSIDL value) without a trailing backslash; "" on failure.
  static std::wstring GetSpecialFolderPath(int csidl);
  // The temporary folder in its long form.
  static std::wstring GetTempDir();
};
