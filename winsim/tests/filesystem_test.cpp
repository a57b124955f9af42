/*
 * Checks the simulated machine's filesystem layer from both sides: what its Windows-style calls
 * return, and what then lies on the host. The path tests work on text alone, while the others
 * first build a FreshMachine and do all their file work on its drives. Host() turns a Windows path
 * into the host's, so a test can read the raw bytes, set up links or watch a folder without going
 * through the layer under test. Several tests bring in a second actor, such as a forked process, a
 * thread or an inotify watch, and there the order of the steps decides whether the check means
 * anything.
 */
#include "fresh_machine.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/filesystem.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = winsim::filesystem;
using winsim::testing::FreshMachine;

namespace {

std::string U(const fs::path& p) { return p.string(); }

// Replaces whatever the file held. The stream closes on return, so sizes and contents can be
// checked straight afterwards. A failed open is recorded as a fatal failure but leaves just this
// helper, and the calling test runs on.
void Write(const fs::path& p, const std::string& text) {
  fs::ofstream out(p, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.is_open()) << U(p);
  out << text;
}

}  // namespace

TEST(FsPath, DecompositionTable) {
  struct Case {
    const wchar_t *in, *rootName, *rootDir, *relative, *parent, *filename, *stem, *extension;
    bool absolute;
  };
  // Separators stay as written, so C:/a keeps its slash. A drive without a separator (C:x.exe) or
  // a separator without a drive (\x) is not absolute. A trailing separator gives an empty
  // filename, and a root is its own parent. The extension starts at the last dot, so pkg.tar.gz
  // gives pkg.tar and .gz, but a leading dot, as in .profile, starts none.
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"C:", L"\\", L"a\\b.txt", L"C:\\a", L"b.txt", L"b", L".txt", true},
      {L"C:\\", L"C:", L"\\", L"", L"C:\\", L"", L"", L"", true},
      {L"C:", L"C:", L"", L"", L"C:", L"", L"", L"", false},
      {L"C:x.exe", L"C:", L"", L"x.exe", L"C:", L"x.exe", L"x", L".exe", false},
      {L"C:\\x.exe", L"C:", L"\\", L"x.exe", L"C:\\", L"x.exe", L"x", L".exe", true},
      {L"a\\b", L"", L"", L"a\\b", L"a", L"b", L"b", L"", false},
      {L"C:\\a\\", L"C:", L"\\", L"a\\", L"C:\\a", L"", L"", L"", true},
      {L"C:/a/b.txt", L"C:", L"/", L"a/b.txt", L"C:/a", L"b.txt", L"b", L".txt", true},
      {L"C:\\d\\pkg.tar.gz", L"C:", L"\\", L"d\\pkg.tar.gz", L"C:\\d", L"pkg.tar.gz", L"pkg.tar", L".gz", true},
      {L".profile", L"", L"", L".profile", L"", L".profile", L".profile", L"", false},
      {L"..", L"", L"", L"..", L"", L"..", L"..", L"", false},
      {L"\\\\server\\share\\f", L"\\\\server", L"\\", L"share\\f", L"\\\\server\\share", L"f", L"f", L"", true},
      {L"\\x", L"", L"\\", L"x", L"\\", L"x", L"x", L"", false},
      {L"", L"", L"", L"", L"", L"", L"", L"", false},
  };
  for (const auto& c : cases) {
    fs::path p(c.in);
    std::string in = U(p);
    EXPECT_EQ(p.root_name().native(), c.rootName) << in;
    EXPECT_EQ(p.root_directory().native(), c.rootDir) << in;
    EXPECT_EQ(p.root_path().native(), std::wstring(c.rootName) + c.rootDir) << in;
    EXPECT_EQ(p.relative_path().native(), c.relative) << in;
    EXPECT_EQ(p.parent_path().native(), c.parent) << in;
    EXPECT_EQ(p.filename().native(), c.filename) << in;
    EXPECT_EQ(p.stem().native(), c.stem) << in;
    EXPECT_EQ(p.extension().native(), c.extension) << in;
    EXPECT_EQ(p.is_absolute(), c.absolute) << in;
    // The first character of an empty literal is its terminator, so this is false exactly for the
    // rows without an extension.
    EXPECT_EQ(p.has_extension(), *c.extension != 0) << in;
  }
}

