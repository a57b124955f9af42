// A copy of the installing process that reads an installation's package for it, through one open
// of the package: first the package whole (every first open of a package waits for that reading
// in a process of its own, since libmsi crashes on some damaged packages), then on request its
// tables, the files of its cabinets and its copy for the installer's cache. The session then never
// opens the package itself, and a crash on bad bytes ends the copy, never the session.
#pragma once

#include "winsim/msi_plan.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace winsim::msi {

class PackageWorker {
 public:
  // The worker of the package at packageHost (host paths), which writes the package's copy for
  // the cache to copyHost when asked. Nullptr where the session reads the package itself: while
  // this process has other threads (a copy of it could find their locks taken), for a package
  // read before, and for a file that is plainly no package.
  static std::unique_ptr<PackageWorker> Start(const std::string& packageHost, const std::string& copyHost);
  ~PackageWorker();  // the copy ends
  PackageWorker(const PackageWorker&) = delete;
  PackageWorker& operator=(const PackageWorker&) = delete;

  // Whether the package read cleanly, waited for; the answer also holds for the package's later
  // opens in this process.
  bool Clean();
  // As ReadPackageTables; ERROR_INSTALL_PACKAGE_INVALID once the worker is gone.
  UINT ReadTables(Package* package);
  bool HasEmbeddedCabinets();
  // As ExtractEmbeddedFiles; a worker that dies on the cabinets' bytes names fallbackCabinet.
  UINT Extract(const std::string& dir, const std::set<std::wstring>& keys, std::map<std::wstring, std::string>* staged,
               std::wstring* cabinet, const std::wstring& fallbackCabinet);
  // Writes the package without its embedded cabinets to copyHost; false when it was not written.
  // StartCopy has the worker begin while the session goes on; nothing else is asked after it.
  void StartCopy();
  bool WriteCopy();

 private:
  PackageWorker() = default;
  // Sends a request (none: only waits for the first reading's answer) and takes the reply.
  bool Ask(const std::string& request, std::string* reply, int timeoutMs = -1);
  void End();  // the copy is killed and reaped
  pid_t pid_ = -1;
  int socket_ = -1;
  int clean_ = -1;  // -1: not known yet
  bool copyAsked_ = false;
  struct stat version_ {};  // of the package when the worker started
  std::string buffer_;
};

}  // namespace winsim::msi
