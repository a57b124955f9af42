// Shared by the exception delivery and the minidump writer.
#pragma once

#include "winsim/crash.h"

namespace winsim::detail {

// A Linux ucontext_t as a Windows CONTEXT.
void ContextFromHost(const void* hostContext, CONTEXT* context);
// Reads what a dump needs from the machine while the heap can still be used.
void PrepareMinidumps();
// The same, when an unhandled-exception filter is set (called as a program's entry starts).
void PrepareMinidumpsIfArmed();
void NoteFilterSet(bool set);

}  // namespace winsim::detail