TEST(FsPath, JoinNormaliseAndCompare) {
  struct Join {
    const wchar_t *a, *b, *result;
  };
  // A right side with its own drive replaces the left, and one that starts with a separator keeps
  // just the left's drive. A bare C: gets no separator, since C:\b would mean the root and not the
  // drive's current folder. Separators already inside either side are not converted: C:/a and b/c
  // give C:/a\b/c.
  const Join joins[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"},    {L"C:\\a\\", L"b", L"C:\\a\\b"}, {L"C:\\", L"b", L"C:\\b"},
      {L"C:", L"b", L"C:b"},            {L"C:\\a", L"D:\\x", L"D:\\x"}, {L"C:\\a", L"\\x", L"C:\\x"},
      {L"", L"b", L"b"},                {L"a", L"C:\\b", L"C:\\b"},     {L"C:/a", L"b/c", L"C:/a\\b/c"},
  };
  for (const auto& j : joins) EXPECT_EQ((fs::path(j.a) / j.b).native(), j.result) << U(j.a) << " / " << U(j.b);

  struct Norm {
    const wchar_t *in, *out;
  };
  // In C:\a\.\b\..\c the dot goes and b cancels with the dots after it, which leaves C:\a\c. Dots
  // that would climb above a root are dropped, while a relative path keeps them. A path that ends
  // in a dot or in a cancelled name keeps a trailing separator, and one that cancels out entirely
  // becomes a single dot.
  const Norm norms[] = {
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"}, {L"C:/a//b", L"C:\\a\\b"}, {L"a\\..\\..", L".."},
      {L"C:\\..\\x", L"C:\\x"},             {L"a\\b\\..", L"a\\"},     {L"a\\.", L"a\\"},
      {L".", L"."},                         {L"a\\..", L"."},          {L"", L""},
  };
  for (const auto& n : norms) EXPECT_EQ(fs::path(n.in).lexically_normal().native(), n.out) << U(n.in);

  // Comparison goes by elements, so the kind and number of separators do not count. A trailing
  // separator does, because it adds an empty last element.
  EXPECT_EQ(fs::path(L"C:/a/b"), fs::path(L"C:\\a\\\\b"));
  EXPECT_NE(fs::path(L"C:\\a"), fs::path(L"C:\\a\\"));
  EXPECT_LT(fs::path(L"C:\\a"), fs::path(L"C:\\b"));
  // Paths that compare equal must hash alike, or unordered containers would hold the same path
  // twice.
  EXPECT_EQ(std::hash<fs::path>{}(fs::path(L"C:/a")), std::hash<fs::path>{}(fs::path(L"C:\\a")));

  std::vector<std::wstring> parts;
  for (const auto& e : fs::path(L"C:\\Program Files\\Tarn\\")) parts.push_back(e.native());
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"C:", L"\\", L"Program Files", L"Tarn", L""}));

  fs::path p(L"C:\\d\\setup.msi");
  // The extension is replaced in place and the missing dot is added, so the next call starts from
  // setup.log and not from setup.msi.
  EXPECT_EQ(p.replace_extension(L"log").native(), L"C:\\d\\setup.log");
  EXPECT_EQ(p.replace_extension().native(), L"C:\\d\\setup");
  EXPECT_EQ(fs::path(L"C:\\d\\x.exe").remove_filename().native(), L"C:\\d");
  EXPECT_EQ(fs::path(L"C:\\x.exe").remove_filename().native(), L"C:\\");
  EXPECT_EQ(fs::path(L"C:\\d\\x.exe").replace_filename(L"y.dll").native(), L"C:\\d\\y.dll");
  EXPECT_EQ(fs::path(L"C:/a/b").make_preferred().native(), L"C:\\a\\b");
  EXPECT_EQ(fs::path(L"C:\\a\\b").generic_wstring(), L"C:/a/b");
  EXPECT_EQ(fs::path(L"C:\\a\\b\\c").lexically_relative(L"C:\\a").native(), L"b\\c");
  // Narrow text is taken and given as UTF-8, whatever the host's locale: U+00DC is the two bytes
  // C3 9C.
  fs::path utf8("C:\\Daten\\Übersicht.pdf");
  EXPECT_EQ(utf8.native(), L"C:\\Daten\\\u00DCbersicht.pdf");
  // The literal is split because the b and e that follow are hex digits and would be read as part
  // of the escape.
  EXPECT_EQ(utf8.string(), "C:\\Daten\\\xC3\x9C" "bersicht.pdf");
  fs::path q(L"C:\\x");
  q += L".part";
  EXPECT_EQ(q.native(), L"C:\\x.part");
  std::ostringstream os;
  // Streaming a path puts it in quotes and doubles its backslashes, so a name with a space can be
  // read back as one.
  os << fs::path(L"C:\\a b");
  EXPECT_EQ(os.str(), "\"C:\\\\a b\"");
}

