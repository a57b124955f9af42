/*
 * Drives the Windows file calls against a fresh simulated machine and checks results, last-error
 * codes and what is really left on the host's disk. Simple cases are tables: a path and flags go
 * in, and a status and the remaining content are compared. Sharing rules need other holders, so
 * some tests keep files open from forked children, detached host programs or programs started in
 * the machine, and wait for a sign that the file is held before they probe it. The FreshMachine
 * must be built before any path is used, and a holder must have ended before a test expects its
 * file to be free.
 */
#include "fresh_machine.h"
#include "process_support.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/filesystem.h"
#include "winsim/handles.h"
#include "winsim/libloader.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using winsim::testing::FreshMachine;

namespace {

// Creates or truncates the file with share mode 0, so it fails while another handle of the machine
// has the file open. The ASSERT macros return from this helper only; the calling test goes on with
// the failure recorded.
void WriteText(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << winsim::ToUtf8(path) << " " << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  CloseHandle(h);
}

// Returns at most 4096 bytes. A file that can't be opened gives "<missing>", whatever the reason,
// so a sharing violation reads the same as an absent file; some tests below rely on that.
std::string ReadText(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out(4096, '\0');
  DWORD n = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}

// A child process that holds something of the machine until the test lets it go.
class Holder {
 public:
  // action runs in the child (after fork) and must only make system calls.
  explicit Holder(const std::function<void()>& action) {
    // The two pipes carry one signal each way. The child writes a byte to ready once the action is
    // done, and then blocks on release until the parent closes its end.
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Without this close the child would hold a write end of its own release pipe and its read
      // would never see the end.
      close(release[1]);
      action();
      char c = 1;
      // _exit skips the exit handlers and buffered output copied from the test process, which
      // would otherwise run twice.
      if (write(ready[1], &c, 1) != 1) _exit(1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    // With its write end closed here, the parent's read returns 0 when the action exits early,
    // instead of waiting for a byte that can't come.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
  }
  ~Holder() { End(); }
  // Closing the pipe ends the child's read, and waitpid returns once the child and its open files
  // are gone. Clearing pid_ makes a second call, such as the destructor's after an explicit End,
  // do nothing.
  void End() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace

TEST(Files, CreateFileDispositionsGiveWindowsStatuses) {
  FreshMachine m;
  struct Case {
    DWORD disposition;
    bool existsBefore;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // for an existing file holding "old"
  };
  // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still leave
  // ERROR_ALREADY_EXISTS, so the last error is checked on success too. Dispositions 0 and 6 lie
  // just outside the valid range of 1 to 5.
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {0, true, false, ERROR_INVALID_PARAMETER, "old"},
      {6, false, false, ERROR_INVALID_PARAMETER, "<missing>"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets its own file name, so what one disposition leaves behind can't affect the
    // next.
    std::wstring path = L"C:\\ProgramData\\case" + std::to_wstring(i++) + L".txt";
    if (c.existsBefore) WriteText(path, "old");
    // A stale error value proves that a successful open sets ERROR_SUCCESS itself rather than
    // leaving the last error alone.
    SetLastError(12345);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
    // Read at once, before the assertions and CloseHandle can change it.
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << "disposition " << c.disposition << " exists " << c.existsBefore;
    EXPECT_EQ(err, c.lastError) << "disposition " << c.disposition << " exists " << c.existsBefore;
    // The handle shares nothing, so it must be closed before ReadText opens the file again.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(ReadText(path), c.contentAfter) << "disposition " << c.disposition;
  }
  // A missing folder, an unknown drive and a bad name, for every disposition.
  for (DWORD d : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
    // A missing folder gives ERROR_PATH_NOT_FOUND even for the dispositions that would create the
    // file; only a missing last part is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileW(L"C:\\NoSuchFolder\\x.txt", GENERIC_WRITE, 0, nullptr, d, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << d;
    EXPECT_EQ(CreateFileW(L"Q:\\x.txt", GENERIC_WRITE, 0, nullptr, d, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << d;
    EXPECT_EQ(CreateFileW(L"C:\\ProgramData\\a|b", GENERIC_WRITE, 0, nullptr, d, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << d;
  }
  // A folder is no file.
  EXPECT_EQ(CreateFileW(L"C:\\ProgramData", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // Opening a folder without FILE_FLAG_BACKUP_SEMANTICS is refused as access, not as a missing
  // file.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Files, ReadWriteSeekAndSize) {
  FreshMachine m;
  const wchar_t* path = L"C:\\ProgramData\\data.bin";
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER size, pos, dist;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);
  // Starts at 7 to show that the call writes the high half, which is 0 for 11 bytes.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  // Five back from the end of 11 bytes is position 6, just after "hello ", so the read returns
  // "world" and leaves the pointer at the end.
  dist.QuadPart = -5;
  ASSERT_TRUE(SetFilePointerEx(h, dist, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 6);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(n, 0u);
  // A position before the start is refused.
  dist.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, dist, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // SetEndOfFile cuts at the current pointer, so moving to 5 first turns "hello world" into
  // "hello".
  dist.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, dist, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(ReadText(path), "hello");

  HANDLE ro = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The right to write comes from the access asked for at the open, not from the file: this handle
  // has GENERIC_READ only, so writing, cutting and setting times all fail.
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetEndOfFile(ro));
  FILETIME ft;
  ft.dwLowDateTime = 0;
  ft.dwHighDateTime = 0x01D00000;  // 2014
  EXPECT_FALSE(SetFileTime(ro, nullptr, nullptr, &ft));
  CloseHandle(ro);
  // The closed handle value is used on purpose. No handle is opened in between, so the value can't
  // have been given out again.
  EXPECT_FALSE(ReadFile(ro, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // FILE_WRITE_ATTRIBUTES alone is enough to set the time; no right to the content is needed.
  HANDLE wa = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(SetFileTime(wa, nullptr, nullptr, &ft));
  FILETIME got;
  ASSERT_TRUE(GetFileTime(wa, nullptr, nullptr, &got));
  // Both halves are compared, so the time has to come back exactly and not rounded to the host's
  // seconds or less.
  EXPECT_EQ(got.dwHighDateTime, ft.dwHighDateTime);
  EXPECT_EQ(got.dwLowDateTime, ft.dwLowDateTime);
  CloseHandle(wa);
}

// A pipe or a device that the host keeps in a folder of the machine opens at once, however its
// other end stands, and tells itself from a file; a stream does not open it at all.
TEST(Files, APipeOrADeviceAtAFilesNameOpensWithoutWaitingAndIsNoFile) {
  FreshMachine m;
  const std::string folder = m.Host(L"C:\\Shared");
  std::filesystem::create_directories(folder);
  // A FIFO opened for reading or writing alone normally blocks until the other end is opened. That
  // is what makes it a good probe for an open that must return at once.
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0666), 0);
  std::ofstream(folder + "/file") << "text";
  const struct {
    const wchar_t* path;
    DWORD access;
    DWORD type;
  } cases[] = {
      {L"C:\\Shared\\file", GENERIC_READ, FILE_TYPE_DISK},
      {L"C:\\Shared\\pipe", GENERIC_READ, FILE_TYPE_PIPE},  // nobody writes: a reader of the host waits here
      {L"C:\\Shared\\pipe", GENERIC_WRITE, FILE_TYPE_PIPE},
      {L"Z:\\dev\\null", GENERIC_READ, FILE_TYPE_CHAR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::ToUtf8(c.path));
    const auto start = std::chrono::steady_clock::now();
    // The open runs on another thread so that one that blocks can be noticed and released instead
    // of hanging the whole test run.
    auto opened = std::async(std::launch::async, [&c] {
      HANDLE h = CreateFileW(c.path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      const DWORD type = h == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(h);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return type;
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits";
      // Opening a FIFO with O_RDWR doesn't block on Linux and supplies whichever end is missing.
      // It must happen before the return, because the future from std::async waits for its task
      // when it is destroyed.
      close(open((folder + "/pipe").c_str(), O_RDWR | O_CLOEXEC));  // lets it go
      return;
    }
    EXPECT_EQ(opened.get(), c.type);
    // The 10 second wait only separates a hang from a result; the open itself has to finish within
    // 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  auto streamed = std::async(std::launch::async, [] {
    return winsim::filesystem::ifstream(winsim::filesystem::path(L"C:\\Shared\\pipe")).is_open();
  });
  if (streamed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the stream's open waits";
    // The blocked stream is a reader, so a writer's end is enough to release it, and the get below
    // can then return.
    close(open((folder + "/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go
  }
  // A stream refuses the pipe altogether, whereas CreateFileW opens it and reports FILE_TYPE_PIPE.
  // The ordinary file beside it shows that streams work in this folder.
  EXPECT_FALSE(streamed.get());
  EXPECT_TRUE(winsim::filesystem::ifstream(winsim::filesystem::path(L"C:\\Shared\\file")).is_open());
}

TEST(Files, ShareModesBetweenHandles) {
  FreshMachine m;
  const wchar_t* path = L"C:\\ProgramData\\shared.txt";
  WriteText(path, "x");
  HANDLE reader = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The writer itself shares both reading and writing; it is refused because the first handle
  // doesn't share writing. Both sides have to agree.
  EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A second reader must share reading with the first, which holds read access.
  EXPECT_EQ(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE second = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  // Deleting counts as an access that every open handle must share, and the reader shares only
  // reading.
  EXPECT_FALSE(DeleteFileW(path));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);

  // With FILE_SHARE_DELETE the delete succeeds under the open handle. The name is checked only
  // after that handle closes, since Windows may keep it until then.
  HANDLE lenient = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeleteFileW(path));
  CloseHandle(lenient);
  EXPECT_FALSE(PathFileExistsW(path));

  // FILE_FLAG_DELETE_ON_CLOSE ties the file's life to the handle: it exists while the handle is
  // open and goes with the close, without a DeleteFileW.
  HANDLE temp = CreateFileW(L"C:\\ProgramData\\gone.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(temp, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(PathFileExistsW(L"C:\\ProgramData\\gone.tmp"));
  CloseHandle(temp);
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\gone.tmp"));
}

TEST(Files, AttributesReadOnlyHiddenAndNormal) {
  FreshMachine m;
  const wchar_t* path = L"C:\\ProgramData\\attr.txt";
  WriteText(path, "x");
  // A newly written file carries the archive bit, while a plain folder carries only the directory
  // bit.
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData"), FILE_ATTRIBUTE_DIRECTORY);
  // The call replaces the whole set instead of adding to it, so the archive bit is gone
  // afterwards.
  ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  struct stat st;
  ASSERT_EQ(stat(m.Host(path).c_str(), &st), 0);
  // Read-only is also put on the host's file: no write bit is left for owner, group or others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // A read-only file can be neither deleted, written nor copied over.
  EXPECT_FALSE(DeleteFileW(path));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  WriteText(L"C:\\ProgramData\\other.txt", "y");
  EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\other.txt", path, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The refused copy must not have touched the target.
  EXPECT_EQ(ReadText(path), "x");
  // FILE_ATTRIBUTE_NORMAL stands for no other attributes. It clears read-only, which is what lets
  // the delete below succeed.
  ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(path));
  EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing folder on the way gives another error than a missing last part.
  EXPECT_EQ(GetFileAttributesW(L"C:\\Missing\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\ProgramData\\other.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_NE(data.ftCreationTime.dwHighDateTime, 0u);
  // The result is the directory bit itself, 0x10, and not 1, so comparing it with TRUE would fail.
  EXPECT_EQ(PathIsDirectoryW(L"C:\\ProgramData"), static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(PathIsDirectoryW(L"C:\\ProgramData\\other.txt"));
  // Forward slashes and different case still reach the file.
  EXPECT_TRUE(PathFileExistsW(L"c:/programdata/OTHER.TXT"));
}

TEST(Files, AScriptedProgramReplacesAFreshCopyOfTheNamedFolderOnly) {
  // From here on a copy whose target path contains this text is replaced by other.txt. The text is
  // in lower case and the target is spelled Temp\\Watched, so the match ignores case.
  FreshMachine m(nlohmann::json{
      {"faults", {{"copy_replaced", {{"target_contains", "\\temp\\watched\\"}, {"with", "C:\\x\\other.txt"}}}}}});
  CreateDirectoryW(L"C:\\x", nullptr);
  WriteText(L"C:\\x\\a.txt", "A");
  WriteText(L"C:\\x\\other.txt", "other");
  CreateDirectoryW(L"C:\\Temp", nullptr);
  CreateDirectoryW(L"C:\\Temp\\Watched", nullptr);
  // The copy still reports success; only the content tells that the target was replaced.
  ASSERT_TRUE(CopyFileW(L"C:\\x\\a.txt", L"C:\\Temp\\Watched\\a.txt", FALSE));
  EXPECT_EQ(ReadText(L"C:\\Temp\\Watched\\a.txt"), "other");
  // This target lies one level above the watched folder, so the text doesn't match and the real
  // copy stays.
  ASSERT_TRUE(CopyFileW(L"C:\\x\\a.txt", L"C:\\Temp\\b.txt", FALSE));
  EXPECT_EQ(ReadText(L"C:\\Temp\\b.txt"), "A");
}

TEST(Files, CopyMoveDeleteAndFolders) {
  FreshMachine m;
  WriteText(L"C:\\ProgramData\\a.txt", "A");
  WriteText(L"C:\\ProgramData\\b.txt", "B");
  // The last argument TRUE means fail if the target exists.
  EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\b.txt"), "B");
  EXPECT_TRUE(CopyFileW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", FALSE));
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\b.txt"), "A");
  EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\none.txt", L"C:\\ProgramData\\c.txt", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Puts "B" back after the copy made the file "A". Otherwise the content check after the move
  // would pass even if nothing had been moved.
  WriteText(L"C:\\ProgramData\\b.txt", "B");
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", 0));
  // A move onto an existing file gives ERROR_ALREADY_EXISTS, where the copy above gave
  // ERROR_FILE_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\b.txt"), "A");
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\a.txt"));
  // A change of case only is a rename.
  EXPECT_TRUE(MoveFileW(L"C:\\ProgramData\\b.txt", L"C:\\ProgramData\\B.TXT"));
  WIN32_FIND_DATAW fd;
  // The search uses the old spelling and must find the entry under its new one, since names
  // compare without case but are stored as written.
  HANDLE f = FindFirstFileW(L"C:\\ProgramData\\b.txt", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, L"B.TXT");
  FindClose(f);
  // A null target means delete, and that is accepted only together with
  // MOVEFILE_DELAY_UNTIL_REBOOT.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\B.TXT", nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Dir", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData\\dir", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData\\No\\Dir", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  WriteText(L"C:\\ProgramData\\Dir\\f.txt", "f");
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\Dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // Folder and file calls don't stand in for each other: RemoveDirectoryW on a file gives
  // ERROR_DIRECTORY, and DeleteFileW on a folder gives ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\Dir\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\Dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\Dir\\f.txt"));
  // The process's own current directory cannot go.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\ProgramData\\Dir"));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\Dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Moving the current directory elsewhere releases the folder, so the same removal now works.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\ProgramData\\Dir"));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\Dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Files, FindFirstFileWildcards) {
  FreshMachine m;
  ASSERT_TRUE(CreateDirectoryW(L"C:\\List", nullptr));
  // The names cover each kind a pattern may treat differently: upper case, no extension, and two
  // extensions.
  for (const wchar_t* name : {L"a.txt", L"B.TXT", L"c.log", L"noext", L"ab.txt.bak"}) WriteText(std::wstring(L"C:\\List\\") + name, "1");
  ASSERT_TRUE(CreateDirectoryW(L"C:\\List\\sub", nullptr));
  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> names;
    DWORD error;
  };
  // Results come in order without regard to case, so B.TXT stands between ab.txt.bak and c.log.
  // The pattern *.* also matches names without a dot, and *. matches only names without an
  // extension, the two dot entries among them.
  const Case cases[] = {
      {L"C:\\List\\*", {L".", L"..", L"a.txt", L"ab.txt.bak", L"B.TXT", L"c.log", L"noext", L"sub"}, 0},
      {L"C:\\List\\*.*", {L".", L"..", L"a.txt", L"ab.txt.bak", L"B.TXT", L"c.log", L"noext", L"sub"}, 0},
      {L"C:/list/*.TXT", {L"a.txt", L"B.TXT"}, 0},
      {L"C:\\List\\?.txt", {L"a.txt", L"B.TXT"}, 0},
      {L"C:\\List\\a*", {L"a.txt", L"ab.txt.bak"}, 0},
      {L"C:\\List\\*.", {L".", L"..", L"noext", L"sub"}, 0},
      {L"C:\\List\\SUB", {L"sub"}, 0},
      {L"C:\\List\\*.exe", {}, ERROR_FILE_NOT_FOUND},
      {L"C:\\NoList\\*", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(c.pattern, &fd);
    std::vector<std::wstring> got;
    // A failed search leaves got empty. A case that expects names then fails on the list, and one
    // that expects an error is checked by its code.
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), c.error) << winsim::ToUtf8(c.pattern);
    } else {
      do {
        got.push_back(fd.cFileName);
        if (got.back() == L"sub") {
          EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
        if (got.back() == L"a.txt") {
          EXPECT_EQ(fd.nFileSizeLow, 1u);
        }
      } while (FindNextFileW(h, &fd));
      // The loop ends on any FALSE, so the error has to show that the list was finished and not
      // broken off.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
      EXPECT_TRUE(FindClose(h));
    }
    // The names are compared as UTF-8 so that a failure prints readable text.
    std::vector<std::string> gotU, wantU;
    for (auto& s : got) gotU.push_back(winsim::ToUtf8(s));
    for (auto& s : c.names) wantU.push_back(winsim::ToUtf8(s));
    EXPECT_EQ(gotU, wantU) << winsim::ToUtf8(c.pattern);
  }
  // A drive's root lists no "." or "..".
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"C:\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do EXPECT_NE(fd.cFileName[0], L'.');
  while (FindNextFileW(h, &fd));
  FindClose(h);
  // A second close of the same search handle is refused.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Files, BufferLengthRules) {
  FreshMachine m;
  // The relative path in the table resolves against this folder: x\\.\\z\\..\\y.txt drops the dot,
  // z cancels with the two dots, and C:\\Users\\x\\y.txt remains.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Users"));
  WriteText(L"C:\\Users\\long name.txt", "x");
  struct Case {
    const char* name;
    std::wstring expected;
    // The calls disagree on whether the size or the buffer comes first. The lambdas give them one
    // order, so a single loop can test the same rule on all.
    std::function<DWORD(wchar_t*, DWORD)> call;
  };
  const Case cases[] = {
      {"GetTempPathW", L"C:\\Users\\User\\AppData\\Local\\Temp\\", [](wchar_t* b, DWORD n) { return GetTempPathW(n, b); }},
      {"GetCurrentDirectoryW", L"C:\\Users", [](wchar_t* b, DWORD n) { return GetCurrentDirectoryW(n, b); }},
      {"GetWindowsDirectoryW", L"C:\\Windows", [](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); }},
      {"GetSystemWindowsDirectoryW", L"C:\\Windows", [](wchar_t* b, DWORD n) { return GetSystemWindowsDirectoryW(b, n); }},
      {"GetSystemDirectoryW", L"C:\\Windows\\System32", [](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); }},
      {"GetSystemWow64DirectoryW", L"C:\\Windows\\SysWOW64", [](wchar_t* b, DWORD n) { return GetSystemWow64DirectoryW(b, n); }},
      {"GetFullPathNameW", L"C:\\Users\\x\\y.txt",
       [](wchar_t* b, DWORD n) { return GetFullPathNameW(L"x\\.\\z\\..\\y.txt", n, b, nullptr); }},
      {"GetFullPathNameW dir", L"C:\\a\\", [](wchar_t* b, DWORD n) { return GetFullPathNameW(L"C:/a/", n, b, nullptr); }},
      {"GetLongPathNameW", L"C:\\Users\\long name.txt",
       [](wchar_t* b, DWORD n) { return GetLongPathNameW(L"C:\\Users\\long name.txt", b, n); }},
      {"GetShortPathNameW", L"C:\\Users\\long name.txt",
       [](wchar_t* b, DWORD n) { return GetShortPathNameW(L"C:\\Users\\long name.txt", b, n); }},
  };
  for (const auto& c : cases) {
    const DWORD len = static_cast<DWORD>(c.expected.size());
    // Too small a buffer returns the size needed with the terminator, and success returns the
    // length without it. C:\\Users has 8 characters: sizes 0 and 8 return 9, and size 9 returns 8.
    EXPECT_EQ(c.call(nullptr, 0), len + 1) << c.name;
    // The # filling makes sure that both the text and its terminator come from the call.
    std::vector<wchar_t> buf(len + 1, L'#');
    EXPECT_EQ(c.call(buf.data(), len), len + 1) << c.name << ": one short";
    EXPECT_EQ(c.call(buf.data(), len + 1), len) << c.name;
    EXPECT_EQ(std::wstring(buf.data()), c.expected) << c.name;
  }
  wchar_t buf[MAX_PATH];
  LPWSTR part = nullptr;
  ASSERT_GT(GetFullPathNameW(L"C:\\a\\b.txt", MAX_PATH, buf, &part), 0u);
  // The part pointer points into the caller's buffer, at the last component.
  EXPECT_STREQ(part, L"b.txt");
  // Unlike GetFullPathNameW, which works on the text alone, this call needs the file to exist.
  EXPECT_EQ(GetLongPathNameW(L"C:\\Users\\missing.txt", buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Drives as a double-terminated list.
  DWORD need = GetLogicalDriveStringsW(0, nullptr);
  // Each drive takes four characters with its terminator, so two take 8 and the closing null makes
  // 9. On success the closing null isn't counted, which gives 8.
  EXPECT_EQ(need, 9u);  // "C:\" "Z:\" and the final terminator
  std::vector<wchar_t> drives(need);
  EXPECT_EQ(GetLogicalDriveStringsW(need, drives.data()), 8u);
  EXPECT_EQ(std::wstring(drives.data(), 8), std::wstring(L"C:\\\0Z:\\\0", 8));
}

TEST(Files, ThirtyTwoBitWindowsHasNoWow64Folder) {
  // Only the declared bitness of the system differs here; the same call succeeds on the default
  // machine in the table above.
  FreshMachine m(nlohmann::json{{"os", {{"is64", false}}}});
  wchar_t buf[MAX_PATH];
  EXPECT_EQ(GetSystemWow64DirectoryW(buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(Files, TempFileNames) {
  FreshMachine m;
  wchar_t temp[MAX_PATH], name[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // A number given by the caller is used as it is: the prefix is cut to three characters, 0x1AB is
  // printed as hex, and no file is made.
  EXPECT_EQ(GetTempFileNameW(temp, L"msiXYZ", 0x1AB, name), 0x1ABu);
  EXPECT_EQ(std::wstring(name), std::wstring(temp) + L"msi1AB.tmp");
  EXPECT_FALSE(PathFileExistsW(name));
  // With 0 the call picks a free number and creates the file to reserve it, which is why the next
  // call must return another one.
  UINT n = GetTempFileNameW(temp, L"tp", 0, name);
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(PathFileExistsW(name));
  UINT again = GetTempFileNameW(temp, L"tp", 0, name);
  EXPECT_NE(again, n);
  EXPECT_EQ(GetTempFileNameW(L"C:\\NoSuchDir", L"tp", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(Files, DrivesAndDeclaredFreeSpace) {
  // D: declares its size and free space, C: leaves both out, and E: is a drive without a medium.
  // Z: is the host's root. Q: is left undeclared for the unknown-drive checks.
  nlohmann::json drives = nlohmann::json::array(
      {{{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}, {"label", "Windows"}},
       {{"letter", "D"}, {"type", "fixed"}, {"host", "drive_d"}, {"label", "Data"}, {"serial", "1234-ABCD"},
        {"total_bytes", 500000000000ull}, {"free_bytes", 1234567890ull}},
       {{"letter", "E"}, {"type", "cdrom"}, {"host", "drive_e"}},
       {{"letter", "Z"}, {"type", "fixed"}, {"host", "/"}}});
  FreshMachine m(nlohmann::json{{"drives", drives}});
  ASSERT_TRUE(CreateDirectoryW(L"D:\\Folder", nullptr));

  ULARGE_INTEGER avail, total, freeAll;
  // Any existing folder on the drive will do, not just its root. The declared figures are returned
  // unchanged, and the caller's share equals the total free space.
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"D:\\Folder", &avail, &total, &freeAll));
  EXPECT_EQ(total.QuadPart, 500000000000ull);
  EXPECT_EQ(freeAll.QuadPart, 1234567890ull);
  EXPECT_EQ(avail.QuadPart, 1234567890ull);
  // C: reports the host's own figures.
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &freeAll));
  // The host's numbers vary, so only their relation can be checked.
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(freeAll.QuadPart, total.QuadPart);
  // A drive without media is not ready; an unknown one does not exist.
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"E:\\", &avail, &total, &freeAll));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"Q:\\", &avail, &total, &freeAll));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"D:\\NoFolder", &avail, &total, &freeAll));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // One bit per letter, counted from A as bit 0: C is 2, D is 3, E is 4 and Z is 25.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 25));
  EXPECT_EQ(GetDriveTypeW(L"D:\\"), static_cast<UINT>(DRIVE_FIXED));
  // A lower-case letter without a backslash is accepted here, whereas GetVolumeInformationW below
  // refuses D: without one.
  EXPECT_EQ(GetDriveTypeW(L"e:"), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // An existing folder isn't a root, so it gets the same answer as a drive that doesn't exist.
  EXPECT_EQ(GetDriveTypeW(L"D:\\Folder"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));

  wchar_t label[32], fs[16];
  DWORD serial = 0, maxLen = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"D:\\", label, 32, &serial, &maxLen, &flags, fs, 16));
  EXPECT_STREQ(label, L"Data");
  // The declared text 1234-ABCD is read as hex with the dash dropped.
  EXPECT_EQ(serial, 0x1234ABCDu);
  EXPECT_STREQ(fs, L"NTFS");
  EXPECT_EQ(maxLen, 255u);
  EXPECT_FALSE(GetVolumeInformationW(L"D:", label, 32, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(GetVolumeInformationW(L"E:\\", label, 32, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));

  // Across drives a move copies only when allowed.
  HANDLE h = CreateFileW(L"C:\\ProgramData\\move.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(h);
  // A rename can't cross drives. Without MOVEFILE_COPY_ALLOWED the file stays, and with it the
  // move becomes a copy followed by deleting the source.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\move.txt", L"D:\\move.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\move.txt", L"D:\\move.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_TRUE(PathFileExistsW(L"D:\\move.txt"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\move.txt"));
}

TEST(FilesInUse, FileHeldOpenByAnotherProcess) {
  FreshMachine m;
  const wchar_t* path = L"C:\\ProgramData\\busy.log";
  WriteText(path, "busy");
  WriteText(L"C:\\ProgramData\\new.log", "new");
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Cwd", nullptr));
  // The host paths are worked out before the fork, because the child may make only system calls
  // and must not build strings.
  std::string host = m.Host(path);
  std::string cwdHost = m.Host(L"C:\\ProgramData\\Cwd");
  {
    // The child opens the file with the host's own call, so no Windows share mode is stated. It
    // still blocks deleting, renaming and replacing, and its current directory blocks removing
    // that folder.
    Holder child([&] {
      if (open(host.c_str(), O_RDONLY) < 0) _exit(2);
      if (chdir(cwdHost.c_str()) != 0) _exit(3);
    });
    EXPECT_FALSE(DeleteFileW(path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\new.log", path, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(path, L"C:\\ProgramData\\moved.log", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\new.log", path, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Both dispositions would empty the file on opening, so they must be refused before anything
    // is cut; the content check below confirms it.
    for (DWORD d : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
      EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, d, 0, nullptr), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << d;
    }
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\Cwd"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadText(path), "busy");  // nothing lost
    // Reading is still allowed.
    HANDLE r = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    // Ends the hold before the scope closes; the destructor's later call finds nothing left to do.
    child.End();
  }
  // The same copy that was refused above now works, so the holder alone had been in the way.
  EXPECT_TRUE(CopyFileW(L"C:\\ProgramData\\new.log", path, FALSE));
  EXPECT_EQ(ReadText(path), "new");
  {
    // Held through another name of the same file: still the same file.
    const std::string alias = m.Host(L"C:\\ProgramData\\alias.log");
    // A hard link gives the file a second name. The child opens only that name, so the hold has to
    // be recognised by the file's identity and not by its path.
    ASSERT_EQ(link(host.c_str(), alias.c_str()), 0);
    Holder child([&] {
      if (open(alias.c_str(), O_RDONLY) < 0) _exit(2);
    });
    EXPECT_FALSE(MoveFileExW(path, L"C:\\ProgramData\\moved.log", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    child.End();
  }
  EXPECT_TRUE(MoveFileExW(path, L"C:\\ProgramData\\moved.log", 0));
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\moved.log"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\ProgramData\\Cwd"));
}

// A host program that holds a file open on fd 3, started apart from this process (its parent
// is gone), with the environment given; ended with the object.
class DetachedHolder {
 public:
  // Forks twice so that the program isn't a child of this process. The middle process reports the
  // program's pid through the pipe and exits, which leaves the program to be adopted by another
  // parent.
  DetachedHolder(const std::string& file, const std::vector<std::string>& env) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_t middle = fork();
    if (middle == 0) {
      close(report[0]);
      setsid();
      pid_t pid = fork();
      if (pid == 0) {
        int fd = open(file.c_str(), O_RDONLY);
        // A fixed descriptor number lets the wait below look for it under /proc, and a descriptor
        // made by dup2 stays open across the exec.
        if (fd < 0 || dup2(fd, 3) < 0) _exit(2);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // The program gets exactly the environment given, not the one inherited from the test.
        // That difference is what the tests below vary.
        execle("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr), envp.data());
        _exit(127);
      }
      (void)!write(report[1], &pid, sizeof pid);
      _exit(0);
    }
    close(report[1]);
    (void)!read(report[0], &pid_, sizeof pid_);
    close(report[0]);
    // Reaps the middle process only; the program itself is no longer ours to wait for.
    waitpid(middle, nullptr, 0);
    // Wait until the program runs with the file open.
    for (int i = 0; i < 500; ++i) {
      // Until the exec, /proc still names the test program as the executable, so both the new
      // image and descriptor 3 are looked for. The loop gives up after 500 rounds of 10 ms, about
      // 5 seconds.
      char link[64], target[4096];
      std::snprintf(link, sizeof link, "/proc/%d/fd/3", pid_);
      char exe[64];
      std::snprintf(exe, sizeof exe, "/proc/%d/exe", pid_);
      ssize_t n = readlink(exe, target, sizeof target - 1);
      if (n > 0 && std::string(target, n).find("sleep") != std::string::npos && access(link, F_OK) == 0) break;
      usleep(10000);
    }
  }
  ~DetachedHolder() {
    // The kill isn't waited for, since a process that isn't our child can't be reaped here.
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Programs of the host that are not the machine's hold nothing of it, however many there are;
// one started in the machine does.
TEST(FilesInUse, OnlyTheMachinesProcessesHoldItsFiles) {
  FreshMachine m;
  const wchar_t* path = L"C:\\ProgramData\\held.log";
  WriteText(path, "held");
  const std::string host = m.Host(path);
  {
    // Without WINSIM_ROOT the program belongs to the host alone, so the file can be moved and
    // deleted although it is open.
    DetachedHolder outside(host, {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(MoveFileExW(path, L"C:\\ProgramData\\moved.log", 0)) << GetLastError();
    EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\moved.log")) << GetLastError();
  }
  WriteText(path, "held");
  {
    // The same program and the same open file; only WINSIM_ROOT, naming this machine, is added,
    // and now the hold counts.
    DetachedHolder inside(host, {"PATH=/usr/bin:/bin", "WINSIM_ROOT=" + m.Root()});
    EXPECT_FALSE(DeleteFileW(path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(path, L"C:\\ProgramData\\moved.log", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
}

// The machine lists its own processes in a folder only its user may write: a process leaves the
// list when it ends, and an entry left by a killed process, or whose pid now names a process
// that started later, is passed over and removed by the next look.
TEST(FilesInUse, TheMachineListsItsProcessesAndDropsStaleEntries) {
  FreshMachine m;
  winsim::testing::InstallChild();
  const std::string list = m.Root() + "/.proc/running";
  // Entries start with the pid and a dot. Comparing with the dot included keeps pid 12 from
  // matching an entry of pid 123.
  auto listed = [&](pid_t pid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(list, ec))
      if (e.path().filename().string().rfind(std::to_string(pid) + ".", 0) == 0) return true;
    return false;
  };
  // Deleting a file makes the library look for holders, and that look also clears stale entries.
  // The probe file itself doesn't matter.
  auto look = [&] {
    WriteText(L"C:\\ProgramData\\probe.txt", "x");
    EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\probe.txt")) << GetLastError();
  };
  struct stat st;
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  // Nobody but the owner may read, write or enter the list.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One child ends by itself after 300 ms and the other is killed during a long sleep, so the list
  // is checked with and without the process's own tidying up.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed);
    winsim::testing::Started child;
    winsim::testing::Start(child, killed ? L"C:\\Tools\\child.exe sleep 60000" : L"C:\\Tools\\child.exe sleep 300");
    ASSERT_TRUE(child.ok);
    const pid_t pid = static_cast<pid_t>(GetProcessId(child.pi.hProcess));
    EXPECT_TRUE(listed(pid));
    if (killed) kill(pid, SIGKILL);
    ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 10000), WAIT_OBJECT_0);
    // Directly after the end only the killed child is still listed, since it had no chance to
    // remove its entry. After one look neither is.
    EXPECT_EQ(listed(pid), killed);
    look();
    EXPECT_FALSE(listed(pid));
  }

  // A pid that another process has taken since: that process holds the file, but is not the
  // machine's.
  const wchar_t* path = L"C:\\ProgramData\\held.log";
  WriteText(path, "held");
  DetachedHolder outside(m.Host(path), {"PATH=/usr/bin:/bin"});
  const pid_t other = outside.Pid();
  ASSERT_GT(other, 0);
  // Writes an entry by hand for the pid of a live host program. The program really has held.log
  // open, so trusting the pid alone would refuse the delete below.
  const std::string stale = list + "/" + std::to_string(other) + ".1";
  close(open(stale.c_str(), O_WRONLY | O_CREAT, 0600));
  EXPECT_TRUE(DeleteFileW(path)) << GetLastError();
  // The look made by that delete must also have removed the entry.
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

// Share modes are the machine's, not the process's: a handle of another process decides as one
// of ours would, and its hold ends with it, also when it is killed.
TEST(FilesInUse, ShareModesHoldBetweenProcessesAndEndWithThem) {
  FreshMachine m;
  winsim::testing::InstallChild();
  const wchar_t* path = L"C:\\ProgramData\\held.txt";
  const wchar_t* ready = L"C:\\ProgramData\\ready.txt";
  // Each row gives the share mode of the child's handle and the status expected here for reading,
  // writing, renaming and deleting. Renaming needs FILE_SHARE_DELETE just as deleting does.
  struct Case {
    DWORD share;
    DWORD readStatus, writeStatus, renameStatus, deleteStatus;
  } cases[] = {
      {0, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {FILE_SHARE_READ, ERROR_SUCCESS, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {FILE_SHARE_READ | FILE_SHARE_DELETE, ERROR_SUCCESS, ERROR_SHARING_VIOLATION, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  // Our own opens share everything, so a refusal comes from the child's handle and not from what
  // is asked here.
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    WriteText(path, "kept");
    // A ready file left by the previous case would end the wait before the new child holds
    // anything.
    DeleteFileW(ready);
    winsim::testing::Started child;
    // The child gets the file, the time to hold it, the share mode and the file to create once it
    // has the handle.
    winsim::testing::Start(child, std::wstring(L"C:\\Tools\\child.exe hold ") + path + L" 60000 " +
                                      std::to_wstring(c.share) + L" " + ready);
    ASSERT_TRUE(child.ok);
    for (int i = 0; i < 500 && !PathFileExistsW(ready); ++i) Sleep(10);
    ASSERT_TRUE(PathFileExistsW(ready));
    // Closes a successful handle at once, so that it doesn't stand in the way of the next probe.
    auto status = [](HANDLE h) {
      DWORD s = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return s;
    };
    EXPECT_EQ(status(CreateFileW(path, GENERIC_READ, kAll, nullptr, OPEN_EXISTING, 0, nullptr)), c.readStatus);
    EXPECT_EQ(status(CreateFileW(path, GENERIC_WRITE, kAll, nullptr, OPEN_EXISTING, 0, nullptr)), c.writeStatus);
    EXPECT_EQ(MoveFileW(path, L"C:\\ProgramData\\renamed.txt") ? ERROR_SUCCESS : GetLastError(), c.renameStatus);
    // Where the rename worked, the delete has to use the new name.
    const wchar_t* now = c.renameStatus == ERROR_SUCCESS ? L"C:\\ProgramData\\renamed.txt" : path;
    EXPECT_EQ(DeleteFileW(now) ? ERROR_SUCCESS : GetLastError(), c.deleteStatus);
    if (c.deleteStatus != ERROR_SUCCESS) {
      // ReadText gives "<missing>" for any failed open, so that is what a child with share mode 0
      // produces although the file is there.
      EXPECT_EQ(ReadText(path), c.readStatus == ERROR_SUCCESS ? "kept" : "<missing>");
      // Killed, the holder lets go at once.
      kill(static_cast<pid_t>(GetProcessId(child.pi.hProcess)), SIGKILL);
      ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 5000), WAIT_OBJECT_0);
      // The file can be read again as soon as the killed process has ended, with its content
      // unharmed.
      EXPECT_EQ(ReadText(path), "kept");
      EXPECT_TRUE(DeleteFileW(path));
    } else {
      // Here the file was already deleted under the child's open handle, so the child only has to
      // be ended.
      TerminateProcess(child.pi.hProcess, 1);
      WaitForSingleObject(child.pi.hProcess, 5000);
    }
    EXPECT_FALSE(PathFileExistsW(path));
  }
}

TEST(FilesInUse, RunningImageCannotBeDeletedOrReplaced) {
  FreshMachine m;
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Tools", nullptr));
  const wchar_t* image = L"C:\\Tools\\sleeper.exe";
  std::string host = m.Host(image);
  {
    // A copy of the host's sleep serves as the image, because it has to be a real program that
    // keeps running from a path inside the machine.
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(host, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(host.c_str(), 0755), 0);
  WriteText(L"C:\\Tools\\other.exe", "MZ");
  pid_t pid = fork();
  if (pid == 0) {
    execl(host.c_str(), "sleeper.exe", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the image is the child's.
  for (int i = 0; i < 200; ++i) {
    // Between fork and exec the child still runs the test program's image, so the loop waits for
    // the new name in /proc, for at most 200 rounds of 10 ms.
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, n).find("sleeper.exe") != std::string::npos) break;
    usleep(10000);
  }
  // Deleting or replacing a running image gives ERROR_ACCESS_DENIED, while opening it for writing
  // gives ERROR_SHARING_VIOLATION.
  EXPECT_FALSE(DeleteFileW(image));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(MoveFileExW(L"C:\\Tools\\other.exe", image, MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(image, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  kill(pid, SIGKILL);
  // The delete may follow only after the process is reaped, when its image is no longer in use.
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(DeleteFileW(image));
}

namespace {

// The built `winsim` tool: $WINSIM_BIN_DIR, else beside this test program.
std::string WinsimTool() {
  std::string dir = winsim::testing::BinDir();
  if (dir.empty()) {
    char self[4096];
    // readlink adds no terminator, so the string is built from the length it returns.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) dir = std::string(self, n).substr(0, std::string(self, n).rfind('/'));
  }
  return dir + "/winsim";
}

// Asks for the size first and then reads the value whole, with its embedded nulls. An absent key
// or value comes back as empty data with the error in status, which the test uses to see that the
// list is gone.
std::vector<wchar_t> PendingValue(LONG* status) {
  HKEY key = nullptr;
  std::vector<wchar_t> data;
  *status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_QUERY_VALUE, &key);
  if (*status != ERROR_SUCCESS) return data;
  DWORD type = 0, size = 0;
  *status = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size);
  if (*status == ERROR_SUCCESS) {
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The registry counts in bytes and the vector in characters.
    data.resize(size / sizeof(wchar_t));
    *status = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &size);
  }
  RegCloseKey(key);
  return data;
}

}  // namespace

TEST(Files, DelayUntilRebootIsKeptAsWindowsKeepsItAndCarriedOutAtReboot) {
  FreshMachine m;
  WriteText(L"C:\\ProgramData\\old.dll", "old");
  WriteText(L"C:\\ProgramData\\new.dll", "new");
  WriteText(L"C:\\ProgramData\\gone.txt", "x");
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\EmptyDir", nullptr));
  // The delayed move is only written down. Its flags, not the state of the target, decide how it
  // is recorded.
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\new.dll", L"C:\\ProgramData\\old.dll",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(MoveFileExW(L"c:/programdata/gone.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\EmptyDir", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // A delayed move can't be a copy to another drive, so this pair of flags is refused and adds
  // nothing to the list.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\x", L"D:\\x", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\old.dll"), "old");  // nothing happens before the restart

  LONG status = 0;
  std::vector<wchar_t> value = PendingValue(&status);
  ASSERT_EQ(status, ERROR_SUCCESS);
  // The value is a row of pairs, source then target. A leading ! on the target records the
  // permission to replace, and an empty target means delete. That is why two nulls follow each
  // file to be deleted.
  const wchar_t expected[] =
      L"\\??\\C:\\ProgramData\\new.dll\0!\\??\\C:\\ProgramData\\old.dll\0"
      L"\\??\\C:\\programdata\\gone.txt\0\0"  // full, with the caller's spelling
      L"\\??\\C:\\ProgramData\\EmptyDir\0\0";
  // sizeof counts the literal's own terminator too, and that is the closing null of the
  // multi-string.
  EXPECT_EQ(std::wstring(value.begin(), value.end()), std::wstring(expected, sizeof expected / sizeof(wchar_t)));

  std::string tool = WinsimTool();
  // Checked only here, so what is recorded in the registry is tested even where the tool is
  // missing.
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "the winsim tool is not built";
  std::string out = m.Root() + "/reboot.out";
  // The restart runs as a separate process and finds the machine through WINSIM_ROOT. Its output
  // goes to a file so that the messages can be checked.
  int rc = std::system(("WINSIM_ROOT='" + m.Root() + "' '" + tool + "' reboot >'" + out + "' 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  std::ifstream log(out);
  std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find("moved C:\\ProgramData\\new.dll to C:\\ProgramData\\old.dll"), std::string::npos) << printed;
  EXPECT_NE(printed.find("deleted C:\\programdata\\gone.txt"), std::string::npos) << printed;
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\old.dll"), "new");
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\new.dll"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\gone.txt"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\EmptyDir"));
  // The list is removed once carried out, so another restart wouldn't repeat it.
  PendingValue(&status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
}

// A restart ends every process first, so that a file a live process holds with share mode 0 is
// deleted or replaced as the session manager finds it at the next start (MoveFileExW).
TEST(Files, RebootEndsTheMachinesProcessesBeforeThePendingOperations) {
  FreshMachine m;
  winsim::testing::InstallChild();
  WriteText(L"C:\\ProgramData\\held.dll", "old");
  WriteText(L"C:\\ProgramData\\held.new", "new");
  WriteText(L"C:\\ProgramData\\held.txt", "x");
  winsim::testing::Started dllHolder, txtHolder;
  // Both children hold their file with share mode 0 for 120000 ms, far longer than the test needs,
  // so only the restart can end them in time.
  winsim::testing::Start(dllHolder, L"C:\\Tools\\child.exe hold C:\\ProgramData\\held.dll 120000 0 C:\\ProgramData\\dll-ready");
  winsim::testing::Start(txtHolder, L"C:\\Tools\\child.exe hold C:\\ProgramData\\held.txt 120000 0 C:\\ProgramData\\txt-ready");
  ASSERT_TRUE(dllHolder.ok && txtHolder.ok);
  // Waits for both signs, for at most 200 rounds of 50 ms, which is 10 seconds.
  for (int i = 0; i < 200 && !(PathFileExistsW(L"C:\\ProgramData\\dll-ready") && PathFileExistsW(L"C:\\ProgramData\\txt-ready")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Recording a pending operation succeeds although the file is held, because nothing touches the
  // file yet.
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\held.new", L"C:\\ProgramData\\held.dll",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\held.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Shows that the hold is real. Without it the later delete would prove nothing about the
  // restart.
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\held.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  std::string tool = WinsimTool();
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "the winsim tool is not built";
  std::string out = m.Root() + "/reboot.out";
  int rc = std::system(("WINSIM_ROOT='" + m.Root() + "' '" + tool + "' reboot >'" + out + "' 2>&1").c_str());
  std::ifstream log(out);
  std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed;
  // A wait of 0 only asks for the present state: both processes must have ended by the time the
  // tool returns.
  EXPECT_EQ(WaitForSingleObject(dllHolder.pi.hProcess, 0), WAIT_OBJECT_0) << printed;
  EXPECT_EQ(WaitForSingleObject(txtHolder.pi.hProcess, 0), WAIT_OBJECT_0) << printed;
  // The positions in the output give the order, so the child must be reported as ended before the
  // first pending move.
  size_t ended = printed.find("ended child.exe"), moved = printed.find("moved C:\\ProgramData\\held.new");
  EXPECT_NE(ended, std::string::npos) << printed;
  EXPECT_LT(ended, moved) << printed;
  EXPECT_NE(printed.find("deleted C:\\ProgramData\\held.txt"), std::string::npos) << printed;
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\held.dll"), "new");
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\held.txt"));
}

TEST(Files, DelayUntilRebootNeedsAnAdministrator) {
  FreshMachine m(nlohmann::json{{"user", {{"elevated", false}}}});
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\x.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A refused request must leave nothing behind in the pending list.
  EXPECT_TRUE(winsim::PendingFileRenameOperations().empty());
}

// "Access requests to attributes or extended attributes are not affected by" the share mode, and
// access 0 "can query certain metadata ... even if GENERIC_READ access would have been denied"
// (CreateFileW); a handle for attributes takes no part in share modes either.
TEST(Files, OpensForAttributesPassAnyShareMode) {
  const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  FreshMachine m;
  winsim::testing::InstallChild();
  WriteText(L"C:\\ProgramData\\locked.txt", "x");
  WriteText(L"C:\\ProgramData\\theirs.txt", "x");
  // One file is locked by this process and the other by a child, so every case below runs against
  // both kinds of holder.
  HANDLE mine = CreateFileW(L"C:\\ProgramData\\locked.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  winsim::testing::Started holder;
  winsim::testing::Start(holder, L"C:\\Tools\\child.exe hold C:\\ProgramData\\theirs.txt 60000 0 C:\\ProgramData\\ready");
  ASSERT_TRUE(holder.ok);
  for (int i = 0; i < 200 && !PathFileExistsW(L"C:\\ProgramData\\ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Only rights to metadata, SYNCHRONIZE or no rights at all pass a holder that shares nothing.
  // Adding DELETE makes the open count again, even though the caller shares everything.
  struct Case {
    DWORD access, share;
    DWORD status;
  } cases[] = {
      {FILE_READ_ATTRIBUTES, kShareAll, ERROR_SUCCESS},
      {FILE_READ_ATTRIBUTES, 0, ERROR_SUCCESS},
      {0, 0, ERROR_SUCCESS},
      {SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, ERROR_SUCCESS},
      {GENERIC_READ, kShareAll, ERROR_SHARING_VIOLATION},
      {FILE_READ_ATTRIBUTES | DELETE, kShareAll, ERROR_SHARING_VIOLATION},
  };
  for (const wchar_t* file : {L"C:\\ProgramData\\locked.txt", L"C:\\ProgramData\\theirs.txt"})
    for (const auto& c : cases) {
      HANDLE h = CreateFileW(file, c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
      DWORD status = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      EXPECT_EQ(status, c.status) << winsim::ToUtf8(file) << " access " << c.access << " share " << c.share;
      if (h == INVALID_HANDLE_VALUE) continue;
      // The handle has to be usable and not merely granted, so metadata is read through it.
      BY_HANDLE_FILE_INFORMATION info{};
      EXPECT_TRUE(GetFileInformationByHandle(h, &info));
      CloseHandle(h);
    }
  CloseHandle(mine);
  // An attributes handle with share mode 0 keeps nobody out.
  HANDLE attributes = CreateFileW(L"C:\\ProgramData\\locked.txt", FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(attributes, INVALID_HANDLE_VALUE);
  // The attributes handle shares nothing, yet reading and writing are granted beside it.
  HANDLE reader = CreateFileW(L"C:\\ProgramData\\locked.txt", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  // Works because the reader shares deletion and the attributes handle isn't asked at all.
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\locked.txt")) << GetLastError();
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  CloseHandle(attributes);
  TerminateProcess(holder.pi.hProcess, 0);
  WaitForSingleObject(holder.pi.hProcess, 10000);
}

// Names Windows refuses, and the devices it opens from any folder.
TEST(FileNames, RefusedNamesTrailingSeparatorsAndDevices) {
  FreshMachine m;
  WriteText(L"C:\\ProgramData\\file.txt", "x");
  // Returns the status of the open and closes the handle, so that no case holds a file the next
  // one needs.
  auto create = [](const wchar_t* p, DWORD disposition) {
    HANDLE h = CreateFileW(p, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD s = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return s;
  };
  struct Case {
    const wchar_t* path;
    DWORD disposition;
    DWORD status;
  } cases[] = {
      {L"C:\\ProgramData\\file.txt\\", OPEN_EXISTING, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\new.txt\\", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\. .", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\...", CREATE_NEW, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\ \\x.txt", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\.. .\\x.txt", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\ProgramData\\COM1", CREATE_ALWAYS, ERROR_FILE_NOT_FOUND},  // no such port here
      {L"C:\\ProgramData\\named.txt. .", CREATE_NEW, ERROR_SUCCESS},     // Windows trims the end away
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.path, c.disposition), c.status) << winsim::ToUtf8(c.path);
  // The name given with a trailing dot, space and dot was stored as named.txt, and the file is new
  // and therefore empty.
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\named.txt"), "");
  // A trailing separator is right for a folder and wrong for a file, and each call below applies
  // that rule the same way.
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\file.txt\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_FALSE(GetFileAttributesExW(L"C:\\ProgramData\\file.txt\\", GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_TRUE(GetFileAttributesExW(L"C:\\ProgramData\\", GetFileExInfoStandard, &data));
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\file.txt\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // "\\?\" turns the normalisation off (Naming Files): a trailing dot stays in the name.
  EXPECT_EQ(create(L"\\\\?\\C:\\ProgramData\\kept.", CREATE_NEW), ERROR_SUCCESS);
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(L"C:\\ProgramData\\kept*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(found.cFileName), L"kept.");
  FindClose(find);
  // An ordinary path would lose its trailing dot, so the file kept. can be reached only through
  // the prefixed form, and the plain name finds nothing.
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\kept"), INVALID_FILE_ATTRIBUTES) << "another name";
  EXPECT_NE(GetFileAttributesW(L"\\\\?\\C:\\ProgramData\\kept."), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\file.txt", L"C:\\ProgramData\\copy.txt\\", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // Names that are trimmed to nothing are refused, and so are device names, where an extension as
  // in con.log makes no difference.
  for (const wchar_t* folder : {L"C:\\ProgramData\\. .", L"C:\\ProgramData\\ ", L"C:\\ProgramData\\aux", L"C:\\ProgramData\\con.log"}) {
    EXPECT_FALSE(CreateDirectoryW(folder, nullptr)) << winsim::ToUtf8(folder);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << winsim::ToUtf8(folder);
  }
  // The folder stays a folder and keeps its file: nothing was made of a refused name.
  struct stat st{};
  ASSERT_EQ(stat(m.Host(L"C:\\ProgramData").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadText(L"C:\\ProgramData\\file.txt"), "x");
  // Streams follow the same naming rule as CreateFileW.
  EXPECT_FALSE(winsim::filesystem::ofstream(winsim::filesystem::path(L"C:\\ProgramData\\. .")).is_open());

  // NUL swallows what is written and reads as empty, from anywhere; CON is the console.
  for (const wchar_t* nul : {L"NUL", L"nul", L"C:\\ProgramData\\nul.txt", L"\\\\.\\NUL"}) {
    HANDLE h = CreateFileW(nul, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << winsim::ToUtf8(nul) << " " << GetLastError();
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "gone", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    char buf[8];
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
    CloseHandle(h);
  }
  // Writing to nul.txt must not have made a file of that name.
  EXPECT_FALSE(PathFileExistsW(L"C:\\ProgramData\\nul.txt"));
  HANDLE con = CreateFileW(L"CON", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(con, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(con), static_cast<DWORD>(FILE_TYPE_CHAR));
  CloseHandle(con);
}

// A 32-bit program on 64-bit Windows: System32 is SysWOW64, Sysnative the real System32, and a
// thread may turn the redirection off for itself.
TEST(FileNames, Wow64RedirectionOfSystem32) {
  FreshMachine m;
  struct stat st{};
  ASSERT_EQ(stat(m.Host(L"C:\\Windows\\SysWOW64").c_str(), &st), 0);
  // The host paths are spelled out from the root, so the final checks show where the files really
  // lie without going through the mapping under test.
  const std::string native = m.Root() + "/drive_c/Windows/System32/", wow = m.Root() + "/drive_c/Windows/SysWOW64/";
  // Makes this process count as a 32-bit program. Line by line, the same Windows paths now lead to
  // other host folders until it is set back to 64.
  winsim::SetImageBitness(32);
  WriteText(L"C:\\Windows\\System32\\seen32.txt", "32");
  WriteText(L"C:\\Windows\\Sysnative\\seen64.txt", "64");
  // Creates the folder in the real System32, where the exempt path on the next line needs it as
  // its parent.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Windows\\Sysnative\\drivers", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Windows\\System32\\drivers\\etc", nullptr));  // exempt: the real one
  WriteText(L"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 localhost");
  // Each file is invisible through the other name, so the two paths really lead to different
  // folders.
  EXPECT_EQ(ReadText(L"C:\\Windows\\Sysnative\\seen32.txt"), "<missing>");
  EXPECT_EQ(ReadText(L"C:\\Windows\\System32\\seen64.txt"), "<missing>");
  PVOID old = nullptr;
  // Keeps the earlier state in old, which has to be handed back to the revert call.
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(ReadText(L"C:\\Windows\\System32\\seen64.txt"), "64");
  std::string otherThread;
  // A new thread starts with redirection on, so it still finds the 32-bit file while this thread
  // sees the real System32.
  std::thread([&] { otherThread = ReadText(L"C:\\Windows\\System32\\seen32.txt"); }).join();
  EXPECT_EQ(otherThread, "32");  // the switch is the thread's
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  EXPECT_EQ(ReadText(L"C:\\Windows\\System32\\seen32.txt"), "32");
  // Set back here for the 64-bit checks, and also because the setting belongs to the process that
  // runs the other tests.
  winsim::SetImageBitness(64);
  EXPECT_EQ(ReadText(L"C:\\Windows\\System32\\seen64.txt"), "64");
  EXPECT_EQ(ReadText(L"C:\\Windows\\Sysnative\\seen64.txt"), "<missing>");  // only 32-bit programs have it
  EXPECT_EQ(stat((wow + "seen32.txt").c_str(), &st), 0);
  EXPECT_EQ(stat((native + "seen64.txt").c_str(), &st), 0);
  EXPECT_EQ(stat((native + "drivers/etc/hosts").c_str(), &st), 0);
  EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));  // a 64-bit program has nothing to turn off
}

// Z: is the host's root: the machine's programs read through it, and write only where the
// machine was granted it.
TEST(FileNames, TheHostDriveIsReadOnlyUnlessGranted) {
  const std::string& scratch = winsim::testing::ProcessScratchFolder("host-drive");
  { std::ofstream(scratch + "/outside.txt") << "host"; }
  // Z: is the host's root, so putting the letter in front of a host path gives its Windows name;
  // the forward slashes are accepted.
  const std::wstring folder = L"Z:" + winsim::FromUtf8(scratch);
  const std::wstring existing = folder + L"\\outside.txt", created = folder + L"\\new.txt";
  {
    FreshMachine m;
    // Reading works without any grant, while creating, opening for writing, deleting, making
    // folders and copying in are each refused below.
    EXPECT_EQ(ReadText(existing), "host");
    EXPECT_EQ(CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileW(existing.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(existing.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW((folder + L"\\Program Files").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileW(existing.c_str(), created.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CopyFileW(existing.c_str(), L"C:\\ProgramData\\copied.txt", FALSE));  // reading out is fine
    // The source is the machine's own file, so it is the target on the host's drive that makes the
    // move fail.
    EXPECT_FALSE(MoveFileW(L"C:\\ProgramData\\copied.txt", created.c_str()));
    EXPECT_FALSE(winsim::filesystem::ofstream(winsim::filesystem::path(created)).is_open());
    // Looks at the host directly: none of the refused calls may have left a file behind.
    EXPECT_FALSE(std::filesystem::exists(scratch + "/new.txt"));
    EXPECT_EQ(ReadText(existing), "host");
  }
  {
    // Starts from the default drives and changes only Z:, so the rest of the machine stays as in
    // the first half and the grant alone explains the difference.
    nlohmann::json granted = winsim::DefaultMachineFacts()["drives"];
    for (auto& d : granted)
      if (d["letter"] == "Z") d["writable"] = true;
    FreshMachine m(nlohmann::json{{"drives", granted}});
    WriteText(created, "granted");
    EXPECT_EQ(ReadText(created), "granted");
    EXPECT_TRUE(DeleteFileW(created.c_str()));
  }
}
