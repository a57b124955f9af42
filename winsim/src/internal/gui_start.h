// What a program's GUI parts start beside its Windows entry, and wait for at its exit. On Windows a
// GUI program finds the system's fonts ready when it starts; here the parts that need such things
// register what prepares them, which the Windows entry of the program starts before anything
// else, and what waits for that (the kit's fonts start with the program's first page instead,
// and register only the wait).
#pragma once

namespace winsim::detail {

using GuiStartFunction = void (*)();

// From a static initialiser of the part, before main runs; one function per program. finish, if
// given, waits for what start began to end.
void RegisterGuiStart(GuiStartFunction start, GuiStartFunction finish = nullptr);
// Runs what was registered (RunWinMain, once).
void RunGuiStart();
// Waits for what RunGuiStart began, before the program's exit runs its destructors: the libraries
// that work on its thread free their own state then.
void FinishGuiStart();

}  // namespace winsim::detail
