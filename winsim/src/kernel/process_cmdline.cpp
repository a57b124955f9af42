// The command line of another process of the machine, read from what it was started with.
#include "internal/host.h"
#include "internal/process_info.h"

#include "kernel/process_internal.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace winsim::detail {

namespace {

std::vector<std::string> NulSeparated(const std::string& path, bool* readable) {
  std::string all;
  *readable = ReadProcFile(path, &all);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

std::optional<std::wstring> ProcessCommandLine(DWORD pid) {
  if (pid == static_cast<DWORD>(getpid())) return std::wstring(GetCommandLineW());
  const std::string dir = "/proc/" + std::to_string(pid);
  bool readable = false;
  // The carrier variables stay in the environment the process was started with; they are its
  // own only when they name its pid.
  auto env = NulSeparated(dir + "/environ", &readable);
  if (!readable) return std::nullopt;
  const std::string pidPrefix = std::string(kPidVar) + "=";
  const std::string linePrefix = std::string(kCommandLineVar) + "=";
  bool mine = false;
  const std::string* line = nullptr;
  for (const auto& e : env) {
    if (e.rfind(pidPrefix, 0) == 0)
      mine = std::strtoul(e.c_str() + pidPrefix.size(), nullptr, 10) == pid;
    else if (e.rfind(linePrefix, 0) == 0)
      line = &e;
  }
  if (mine && line) return FromUtf8(line->substr(linePrefix.size()));
  auto args = NulSeparated(dir + "/cmdline", &readable);
  if (!readable || args.empty()) return std::nullopt;
  std::wstring image = ImageWindowsPath(static_cast<int>(pid));
  std::wstring out = Quote(image.empty() ? FromUtf8(args[0]) : image);
  for (size_t i = 1; i < args.size(); ++i) out += L" " + Quote(FromUtf8(args[i]));
  return out;
}

}  // namespace winsim::detail
