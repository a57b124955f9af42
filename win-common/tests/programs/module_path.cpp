// A 32-bit program for the path tests: writes its module path and folder, one a line, to argv[1].
#include "PathHelpers.h"
#include "Utf8Conversion.h"

#include <winsim/entry.h>
#include <winsim/filesystem.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring text = WinCommon::PathHelpers::GetModuleFilePath(nullptr).wstring() + L"\n" +
                      WinCommon::PathHelpers::GetModuleDirPath(nullptr).wstring() + L"\n";
  WideToUtf8Holder utf8(text);
  if (!utf8.get()) return 3;
  winsim::filesystem::ofstream out(argv[1], std::ios::binary);
  out.write(utf8.get(), utf8.length());
  return out ? 0 : 4;
}

WINSIM_WMAIN_ENTRY(32)
