// A new machine of its own for one test: its root below $WINSIM_TEST_ROOT, made current
// for this process (and every child it starts) until the test ends.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace winsim::testing {

class FreshMachine {
 public:
  // facts are merged over the defaults of a new machine.
  explicit FreshMachine(const nlohmann::json& facts = nlohmann::json::object());
  ~FreshMachine();
  FreshMachine(const FreshMachine&) = delete;
  FreshMachine& operator=(const FreshMachine&) = delete;

  const std::string& Root() const { return root_; }
  // Host path below the root, for a test's own checks.
  std::string Host(const std::wstring& windowsPath) const;

 private:
  std::string root_;
  std::string previous_;
  std::string cwd_;
};

// A host folder of this test process, outside any machine (below $WINSIM_TEST_ROOT), for what a
// test serves or keeps across machines; made on the first call, removed when the process exits.
const std::string& ProcessScratchFolder(const std::string& name);

// Makes a host folder outside any machine, with its parents, for what a test keeps to look at
// (pictures of pages); one that exists already is left as it is.
void MakeHostFolder(const std::string& hostPath);

// Makes a device at a host path that fails every write with "no space left", as the host's
// /dev/full does; false where the host does not let us.
bool MakeFullDevice(const std::string& hostPath);

// While it lives, no file this process writes may grow past bytes: a write beyond fails as on a
// full drive (the host's limit on a file's size, its signal ignored). The limit and the signal's
// handling before it come back at its end. ok() is false where the host does not let us.
class HostFileSizeLimit {
 public:
  explicit HostFileSizeLimit(unsigned long long bytes);
  ~HostFileSizeLimit();
  HostFileSizeLimit(const HostFileSizeLimit&) = delete;
  HostFileSizeLimit& operator=(const HostFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  unsigned long long previousSoft_ = 0;
  void (*previousHandler_)(int) = nullptr;
};

// Makes a named pipe at a host path, as a user can put one where a file is expected; false where
// the host does not let us.
bool MakePipe(const std::string& hostPath);
// Opens a pipe at a host path for writing without waiting (and lets a reader that waits in its
// open go): a writer that holds its end open and never writes. The host descriptor, or -1.
int OpenPipeWriter(const std::string& hostPath);
void CloseHostDescriptor(int descriptor);

// Gives a host file to another host user (back to this one with toSelf); false where the host
// does not let us (only root may).
bool GiveToOtherHostUser(const std::string& hostPath, bool toSelf = false);

// What a program on the host beside the machine can do to it, as a same-machine attacker would:
// puts a link at a machine path, in place of whatever is there (its folders made), that leads to
// a host path inside or outside the machine.
void PlantLink(const std::wstring& windowsPath, const std::string& hostTarget);

// Copies a host file (a built program or library) to a machine path.
void CopyIntoMachine(const std::string& hostSource, const std::wstring& windowsPath);

// The permission bits of the host file behind a machine path (what other host users may do with
// it); nothing when there is no such file.
std::optional<unsigned> HostFileMode(const std::wstring& windowsPath);

// The host folder of the built tools and programs (bin of the build tree).
std::string BinDir();

}  // namespace winsim::testing
