// The standard streams of the process, pointed at files as the command interpreter's redirections do.
#include "winsim/process.h"

#include "internal/files.h"
#include "internal/host.h"
#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace winsim {

namespace {

void FlushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::wcout.flush();
  std::wcerr.flush();
  std::fflush(nullptr);
}

bool IsNulDevice(std::wstring path) {
  if (!path.empty() && path.back() == L':') path.pop_back();
  size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) path = path.substr(slash + 1);
  return EqualsNoCase(path, L"nul");
}

}  // namespace

int RedirectStdStream(int stream, const std::wstring& windowsPath, bool append) {
  if (stream < 0 || stream > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::string host;
  if (IsNulDevice(windowsPath)) {
    host = "/dev/null";
  } else {
    auto resolved = detail::Resolve(windowsPath.c_str());
    if (!resolved) return -1;
    // An output file is made only where the machine may write, as CreateFileW makes it.
    if (stream != 0) {
      if (DWORD status = detail::WriteCheck(*resolved, true)) {
        SetLastError(status);
        return -1;
      }
    }
    host = resolved->host;
  }
  int flags = stream == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  int fd = open(host.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(errno == ENOENT && stream != 0 ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(errno));
    return -1;
  }
  FlushAll();
  int saved = fcntl(stream, F_DUPFD_CLOEXEC, 10);
  dup2(fd, stream);
  close(fd);
  return saved;
}

int RedirectStdStreamToStream(int stream, int target) {
  if (stream < 0 || stream > 2 || target < 0 || target > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  FlushAll();
  int saved = fcntl(stream, F_DUPFD_CLOEXEC, 10);
  dup2(target, stream);
  return saved;
}

void RestoreStdStream(int stream, int token) {
  if (token < 0 || stream < 0 || stream > 2) return;
  FlushAll();
  dup2(token, stream);
  close(token);
}

}  // namespace winsim
