// Reading a package whole, as the installer area reads it: every table and row, the stream names
// and the summary properties. libmsi trusts a package's tables and can crash on damaged ones, so
// this runs only in a process of its own (a copy of the engine's, or winsim-msicheck).
#pragma once

#include <libmsi.h>

namespace winsim::msi {

// False when libmsi does not take the file for a package or cannot list its tables.
bool ReadWholePackage(const char* hostPath);
bool ReadWholePackage(LibmsiDatabase* db);

// In a copy of the engine's process made to read a package: every signal back to its default, none
// blocked, so that a crash in the reading ends the copy and is its answer; the standard streams on
// the null device, and no other file of the process held (one being written would look busy) but
// keep (-1: none), which becomes descriptor 3. False when keep could not be moved there.
bool SetUpReaderCopy(int keep);

}  // namespace winsim::msi
