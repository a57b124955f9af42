// What a program's GUI parts start beside its Windows entry. On Windows a GUI program finds the
// system's fonts ready when it starts; here the parts that need such things register what
// prepares them, and the Windows entry of the program starts it before anything else.
#pragma once

namespace winsim::detail {

using GuiStartFunction = void (*)();

// From a static initialiser of the part, before main runs; one function per program.
void RegisterGuiStart(GuiStartFunction start);
// Runs what was registered (RunWinMain, once).
void RunGuiStart();

}  // namespace winsim::detail
