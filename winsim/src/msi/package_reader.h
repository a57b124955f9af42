// Reading a package whole, as the installer area reads it: every table and row, the stream names
// and the summary properties. libmsi trusts a package's tables and can crash on damaged ones, so
// this runs only in a process of its own (a copy of the engine's, or winsim-msicheck).
#pragma once

#include <libmsi.h>

#include <sys/types.h>

namespace winsim::msi {

// False when libmsi does not take the file for a package or cannot list its tables.
bool ReadWholePackage(const char* hostPath);
bool ReadWholePackage(LibmsiDatabase* db);

// In a copy of the engine's process made to read a package: every signal back to its default, none
// blocked, so that a crash in the reading ends the copy and is its answer; the standard streams on
// the null device, and no other file of the process held (one being written would look busy) but
// keep (-1: none), which becomes descriptor 3. False when keep could not be moved there.
bool SetUpReaderCopy(int keep);

// Waits until fd can be read (or is at its end), at most limitMs: false when the time ran out or
// the wait failed. A signal's interruption does not lengthen the wait.
bool WaitReadable(int fd, int limitMs);

// Waits for a reader process, at most limitMs: its exit status, or -1 when it was ended for taking
// longer or cannot be waited for.
int WaitReader(pid_t pid, int limitMs);

// How long a package may keep its reader busy before it counts as no package to install.
constexpr int kReadingLimitMs = 30000;

// The reading service of winsim-msicheck: on `socket`, a request is a path's length (32 bits) and
// its bytes, and each is answered with one byte, '0' when the package read cleanly, '1' when not.
// Every package is read in a fork of this process, which stays single-threaded, so that a crash or
// a hang on bad bytes ends that fork and never the service. Returns once the asker is gone or
// nothing was asked for idleMs.
void ServeReadings(int socket, int idleMs);

}  // namespace winsim::msi