TEST(FsOps, CreateRemoveCopyAndSizes) {
  FreshMachine m;
  const fs::path root = L"C:\\ProgramData\\Tarn";
  EXPECT_TRUE(fs::create_directories(root / L"a\\b\\c"));
  EXPECT_FALSE(fs::create_directories(root / L"a\\b\\c"));
  EXPECT_FALSE(fs::create_directory(root / L"a"));
  // Lookup ignores case and accepts forward slashes, although the host's own names may be
  // case-sensitive.
  EXPECT_TRUE(fs::is_directory(L"c:/programdata/TARN/A"));
  Write(root / L"a\\one.txt", "12345");
  Write(root / L"a\\b\\two.txt", "xy");
  EXPECT_TRUE(fs::is_regular_file(root / L"a\\one.txt"));
  EXPECT_EQ(fs::file_size(root / L"a\\one.txt"), 5u);
  EXPECT_FALSE(fs::is_empty(root / L"a"));
  EXPECT_TRUE(fs::is_empty(root / L"a\\b\\c"));

  std::error_code ec;
  // The overloads with an error_code report failure by value. The code holds the Windows error
  // number and still compares equal to the portable condition.
  EXPECT_EQ(fs::file_size(root / L"none", ec), static_cast<std::uintmax_t>(-1));
  EXPECT_EQ(ec.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root / L"none"));
  EXPECT_EQ(fs::status(root / L"none").type(), fs::file_not_found);

  // copy_file: failing, skipping and overwriting, in both spellings.
  try {
    fs::copy_file(root / L"a\\one.txt", root / L"a\\b\\two.txt");
    ADD_FAILURE() << "copy over an existing file must fail";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILE_EXISTS);
    EXPECT_EQ(e.path1(), root / L"a\\one.txt");
    EXPECT_EQ(e.path2(), root / L"a\\b\\two.txt");
    EXPECT_NE(std::string(e.what()).find("C:\\ProgramData\\Tarn\\a\\one.txt"), std::string::npos) << e.what();
  }
  // Skipping is no error: the call returns false and the target keeps its two bytes, which the
  // overwrite below turns into five.
  EXPECT_FALSE(fs::copy_file(root / L"a\\one.txt", root / L"a\\b\\two.txt", fs::copy_options::skip_existing));
  EXPECT_EQ(fs::file_size(root / L"a\\b\\two.txt"), 2u);
  EXPECT_TRUE(fs::copy_file(root / L"a\\one.txt", root / L"a\\b\\two.txt", fs::copy_option::overwrite_if_exists));
  EXPECT_EQ(fs::file_size(root / L"a\\b\\two.txt"), 5u);
  EXPECT_TRUE(fs::copy_file(root / L"a\\one.txt", root / L"three.txt", fs::copy_options::overwrite_existing));
  fs::copy(root / L"a", root / L"copy", fs::copy_options::recursive);
  EXPECT_EQ(fs::file_size(root / L"copy\\b\\two.txt"), 5u);

  fs::rename(root / L"three.txt", root / L"a\\one.txt");  // replaces
  EXPECT_FALSE(fs::exists(root / L"three.txt"));
  EXPECT_THROW(fs::rename(root / L"missing", root / L"x"), fs::filesystem_error);

  // Read-only files go too.
  ASSERT_TRUE(SetFileAttributesW((root / L"copy\\one.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(fs::remove_all(root / L"copy"), 5u);  // copy, one.txt, b, two.txt, c
  EXPECT_FALSE(fs::exists(root / L"copy"));
  // A tree that is already gone counts as nothing removed, not as a failure. The single remove
  // below likewise just returns false.
  EXPECT_EQ(fs::remove_all(root / L"copy"), 0u);
  EXPECT_FALSE(fs::remove(root / L"copy"));
  EXPECT_THROW(fs::remove(root / L"a"), fs::filesystem_error);  // not empty
  EXPECT_TRUE(fs::remove(root / L"a\\one.txt"));
}

TEST(FsOps, TimesSpaceAndFolders) {
  // D: gets fixed sizes so that its numbers can be checked exactly. C: has none and is compared
  // with what the Win32 call reports.
  nlohmann::json drives = nlohmann::json::array(
      {{{"letter", "C"}, {"host", "drive_c"}},
       {{"letter", "D"}, {"host", "drive_d"}, {"total_bytes", 1000000000ull}, {"free_bytes", 250000000ull}}});
  FreshMachine m(nlohmann::json{{"drives", drives}});
  fs::path file = L"C:\\ProgramData\\stamp.txt";
  Write(file, "x");
  const std::time_t when = 1400000000;
  fs::last_write_time(file, when);
  EXPECT_EQ(fs::last_write_time(file), when);
  std::error_code ec;
  EXPECT_EQ(fs::last_write_time(L"C:\\nothing", ec), static_cast<std::time_t>(-1));
  EXPECT_TRUE(ec);

  fs::space_info d = fs::space(L"D:\\");
  EXPECT_EQ(d.capacity, 1000000000u);
  EXPECT_EQ(d.free, 250000000u);
  EXPECT_EQ(d.available, 250000000u);
  fs::space_info c = fs::space(file);
  ULARGE_INTEGER avail, total, freeAll;
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &freeAll));
  // Just the capacity is compared for C:, since free space can change between the two calls.
  EXPECT_EQ(c.capacity, total.QuadPart);

  EXPECT_EQ(fs::temp_directory_path(), fs::path(L"C:\\Users\\User\\AppData\\Local\\Temp"));
  // The relative names below resolve against this folder, so it must be set before them.
  fs::current_path(L"C:\\ProgramData");
  EXPECT_EQ(fs::current_path(), fs::path(L"C:\\ProgramData"));
  EXPECT_EQ(fs::absolute(L"stamp.txt"), fs::path(L"C:\\ProgramData\\stamp.txt"));
  // Unlike absolute, canonical needs the path to exist, which is why the missing name below
  // throws.
  EXPECT_EQ(fs::canonical(L"..\\ProgramData\\.\\stamp.txt"), fs::path(L"C:\\ProgramData\\stamp.txt"));
  EXPECT_THROW(fs::canonical(L"missing.txt"), fs::filesystem_error);
  EXPECT_TRUE(fs::equivalent(L"stamp.txt", L"C:/PROGRAMDATA/Stamp.TXT"));
  EXPECT_FALSE(fs::equivalent(L"stamp.txt", L"C:\\ProgramData"));
  fs::current_path(L"C:\\");

  // Every percent sign becomes one random hex digit and the other characters stay.
  std::string u = fs::unique_path(L"%%%%-%%%%.tmp").string();
  EXPECT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{4}-[0-9a-f]{4}\\.tmp"))) << u;
  EXPECT_NE(fs::unique_path(), fs::unique_path());
}

