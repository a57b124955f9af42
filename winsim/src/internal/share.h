// The machine's share table: how every open of a file by a program of the machine (CreateFileW,
// the streams of winsim::filesystem, a redirected standard stream, CopyFileW's source, the
// installer engine's hold of its package) tells the others what it does with the file and what
// it lets them do.
//
// An open holds, on its own open file description, shared OFD locks on bytes far beyond any
// content: one for each right it has, one for each it refuses to share, and one that marks it as
// an open of the machine. A new open asks the holders of every process through a description of
// its own. The kernel drops the locks with the description's last descriptor, however the process
// ends; a handle that a child inherited shares its description, so the child keeps the hold.
#pragma once

#include "winsim/base.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace winsim::detail {

// One open of the machine at a time checks and takes its hold, so that two processes cannot both
// pass the check for opens that exclude each other.
class ShareTurn {
 public:
  ShareTurn();
  ~ShareTurn();
  ShareTurn(const ShareTurn&) = delete;
  ShareTurn& operator=(const ShareTurn&) = delete;

 private:
  int fd_ = -1;
};

// ERROR_SHARING_VIOLATION when an open of the file, in any process, refuses what access asks or
// has what share refuses; asked through fd, a description of the file that holds nothing itself.
DWORD HoldersRefuse(int fd, DWORD access, DWORD share);
// Takes the hold of an open with access and share on its descriptor.
void TakeHold(int fd, DWORD access, DWORD share);
// Takes the hold on fd (a description of the file with no hold yet) when the file's other opens
// allow it, in the machine's turn; else their status, and fd holds nothing.
DWORD TakeHoldIfAllowed(int fd, DWORD access, DWORD share);
// Drops the hold before the descriptor is closed: a copy of the descriptor that a fork made
// meanwhile (a child before its exec) keeps nothing of it.
void DropHold(int fd);

// The holds of this process, each by its descriptor, for the children started with inherited
// handles: an inheritable one goes to such a child, which then shares its description (a C
// runtime's open always is; a handle when it was made so). `handed` describes a handle for the
// child's table ("" for an open without a handle). A hold once handed to a child is never dropped
// by this process: the child's copy holds it until the child lets it go.
// A hold that this process inherited is noted as handed: its parent may hold it still.
void NoteHold(int fd, bool inheritable, const std::string& handed = std::string(), bool inherited = false);
void SetHoldInheritable(int fd, bool inheritable);
// Closes an open's descriptor, its hold dropped first unless a child has it.
void CloseHeld(int fd);
// Runs start (the fork of a child) with the inheritable holds of this process, each a descriptor
// and its description, and marks them handed when start says the child started; no hold of this
// process is closed meanwhile.
void HandOverInheritable(const std::function<bool(const std::vector<std::pair<int, std::string>>&)>& start);

}  // namespace winsim::detail
