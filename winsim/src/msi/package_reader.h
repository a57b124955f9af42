// Reading a package whole, as the installer area reads it: every table and row, the stream names
// and the summary properties. libmsi trusts a package's tables and can crash on damaged ones, so
// this runs only in a process of its own (a copy of the engine's, or winsim-msicheck).
#pragma once

namespace winsim::msi {

// False when libmsi does not take the file for a package or cannot list its tables.
bool ReadWholePackage(const char* hostPath);

}  // namespace winsim::msi
