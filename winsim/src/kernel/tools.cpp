// The machine's own programs: built tools copied into its Windows folders.
#include "internal/host.h"
#include "winsim/machine.h"

#include <sys/stat.h>

namespace winsim::detail {

namespace {

struct SystemTool {
  const char* built;       // file name in the build's bin folder
  const wchar_t* windows;  // file name in System32 (and SysWOW64 on 64-bit Windows)
};

// Later areas add their programs here (msiexec.exe...).
const SystemTool kSystemTools[] = {
    {"cmd", L"cmd.exe"},
    {"msiexec", L"msiexec.exe"},
};

}  // namespace

void InstallSystemTools(bool refresh) {
  std::string bin = ToolsBinDir();
  if (bin.empty()) return;
  std::vector<std::wstring> folders = {SystemDirectory()};
  if (IsWindows64()) folders.push_back(WindowsDirectory() + L"\\SysWOW64");
  for (const auto& tool : kSystemTools) {
    std::string from = bin + "/" + tool.built;
    struct stat st;
    if (stat(from.c_str(), &st) != 0) continue;
    for (const auto& folder : folders) {
      auto to = HostPath(folder + L"\\" + tool.windows);
      if (!to) continue;
      if (!refresh && stat(to->c_str(), &st) == 0) continue;
      CopyHostFile(from, *to);
    }
  }
}

}  // namespace winsim::detail
