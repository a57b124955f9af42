// The Linux main of our programs hands over to their Windows entry points.
#include "winsim/entry.h"

#include "crash/crash_internal.h"
#include "internal/gui_start.h"
#include "internal/modules.h"
#include "kernel/process_internal.h"
#include "winsim/delayimp.h"
#include "winsim/errors.h"
#include "winsim/machine.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace winsim::detail {

namespace {

GuiStartFunction& GuiStart() {
  static GuiStartFunction start = nullptr;
  return start;
}
GuiStartFunction& GuiFinish() {
  static GuiStartFunction finish = nullptr;
  return finish;
}

// As the C runtime passes it to WinMain: the text after the program name and its blanks.
std::wstring ArgumentsOf(const std::wstring& line) {
  size_t i = 0;
  if (i < line.size() && line[i] == L'"') {
    ++i;
    while (i < line.size() && line[i] != L'"') ++i;
    if (i < line.size()) ++i;
  }
  while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return line.substr(i);
}

// Returning from the entry ends the process as the C runtime does: destructors, then ExitProcess.
[[noreturn]] void ExitFromEntry(int code) {
  FinishGuiStart();
  RecordExitCode(static_cast<DWORD>(code));
  std::exit(static_cast<int>(static_cast<DWORD>(code) & 0xFF));
}

void Start(int bits) {
  SetImageBitness(bits);
  ProcessStart();
  GetCommandLineW();
  PrepareMinidumpsIfArmed();
  LoadDelayLoadedLibraries();
}

}  // namespace

void RegisterGuiStart(GuiStartFunction start, GuiStartFunction finish) {
  GuiStart() = start;
  GuiFinish() = finish;
}

void RunGuiStart() {
  if (GuiStartFunction start = GuiStart()) start();
}

void FinishGuiStart() {
  if (GuiStartFunction finish = GuiFinish()) finish();
}

int RunWinMain(int bits, WinMainEntry entry) {
  RunGuiStart();
  Start(bits);
  std::wstring args = ArgumentsOf(GetCommandLineW());
  STARTUPINFOW si;
  GetStartupInfoW(&si);
  int show = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : SW_SHOWDEFAULT;
  ExitFromEntry(entry(ImageModule(), nullptr, args.data(), show));
}

int RunWMain(int bits, WMainEntry entry) {
  Start(bits);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> copies(argv, argv + argc);
  LocalFree(argv);
  std::vector<wchar_t*> pointers;
  for (auto& a : copies) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  ExitFromEntry(entry(argc, pointers.data()));
}

}  // namespace winsim::detail