TEST(FsOps, Listing) {
  FreshMachine m;
  fs::path root = L"C:\\ProgramData\\List";
  fs::create_directories(root / L"sub\\deeper");
  Write(root / L"b.txt", "b");
  Write(root / L"A.txt", "a");
  Write(root / L"sub\\c.txt", "c");
  std::vector<std::wstring> flat;
  for (const auto& e : fs::directory_iterator(root)) flat.push_back(e.path().filename().native());
  // The order comes from the names and not from creation, as b.txt was written before A.txt.
  EXPECT_EQ(flat, (std::vector<std::wstring>{L"A.txt", L"b.txt", L"sub"}));

  std::vector<std::pair<std::wstring, int>> deep;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    deep.push_back({it->path().lexically_relative(root).native(), it.depth()});
  // A folder comes before its contents, and depth counts from 0 for the entries directly in the
  // root.
  EXPECT_EQ(deep, (std::vector<std::pair<std::wstring, int>>{
                      {L"A.txt", 0}, {L"b.txt", 0}, {L"sub", 0}, {L"sub\\c.txt", 1}, {L"sub\\deeper", 1}}));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.is_directory(), e.path().filename() == fs::path(L"sub")) << U(e.path());

  std::error_code ec;
  fs::directory_iterator missing(root / L"none", ec);
  // A missing folder gives the path error, where a missing file gave the file error. The failed
  // iterator equals the end iterator, so a loop over it runs zero times.
  EXPECT_EQ(ec.value(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(missing, fs::directory_iterator());
  EXPECT_THROW(fs::directory_iterator(root / L"none"), fs::filesystem_error);
}

TEST(FsOps, RemoveFailsWhileAnotherProcessHoldsTheFile) {
  FreshMachine m;
  fs::path file = L"C:\\ProgramData\\held\\log.txt";
  fs::create_directories(file.parent_path());
  Write(file, "log");
  // The host path is worked out before the fork, so the child needs nothing but plain system
  // calls.
  std::string host = m.Host(file.native());
  // Two pipes keep the processes in step: over the first the child says that it holds the file,
  // and over the second the parent lets it go.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    int fd = open(host.c_str(), O_RDONLY);
    char c = fd >= 0 ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // Leaves without running destructors or exit handlers, so the child does not tear down the
    // machine or the test run it shares with the parent.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early shows up as end of
  // file instead of a read that waits forever.
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  std::error_code ec;
  EXPECT_FALSE(fs::remove(file, ec));
  EXPECT_EQ(ec.value(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
  // The failure value is the maximum count and not 0, which would mean that there was nothing to
  // remove.
  EXPECT_EQ(fs::remove_all(file.parent_path(), ec), static_cast<std::uintmax_t>(-1));
  EXPECT_EQ(ec.value(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(file));
  // Closing the pipe ends the child's read. The wait then makes sure that the child's descriptor
  // is gone before the last removal, which counts the folder and its file.
  close(release[1]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(fs::remove_all(file.parent_path()), 2u);
}

TEST(FsStreams, OpenWindowsPathsAndWriteUtf8) {
  FreshMachine m;
  {
    fs::wofstream out(fs::path(L"C:\\ProgramData\\wide.txt"), std::ios::trunc);
    ASSERT_TRUE(out.is_open());
    out << L"Gr\u00FC\u00DFe";
  }
  // Read through the host's own stream, so the check sees the stored bytes and not a conversion
  // undone by the same layer. The block above had to end first to flush them.
  std::ifstream host(m.Host(L"C:\\ProgramData\\wide.txt"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(host)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "Gr\xC3\xBC\xC3\x9F" "e");
  fs::wifstream win(fs::path(L"c:/programdata/WIDE.txt"));
  std::wstring back;
  std::getline(win, back);
  EXPECT_EQ(back, L"Gr\u00FC\u00DFe");

  fs::ifstream none(fs::path(L"C:\\ProgramData\\none.txt"));
  EXPECT_FALSE(none.is_open());
  fs::ofstream nowhere(fs::path(L"Q:\\x.txt"));
  EXPECT_FALSE(nowhere.is_open());
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\wide.txt", FILE_ATTRIBUTE_READONLY));
  fs::ofstream ro(fs::path(L"C:\\ProgramData\\wide.txt"));
  EXPECT_FALSE(ro.is_open());
  fs::fstream rw(fs::path(L"C:\\ProgramData\\rw.txt"), std::ios::in | std::ios::out | std::ios::trunc);
  EXPECT_TRUE(rw.is_open());
}

// A stream that makes its file opens it once: a file made and then cut to nothing again counts on
// the host as one being replaced, and its close then writes all of it out (a 200 MB download
// waited a fifth of a second there). A file that was there keeps what each mode does with it.
TEST(FsStreams, AFileTheStreamMakesIsNotCutShortAgainAndOthersKeepTheirModes) {
  FreshMachine m;
  const fs::path made = L"C:\\ProgramData\\made.bin";
  // Non-blocking, so that the read below returns what is queued, or fails, instead of waiting for
  // an event that did not come.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Cutting a file to nothing shows up as IN_MODIFY, so a second truncation would add a mask after
  // the IN_CREATE.
  ASSERT_GE(inotify_add_watch(watch, m.Host(L"C:\\ProgramData").c_str(), IN_CREATE | IN_MODIFY), 0);
  {
    fs::ofstream out(made, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open());
  }
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  close(watch);
  std::vector<uint32_t> masks;
  // Records vary in length: a fixed header, then len bytes for the name. A failed read gives -1,
  // the loop is skipped and the comparison below fails on the empty list.
  for (ssize_t at = 0; at < got;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    masks.push_back(e->mask);
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  EXPECT_EQ(masks, std::vector<uint32_t>{IN_CREATE});

  struct Case {
    const char* name;
    bool existed;
    std::ios::openmode mode;
    const char* after;  // the file after writing "new" to it
  };
  // Without trunc or app, an old file opened for in and out is overwritten from its start: the
  // three letters of new replace old, and the rest of the text stays.
  const Case cases[] = {
      {"new, out", false, std::ios::out, "new"},
      {"new, out trunc", false, std::ios::out | std::ios::trunc, "new"},
      {"new, out app", false, std::ios::out | std::ios::app, "new"},
      {"new, in out trunc", false, std::ios::in | std::ios::out | std::ios::trunc, "new"},
      {"old, out", true, std::ios::out, "new"},
      {"old, out trunc", true, std::ios::out | std::ios::trunc, "new"},
      {"old, out app", true, std::ios::out | std::ios::app, "old contentnew"},
      {"old, in out", true, std::ios::in | std::ios::out, "new content"},
  };
  for (const auto& c : cases) {
    const fs::path file = L"C:\\ProgramData\\mode.txt";
    std::error_code ec;
    // Clears what the case before left behind. The error is ignored because the first case finds
    // no file.
    fs::remove(file, ec);
    if (c.existed) Write(file, "old content");
    {
      fs::fstream out(file, c.mode | std::ios::binary);
      ASSERT_TRUE(out.is_open()) << c.name;
      out << "new";
    }
    std::ifstream host(m.Host(L"C:\\ProgramData\\mode.txt"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(host)), std::istreambuf_iterator<char>()), c.after)
        << c.name;
  }
  // Reading and writing without trunc does not create a file, so the open must fail and leave
  // nothing behind.
  fs::fstream missing(fs::path(L"C:\\ProgramData\\missing.txt"), std::ios::in | std::ios::out);
  EXPECT_FALSE(missing.is_open());
  EXPECT_FALSE(fs::exists(L"C:\\ProgramData\\missing.txt"));
}

// A folder that someone replaces with a link while the tree is being removed goes as a link:
// what the link points at stays, whatever the removal still had to do inside the folder.
TEST(FsOps, RemoveAllNeverFollowsAFolderSwappedForALink) {
  FreshMachine m;
  const fs::path temp = L"C:\\Temp\\Product";
  const fs::path victim = L"C:\\Victim";
  fs::create_directories(temp / L"z");
  fs::create_directories(victim);
  // Both folders hold the same names, so a removal that went by path through the swapped link
  // would find a file to delete at every step.
  for (int i = 0; i < 20; ++i) {
    const std::wstring name = L"f" + std::to_wstring(i) + L".exe";
    Write(temp / L"z" / name, "bait");
    Write(victim / name, "precious");
  }
  const std::string z = m.Host(L"C:\\Temp\\Product\\z");
  // At the first removal inside the folder, the folder is moved away and a link takes its name.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, z.c_str(), IN_DELETE), 0);
  std::thread swapper([&] {
    char events[4096];
    if (read(watch, events, sizeof events) <= 0) return;
    rename(z.c_str(), m.Host(L"C:\\Temp\\z.old").c_str());
    symlink(m.Host(L"C:\\Victim").c_str(), z.c_str());
  });
  std::error_code ec;
  fs::remove_all(temp, ec);
  // The thread uses the watch, so it has to finish before the descriptor is closed.
  swapper.join();
  close(watch);
  // Whether the removal ended cleanly depends on when the link came (one made after the folder
  // had gone is new, and stays); the target is never touched.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(victim / (L"f" + std::to_wstring(i) + L".exe"))) << i;
}

// A link on the machine's drive leads no write to the host outside it: Z: may only be read, and
// the same holds for what a link in C: points at.
TEST(FsOps, ALinkInTheMachineLeadsNoWriteOutOfIt) {
  FreshMachine machine;
  namespace stdfs = std::filesystem;
  // The process id in the name keeps test runs that share the temporary folder apart.
  const std::string outside = ::testing::TempDir() + "link-victim-" + std::to_string(getpid());
  std::ofstream(outside) << "host file";
  stdfs::create_directories(machine.Host(L"C:\\Links"));
  stdfs::create_symlink(outside, machine.Host(L"C:\\Links\\file.txt"));
  // This link points at the folder that holds the outside file, so the same file can be reached
  // through a linked folder as well as through a linked file.
  stdfs::create_symlink(stdfs::path(outside).parent_path(), machine.Host(L"C:\\Links\\folder"));
  // Opens an existing file without truncating or creating, so a refusal is about writing through
  // the link and not about a missing name.
  HANDLE h = CreateFileW(L"C:\\Links\\file.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const std::wstring inFolder = L"C:\\Links\\folder\\" + winsim::FromUtf8(stdfs::path(outside).filename().string());
  EXPECT_FALSE(winsim::filesystem::ofstream(inFolder).is_open());
  Write(L"C:\\Links\\source.txt", "source");
  // FALSE allows overwriting, so the copy cannot fail merely because the target exists.
  EXPECT_FALSE(CopyFileW(L"C:\\Links\\source.txt", inFolder.c_str(), FALSE));
  std::ifstream in(outside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "host file");
  // Reading through them is as before, and the links themselves may go.
  EXPECT_TRUE(winsim::filesystem::exists(inFolder));
  EXPECT_TRUE(DeleteFileW(L"C:\\Links\\file.txt"));
  // Both calls take away the link itself and not its target, so the outside file is still there
  // for the host to remove.
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Links\\folder"));
  stdfs::remove(outside);
}
