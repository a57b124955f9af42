// The machine's share table (internal/share.h): the holds of opens, and those of this process
// that children inherit.
#include "internal/share.h"

#include "winsim/files.h"
#include "winsim/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace winsim::detail {

namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;

constexpr off_t kShareLockBase = 0x7FFFFFFF00000000LL;
// kOpen marks every open of the machine, so that who holds a file tells them from descriptors
// the machine's programs did not open as files of theirs.
enum ShareSlot { kHasRead, kHasWrite, kHasDelete, kRefusesRead, kRefusesWrite, kRefusesDelete, kOpen, kSlots };

struct flock SlotLock(ShareSlot slot, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase + slot;
  fl.l_len = 1;
  return fl;
}

bool SlotHeld(int fd, ShareSlot slot) {
  struct flock fl = SlotLock(slot, F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void TakeSlot(int fd, ShareSlot slot) {
  struct flock fl = SlotLock(slot, F_RDLCK);
  fcntl(fd, F_OFD_SETLK, &fl);
}

struct Hold {
  bool inheritable = false;
  bool handed = false;
  std::string description;
};

std::mutex& HoldsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<int, Hold>& Holds() {
  static auto* holds = new std::map<int, Hold>;
  return *holds;
}

}  // namespace

ShareTurn::ShareTurn() {
  fd_ = open((winsim::MachineRoot() + "/.share-turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0)
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ShareTurn::~ShareTurn() {
  if (fd_ >= 0) close(fd_);
}

DWORD HoldersRefuse(int fd, DWORD access, DWORD share) {
  const bool read = access & kReadRights, write = access & kWriteRights, del = access & kDeleteRights;
  if ((read && SlotHeld(fd, kRefusesRead)) || (write && SlotHeld(fd, kRefusesWrite)) ||
      (del && SlotHeld(fd, kRefusesDelete)) || (!(share & FILE_SHARE_READ) && SlotHeld(fd, kHasRead)) ||
      (!(share & FILE_SHARE_WRITE) && SlotHeld(fd, kHasWrite)) ||
      (!(share & FILE_SHARE_DELETE) && SlotHeld(fd, kHasDelete)))
    return ERROR_SHARING_VIOLATION;
  return ERROR_SUCCESS;
}

void TakeHold(int fd, DWORD access, DWORD share) {
  TakeSlot(fd, kOpen);
  // An open for attributes only (or no access at all) takes no part in share modes.
  if (!(access & (kReadRights | kWriteRights | kDeleteRights))) return;
  if (access & kReadRights) TakeSlot(fd, kHasRead);
  if (access & kWriteRights) TakeSlot(fd, kHasWrite);
  if (access & kDeleteRights) TakeSlot(fd, kHasDelete);
  if (!(share & FILE_SHARE_READ)) TakeSlot(fd, kRefusesRead);
  if (!(share & FILE_SHARE_WRITE)) TakeSlot(fd, kRefusesWrite);
  if (!(share & FILE_SHARE_DELETE)) TakeSlot(fd, kRefusesDelete);
}

DWORD TakeHoldIfAllowed(int fd, DWORD access, DWORD share) {
  ShareTurn turn;
  if (DWORD s = HoldersRefuse(fd, access, share)) return s;
  TakeHold(fd, access, share);
  return ERROR_SUCCESS;
}

void DropHold(int fd) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase;
  fl.l_len = kSlots;
  fcntl(fd, F_OFD_SETLK, &fl);
}

void NoteHold(int fd, bool inheritable, const std::string& handed, bool inherited) {
  std::lock_guard<std::mutex> lock(HoldsLock());
  Hold& h = Holds()[fd];
  h = Hold();
  h.inheritable = inheritable;
  h.handed = inherited;
  h.description = handed;
}

void SetHoldInheritable(int fd, bool inheritable) {
  std::lock_guard<std::mutex> lock(HoldsLock());
  auto it = Holds().find(fd);
  if (it != Holds().end()) it->second.inheritable = inheritable;
}

void CloseHeld(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(HoldsLock());
  auto it = Holds().find(fd);
  const bool handed = it != Holds().end() && it->second.handed;
  if (it != Holds().end()) Holds().erase(it);
  if (!handed) DropHold(fd);
  close(fd);
}

void HandOverInheritable(const std::function<bool(const std::vector<std::pair<int, std::string>>&)>& start) {
  std::lock_guard<std::mutex> lock(HoldsLock());
  std::vector<std::pair<int, std::string>> inheritable;
  for (const auto& [fd, hold] : Holds())
    if (hold.inheritable) inheritable.emplace_back(fd, hold.description);
  if (!start(inheritable)) return;
  for (auto& [fd, hold] : Holds())
    if (hold.inheritable) hold.handed = true;
}

}  // namespace winsim::detail
