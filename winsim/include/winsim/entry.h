// The Linux `main` of a program of ours. It declares the image's bitness, hands the entry the
// command line as Windows does, and ends the process through ExitProcess with the entry's full code.
//
//   int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR cmdLine, int show) { ... }
//   WINSIM_WINMAIN_ENTRY(32)
//
//   int wmain(int argc, wchar_t** argv) { ... }
//   WINSIM_WMAIN_ENTRY(64)
#pragma once

#include "winsim/base.h"

namespace winsim::detail {
using WinMainEntry = int (*)(HINSTANCE, HINSTANCE, LPWSTR, int);
using WMainEntry = int (*)(int, wchar_t**);
int RunWinMain(int bits, WinMainEntry entry);
int RunWMain(int bits, WMainEntry entry);
}  // namespace winsim::detail

#define WINSIM_WINMAIN_ENTRY(bits) \
  int main() { return winsim::detail::RunWinMain(bits, &wWinMain); }

#define WINSIM_WMAIN_ENTRY(bits) \
  int main() { return winsim::detail::RunWMain(bits, &wmain); }
