/*
 * Tests the Windows resource calls against resources held in a ZIP archive that follows an ELF
 * image in the same file. Some tests look resources up in the running test program. The others
 * write a 64-byte stub plus a copy of that program's archive into a fresh machine and read it back
 * through LoadLibraryExW, often after patching bytes on the host or committing an update. Lookups
 * end in Text, which turns the result or the last error into a string, so one comparison covers
 * both outcomes. The last tests go below the API, to the layout finder, the two archive readers
 * and the rc tool.
 */
#include "fresh_machine.h"
#include "internal/image_layout.h"
#include "resources/archive.h"
#include "process_support.h"
#include "winsim/errors.h"
#include "winsim/files.h"
#include "winsim/machine.h"
#include "winsim/resources.h"
#include "winsim/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <zip.h>

using winsim::testing::FreshMachine;

namespace {

// 1031 is the German language id (0x0407). The lookup test passes an empty object instead when it
// wants the default locale.
const nlohmann::json kGermanMachine = {{"locale", {{"ui", 1031}, {"user", 1031}, {"system", 1031}}}};

// The text of a found resource, or "error <code>".
std::string Text(HMODULE module, HRSRC found) {
  // The last error must still be the one left by the lookup, so pass the lookup's result straight
  // in, with no other API call between the two.
  if (!found) return "error " + std::to_string(GetLastError());
  DWORD size = SizeofResource(module, found);
  HGLOBAL data = LoadResource(module, found);
  const void* bytes = LockResource(data);
  // An empty resource is not "no data": it must lock to a non-null pointer with size 0 and so
  // gives "". Only a failed load ends here.
  if (!bytes) return "no data";
  // Callers read structures straight from a resource: Windows gives it a DWORD boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % alignof(DWORD), 0u) << "unaligned resource";
  // The size is passed along, so zero bytes inside a resource are kept.
  return std::string(static_cast<const char*>(bytes), size);
}

// Gives an empty string when the file can't be opened, so a missing file and an empty one look the
// same to the caller.
std::string HostFile(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed and flushed at the end of the statement, so the bytes are on
// disk when the function returns.
void AppendHost(const std::string& host, const std::string& bytes) {
  std::ofstream(host, std::ios::binary | std::ios::app) << bytes;
}

// A small program file in the machine that carries the resources of this test program
// (tests/resources): the image is a stub, the archive is copied from the running image.
const wchar_t kProgram[] = L"C:\\App\\program.exe";

// Built once, on first use, and shared, so tests that patch bytes take a copy. The stub is 4 magic
// bytes plus 60 zeros, which puts the archive at offset 64; the oversized-claim test adds that 64
// to the offsets it reads from the archive.
const std::string& StubProgram() {
  static const std::string stub = [] {
    std::string self;
    auto layout = winsim::detail::ReadImageLayout("/proc/self/exe", &self);
    return std::string("\x7f" "ELF", 4) + std::string(60, '\0') + self.substr(layout->imageEnd);
  }();
  return stub;
}

// One row of the lookup table. The german flag picks the machine the row runs on, and expected is
// either the resource's text or the "error <code>" string that Text makes.
struct Lookup {
  const char* what;
  bool german;
  const wchar_t* type;
  const wchar_t* name;
  int language;  // -1: FindResourceW without a language
  std::string expected;
};

TEST(ResourcesTest, LookupsInTheRunningImage) {
  // The three failures tell how far a lookup got: 1813 for an unknown type, 1814 for a known type
  // without that name, 1815 for a known name without that language. In 0x0C00 the low ten bits,
  // the primary language, are 0 and the sublanguage is 3; it must still reach the copy stored as
  // neutral.
  const Lookup cases[] = {
      {"1033 ranks above 1024", false, L"TESTDATA", MAKEINTRESOURCEW(1), -1, "english"},
      {"a German user still reads the 1033 copy over 1024", true, L"TESTDATA", MAKEINTRESOURCEW(1), -1, "english"},
      {"type names ignore case", false, L"testData", MAKEINTRESOURCEW(1), -1, "english"},
      {"#1 is the integer id 1", false, L"TESTDATA", L"#1", -1, "english"},
      {"only 1024 present", true, L"TESTDATA", MAKEINTRESOURCEW(2), -1, "only-default"},
      {"the user's UI language wins", true, L"TESTDATA", MAKEINTRESOURCEW(3), -1, "german"},
      {"none ranked: the lowest language present", false, L"TESTDATA", MAKEINTRESOURCEW(3), -1, "german"},
      {"neutral ranks first", false, L"TESTDATA", MAKEINTRESOURCEW(4), -1, "neutral"},
      {"string names ignore case", false, L"TESTDATA", L"hello", -1, "hello by name"},
      {"integer type", false, RT_RCDATA, MAKEINTRESOURCEW(7), -1, "rcdata"},
      {"an empty resource", false, L"EMPTY", MAKEINTRESOURCEW(1), -1, ""},
      {"explicit language", true, L"TESTDATA", MAKEINTRESOURCEW(1), 1024, "neutral-default"},
      {"explicit language found by its neutral form", false, L"TESTDATA", MAKEINTRESOURCEW(4), 0x0C00 | 0, "neutral"},
      {"explicit language that is absent", false, L"TESTDATA", MAKEINTRESOURCEW(1), 1031, "error 1815"},
      {"unknown type", false, L"NOPE", MAKEINTRESOURCEW(1), -1, "error 1813"},
      {"unknown name", false, L"TESTDATA", MAKEINTRESOURCEW(99), -1, "error 1814"},
      {"unknown string name", false, L"TESTDATA", L"GOODBYE", -1, "error 1814"},
  };
  for (bool german : {false, true}) {
    // The locale is fixed when the machine is built, so the rows are run in two passes, one per
    // machine, and each pass skips the rows meant for the other.
    FreshMachine machine(german ? kGermanMachine : nlohmann::json::object());
    HMODULE self = GetModuleHandleW(nullptr);
    for (const auto& c : cases) {
      if (c.german != german) continue;
      // The two calls take name and type in opposite order. They also name the running image
      // differently, by null and by its handle, so both forms are covered.
      HRSRC found = c.language < 0 ? FindResourceW(nullptr, c.name, c.type)
                                   : FindResourceExW(self, c.type, c.name, static_cast<WORD>(c.language));
      EXPECT_EQ(Text(self, found), c.expected) << c.what;
    }
  }
}

TEST(ResourcesTest, ResourceCallsRejectForeignHandles) {
  FreshMachine machine;
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(1), L"TESTDATA");
  ASSERT_TRUE(found);
  int local = 0;
  // The address of a local is a readable pointer that no lookup returned, so the calls have to
  // recognise their own handles and not merely test for null.
  HRSRC bogus = reinterpret_cast<HRSRC>(&local);
  EXPECT_EQ(LoadResource(self, bogus), nullptr);
  EXPECT_EQ(SizeofResource(self, bogus), 0u);
  // The low bits of 0x12340001 are 1, the mark that data file modules carry, yet no load returned
  // this value. The mark alone must not be enough.
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x12340001), MAKEINTRESOURCEW(1), L"TESTDATA"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Data stay where they are between loads.
  EXPECT_EQ(LockResource(LoadResource(self, found)), LockResource(LoadResource(self, found)));
  // FreeResource reports success with FALSE, so this expects the call to succeed.
  EXPECT_FALSE(FreeResource(LoadResource(self, found)));
}

// Gives every test its own machine with a newly written program file, so a test may damage or
// update the file without touching the next one.
class ResourceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = machine_.Host(kProgram);
    // Opening an output stream does not create directories, so the program's folder has to exist
    // first.
    std::filesystem::create_directories(std::filesystem::path(host_).parent_path());
    std::ofstream(host_, std::ios::binary) << StubProgram();
  }

  // Reads one resource of the program file through LoadLibraryExW.
  std::string Read(const wchar_t* type, const wchar_t* name, int language = -1) {
    // The module is loaded and freed on every call, so a Read after a commit or a rewrite of the
    // host file sees the new contents.
    HMODULE module = LoadLibraryExW(kProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return "load error " + std::to_string(GetLastError());
    HRSRC found = language < 0 ? FindResourceW(module, name, type)
                               : FindResourceExW(module, type, name, static_cast<WORD>(language));
    // Text copies the bytes out, which must happen before FreeLibrary ends the module they belong
    // to.
    std::string text = Text(module, found);
    EXPECT_TRUE(FreeLibrary(module));
    return text;
  }

  FreshMachine machine_;
  std::string host_;
};

TEST_F(ResourceFileTest, DataFileModules) {
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(1)), "english");
  HMODULE data = LoadLibraryExW(kProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE image = LoadLibraryExW(kProgram, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(data && image);
  // The two low bits of the handle tell the kinds apart: 1 for a data file, 2 for an image
  // resource. Code that uses such a handle as an address has to mask them off.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) & 3, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image) & 3, 2u);
  // A resource handle belongs to the module it was found in.
  HRSRC found = FindResourceW(data, L"hello", L"TESTDATA");
  ASSERT_TRUE(found);
  EXPECT_EQ(SizeofResource(image, found), 0u);
  // 13 is the length of "hello by name".
  EXPECT_EQ(SizeofResource(data, found), 13u);
  EXPECT_TRUE(FreeLibrary(data));
  // The first FreeLibrary was the only load's release, so the handle is dead and a second release
  // must fail. Freeing the running image's handle, further down, is accepted.
  EXPECT_FALSE(FreeLibrary(data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FreeLibrary(image));
  EXPECT_TRUE(FreeLibrary(GetModuleHandleW(nullptr)));

  std::ofstream(machine_.Host(L"C:\\App\\notes.txt")) << "not a program";
  struct {
    const wchar_t* path;
    DWORD flags;
    DWORD error;
  } failures[] = {
      {L"C:\\App\\missing.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_FILE_NOT_FOUND},
      {L"C:\\Nowhere\\missing.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_PATH_NOT_FOUND},
      {L"C:\\App\\notes.txt", LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {kProgram, 0, ERROR_NOT_SUPPORTED},
  };
  // The last row is a valid program opened without a data file flag, so it fails for the kind of
  // load asked for and not for its contents. The first two differ only in whether the parent
  // folder exists.
  for (const auto& f : failures) {
    // Clears the code left by the previous row, so a call that fails without setting an error
    // can't pass.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(f.path, nullptr, f.flags), nullptr) << winsim::ToUtf8(f.path);
    EXPECT_EQ(GetLastError(), f.error) << winsim::ToUtf8(f.path);
  }
}

// An archive entry's sizes are only what the file says: one that claims 4 GB, or more than its
// compressed bytes can inflate to, is refused at once instead of being allocated.
TEST_F(ResourceFileTest, AnEntryClaimingMoreThanItHoldsIsRefusedAtOnce) {
  // ZIP numbers are little-endian: the lowest byte goes first.
  auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  auto get32 = [](const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // 0xFFFFFFF0 stays below 0xFFFFFFFF, which in ZIP marks a size kept in a ZIP64 field, so it is
  // read as a plain size. The second value is one that could be allocated, and must be refused for
  // not matching the entry's bytes.
  for (uint32_t claimed : {0xFFFFFFF0u, 100000000u}) {
    std::string program = StubProgram();
    // Every entry, in its central record and its local header alike.
    for (size_t at = program.find("PK\x01\x02"); at != std::string::npos; at = program.find("PK\x01\x02", at + 4)) {
      // Offset 24 of a central record is the uncompressed size and offset 42 is where the local
      // header starts, counted from the start of the archive. Adding the stub's 64 bytes gives the
      // place in the file, and the local header repeats the size at offset 22. The compressed
      // sizes are left as they were.
      put32(program, at + 24, claimed);
      put32(program, 64 + get32(program, at + 42) + 22, claimed);
    }
    std::ofstream(host_, std::ios::binary | std::ios::trunc) << program;
    const auto start = std::chrono::steady_clock::now();
    // Any refusal will do, whether at load, at lookup or when reading. The time limit below is
    // what catches an attempt to allocate or inflate the claimed size.
    EXPECT_NE(Read(L"TESTDATA", MAKEINTRESOURCEW(1)), "english") << claimed;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0) << claimed;
  }
}

// Resources are kept as they are, as in a module's image: loading one inflates nothing.
TEST(ResourcesTest, TheArchiveStoresResourcesUncompressed) {
  const std::string& program = StubProgram();
  int entries = 0;
  for (size_t at = program.find("PK\x03\x04"); at != std::string::npos; at = program.find("PK\x03\x04", at + 4), ++entries)
    EXPECT_EQ(static_cast<unsigned char>(program[at + 8]) | static_cast<unsigned char>(program[at + 9]) << 8, 0) << at;
  // Without this the loop would pass on a program in which no entry was found.
  EXPECT_GT(entries, 0);
}

// Resources are read and checked when first loaded: an entry whose bytes were damaged gives no
// data (its checksum fails), and the file's other resources still read.
TEST_F(ResourceFileTest, ADamagedEntryGivesNoDataAndLeavesTheOthers) {
  std::string program = StubProgram();
  // Entry names are type/name/language, with an integer id written as "#1". The name begins 30
  // bytes into a local header, after its fixed fields.
  const std::string name = "TESTDATA/#1/1033";
  size_t header = program.find("PK\x03\x04");
  while (header != std::string::npos && program.compare(header + 30, name.size(), name) != 0)
    header = program.find("PK\x03\x04", header + 4);
  ASSERT_NE(header, std::string::npos);
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(program[at])) |
           static_cast<size_t>(static_cast<unsigned char>(program[at + 1])) << 8;
  };
  // The data follow the name and the extra field, whose lengths are at offsets 26 and 28. This
  // name has 16 characters, so without an extra field the data begin at header + 46. Flipping 0x20
  // turns the "e" of "english" into "E": the length is unchanged and only the checksum can tell.
  program[header + 30 + u16(header + 26) + u16(header + 28)] ^= 0x20;
  std::ofstream(host_, std::ios::binary | std::ios::trunc) << program;

  HMODULE module = LoadLibraryExW(kProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_TRUE(module) << GetLastError();
  // Finding needs only the archive's listing, so the damaged entry is still found; the damage
  // shows at LoadResource.
  HRSRC damaged = FindResourceExW(module, L"TESTDATA", MAKEINTRESOURCEW(1), 1033);
  ASSERT_TRUE(damaged);
  SetLastError(0);
  EXPECT_EQ(LoadResource(module, damaged), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(LoadResource(module, damaged), nullptr);  // no second try hands out other bytes
  EXPECT_EQ(Text(module, FindResourceExW(module, L"TESTDATA", MAKEINTRESOURCEW(1), 1024)), "neutral-default");
  EXPECT_TRUE(FreeLibrary(module));
}

// FALSE at the start keeps the existing resources and FALSE at the end commits. Entries are
// matched by type, name and language together, so replacing the 1033 copy leaves the 1024 copy of
// the same name alone.
TEST_F(ResourceFileTest, CommitKeepsReplacesAndAdds) {
  std::string settings = "{\"configured\": true}";
  std::string download = "{}";
  HANDLE update = BeginUpdateResourceW(kProgram, FALSE);
  ASSERT_TRUE(update) << GetLastError();
  ASSERT_TRUE(UpdateResourceW(update, L"TESTDATA", MAKEINTRESOURCEW(1), 1033, download.data(),
                              static_cast<DWORD>(download.size())));
  ASSERT_TRUE(UpdateResourceA(update, "settings", MAKEINTRESOURCEA(10005), 1033, settings.data(),
                              static_cast<DWORD>(settings.size())));
  // Null data with size 0 means removal. The type still has other names, so the later lookup fails
  // with 1814 and not 1813.
  ASSERT_TRUE(UpdateResourceW(update, L"TESTDATA", L"HELLO", 1033, nullptr, 0));  // removes
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();

  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(1), 1033), "{}");                // replaced
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(1), 1024), "neutral-default");  // kept
  EXPECT_EQ(Read(L"Settings", MAKEINTRESOURCEW(10005)), settings);             // added, type upper-cased
  EXPECT_EQ(Read(L"TESTDATA", L"HELLO"), "error 1814");
}

// Uses a real executable and not the stub, because the point is that the image part still starts
// after the archive behind it was rewritten. The child's exit code 7 proves that it ran.
TEST(ResourceProgramTest, AProgramStillRunsAfterItsResourcesChanged) {
  FreshMachine machine;
  winsim::testing::InstallChild(L"C:\\App\\child.exe");
  HANDLE update = BeginUpdateResourceW(L"C:\\App\\child.exe", FALSE);
  ASSERT_TRUE(update);
  std::string data = "payload";
  ASSERT_TRUE(UpdateResourceW(update, L"DLL", MAKEINTRESOURCEW(10015), 1024, data.data(), 7));
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  EXPECT_EQ(winsim::testing::RunToEnd(L"C:\\App\\child.exe return 7"), 7u);
  HMODULE module = LoadLibraryExW(L"C:\\App\\child.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_EQ(Text(module, FindResourceW(module, MAKEINTRESOURCEW(10015), L"dll")), "payload");
  FreeLibrary(module);
}

TEST_F(ResourceFileTest, DiscardAndFailuresLeaveTheFile) {
  std::string before = HostFile(host_);
  // TRUE here would drop the existing resources on commit, so ending with a discard has the most
  // to undo.
  HANDLE update = BeginUpdateResourceW(kProgram, TRUE);
  ASSERT_TRUE(update);
  ASSERT_TRUE(UpdateResourceW(update, L"NEW", MAKEINTRESOURCEW(1), 1033, before.data(), 4));
  EXPECT_TRUE(EndUpdateResourceW(update, TRUE));
  // Ending an update uses up its handle even when the changes are discarded, so later calls on it
  // report an invalid handle.
  EXPECT_FALSE(EndUpdateResourceW(update, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(UpdateResourceW(update, L"NEW", MAKEINTRESOURCEW(1), 1033, before.data(), 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Compared inside EXPECT_TRUE so that a failure doesn't print two whole binary files.
  EXPECT_TRUE(HostFile(host_) == before);

  update = BeginUpdateResourceW(kProgram, FALSE);
  ASSERT_TRUE(update);
  EXPECT_FALSE(UpdateResourceW(update, nullptr, MAKEINTRESOURCEW(1), 1033, before.data(), 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Null data with a non-zero size is an error; only null with size 0 removes a resource.
  EXPECT_FALSE(UpdateResourceW(update, L"NEW", MAKEINTRESOURCEW(1), 1033, nullptr, 4));
  EXPECT_TRUE(EndUpdateResourceW(update, TRUE));

  std::ofstream(machine_.Host(L"C:\\App\\notes.txt")) << "not a program";
  // The locked file is a copy of a valid program, so the refusal can come only from its read-only
  // mode and not from its format.
  std::filesystem::copy_file(host_, machine_.Host(L"C:\\App\\locked.exe"));
  chmod(machine_.Host(L"C:\\App\\locked.exe").c_str(), 0444);
  struct {
    const wchar_t* path;
    DWORD error;
  } failures[] = {
      {L"C:\\App\\missing.exe", ERROR_FILE_NOT_FOUND},
      {L"C:\\App\\notes.txt", ERROR_BAD_EXE_FORMAT},
      {L"C:\\App\\locked.exe", ERROR_ACCESS_DENIED},
  };
  for (const auto& f : failures) {
    SetLastError(0);
    EXPECT_EQ(BeginUpdateResourceW(f.path, FALSE), nullptr) << winsim::ToUtf8(f.path);
    EXPECT_EQ(GetLastError(), f.error) << winsim::ToUtf8(f.path);
  }
}

TEST_F(ResourceFileTest, CommitDropsTheSignatureBlock) {
  // The signature contains the mark of a ZIP end record, so a search that takes the last such mark
  // in the file would place the archive's end wrongly.
  const std::string signature = "SIGNATURE PK\x05\x06 block";
  AppendHost(host_, signature);
  std::string bytes = HostFile(host_);
  auto layout = winsim::detail::FindImageLayout(bytes);
  ASSERT_TRUE(layout.hasArchive);
  EXPECT_EQ(bytes.substr(layout.archiveEnd), signature);
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(2)), "only-default");  // a signed file still reads

  HANDLE update = BeginUpdateResourceW(kProgram, FALSE);
  ASSERT_TRUE(update);
  // Committing with no changes still rewrites the file, and the archive must then reach exactly to
  // its end.
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  bytes = HostFile(host_);
  layout = winsim::detail::FindImageLayout(bytes);
  EXPECT_TRUE(layout.hasArchive);
  EXPECT_EQ(layout.archiveEnd, bytes.size());
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(2)), "only-default");

  // Removing every resource leaves the empty archive: a later signature still has its place.
  update = BeginUpdateResourceW(kProgram, TRUE);
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  bytes = HostFile(host_);
  layout = winsim::detail::FindImageLayout(bytes);
  EXPECT_TRUE(layout.hasArchive);
  EXPECT_EQ(bytes.substr(layout.imageEnd), winsim::detail::EmptyResourceArchive());
  // 1812 means that the file has no resources at all, which differs from 1813, where others exist
  // but not of that type.
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(2)), "error 1812");
}

TEST(ImageLayoutTest, FindsTheArchiveBeforeTrailingBytes) {
  // Holds the mark of an end record but not a valid record, so no archive may be found. In that
  // case imageEnd and archiveEnd both equal the file's size.
  std::string image = std::string("\x7f" "ELF", 4) + std::string(100, 'x') + "PK\x05\x06 looks like a record";
  auto bare = winsim::detail::FindImageLayout(image);
  EXPECT_FALSE(bare.hasArchive);
  EXPECT_EQ(bare.imageEnd, image.size());
  EXPECT_EQ(bare.archiveEnd, image.size());

  std::string withEmpty = image + winsim::detail::EmptyResourceArchive() + "SIG";
  auto layout = winsim::detail::FindImageLayout(withEmpty);
  EXPECT_TRUE(layout.hasArchive);
  EXPECT_EQ(layout.imageEnd, image.size());
  EXPECT_EQ(layout.archiveEnd, withEmpty.size() - 3);

  // The trust area's block (DER, its 4-byte length, "WSIMSIG1") is known by its trailer, with
  // or without an archive before it, even when it holds what looks like an end record.
  std::string der = std::string("\x30\x03", 2) + winsim::detail::EmptyResourceArchive();
  // The DER part is 2 + 22 = 24 bytes, so the length field is 24 followed by three zero bytes,
  // little-endian. With the 8-character trailer the block is 36 bytes.
  std::string block = der + std::string(1, static_cast<char>(der.size())) + std::string(3, '\0') + "WSIMSIG1";
  auto signedBare = winsim::detail::FindImageLayout(image + block);
  EXPECT_FALSE(signedBare.hasArchive);
  EXPECT_EQ(signedBare.imageEnd, image.size());
  // With a signature block and no archive, both ends stop at the image and not at the end of the
  // file.
  EXPECT_EQ(signedBare.archiveEnd, image.size());
  auto signedWithArchive = winsim::detail::FindImageLayout(image + winsim::detail::EmptyResourceArchive() + block);
  EXPECT_TRUE(signedWithArchive.hasArchive);
  EXPECT_EQ(signedWithArchive.imageEnd, image.size());
  // 22 bytes is a ZIP end record without a comment, which is all an empty archive consists of.
  EXPECT_EQ(signedWithArchive.archiveEnd, image.size() + 22);
}

// The running image's archive is read in place (from its mapped file, listed from its central
// directory) and a data file's from a copy through libzip. On the same bytes both list the same
// resources and read the same data, and damage costs the same: a changed byte loses its entry
// only, a claim beyond any module loses the archive. An entry whose local header disagrees with
// the directory is refused when read in place and at opening by libzip. An archive that is not
// plainly stored is opened in place as a copy is.
TEST(ResourceArchiveTest, InPlaceAndCopiedArchivesReadAlike) {
  using winsim::detail::ResourceArchiveReader;
  winsim::detail::ResourceSet set;
  auto key = [](WORD name, WORD language) {
    winsim::detail::ResourceKey k;
    k.type.isInt = false;
    k.type.name = L"TESTDATA";
    k.name.id = name;
    k.language = language;
    return k;
  };
  set[key(1, 1033)] = "english";
  // At 70003 bytes this is longer than a 16-bit length can count, and the "end" shows that the
  // tail was read too.
  set[key(2, 1024)] = std::string(70000, 'x') + "end";
  set[key(3, 1024)] = "";
  std::string stored;
  ASSERT_TRUE(winsim::detail::WriteResourceArchive(set, &stored));

  // The same entries deflated, as libzip writes them by default.
  std::string deflated;
  {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* zip = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(zip);
    // zip_close releases the archive's reference to the source, so an extra one is taken first;
    // the buffer is read afterwards and freed by hand.
    zip_source_keep(buffer);
    // The sources point at the set's own strings without copying them, and libzip reads them only
    // in zip_close, so the set must stay unchanged until then.
    for (const auto& [k, data] : set)
      zip_file_add(zip, winsim::detail::EntryName(k).c_str(), zip_source_buffer(zip, data.data(), data.size(), 0), 0);
    ASSERT_EQ(zip_close(zip), 0);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    // The position at the end of the buffer gives the size of the finished archive; the source is
    // then rewound to be read from the start.
    deflated.resize(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, deflated.data(), deflated.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
  }

  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(b[at])) | static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  // The local header of the entry of the named resource.
  auto local = [&](const std::string& b, const std::string& name) {
    size_t at = b.find("PK\x03\x04");
    while (at != std::string::npos && b.compare(at + 30, name.size(), name) != 0) at = b.find("PK\x03\x04", at + 4);
    return at;
  };
  auto put32 = [](std::string& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::string first = "TESTDATA/#1/1033";
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    bool inPlaceOpens, copyOpens;
    // Stays empty when the archive doesn't open. An empty string is a successful read of an empty
    // resource, unlike "-".
    std::vector<std::string> read;  // per resource in key order: its data, or "-" for none
  } cases[] = {
      {"as written", [&] { return stored; }, true, true, {"english", set[key(2, 1024)], ""}},
      {"one data byte changed",
       [&] {
         std::string b = stored;
         const size_t at = local(b, first);
         b[at + 30 + u16(b, at + 26) + u16(b, at + 28)] ^= 0x20;
         return b;
       },
       true, true, {"-", set[key(2, 1024)], ""}},
      {"an entry claims 4 GB",
       [&] {
         std::string b = stored;
         const size_t at = local(b, first);
         // Both sizes are changed in the local header and again in the central record, so the two
         // agree and only the size itself can be the ground for refusal.
         put32(b, at + 18, 0xFFFFFFF0u);
         put32(b, at + 22, 0xFFFFFFF0u);
         size_t central = b.find("PK\x01\x02");
         while (central != std::string::npos && b.compare(central + 46, first.size(), first) != 0)
           central = b.find("PK\x01\x02", central + 4);
         put32(b, central + 20, 0xFFFFFFF0u);
         put32(b, central + 24, 0xFFFFFFF0u);
         return b;
       },
       false, false, {}},
      {"a local header names another entry",
       [&] {
         std::string b = stored;
         // Changes offset 30 + 16 - 1 = 45 of the local header, the last character of the name.
         // The central record keeps 1033, so the entry is still listed in place and fails only
         // when read.
         b[local(b, first) + 30 + first.size() - 1] = '1';  // "TESTDATA/#1/1031"
         return b;
       },
       true, false, {"-", set[key(2, 1024)], ""}},
      {"deflated", [&] { return deflated; }, true, true, {"english", set[key(2, 1024)], ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the readers so that it outlives them.
    const std::string bytes = c.bytes();
    auto copied = ResourceArchiveReader::Open(bytes);
    auto inPlace = ResourceArchiveReader::OpenInPlace(bytes);
    EXPECT_EQ(copied != nullptr, c.copyOpens);
    ASSERT_EQ(inPlace != nullptr, c.inPlaceOpens);
    if (!inPlace) continue;
    ASSERT_EQ(inPlace->Items().size(), c.read.size());
    for (size_t i = 0; i < c.read.size(); ++i) {
      // The starting text catches a reader that reports success without filling in the data.
      std::string data = "not read";
      const bool read = inPlace->Read(inPlace->Items()[i], &data);
      EXPECT_EQ(read ? data : "-", c.read[i]) << i;
      // Where only the in-place reader opens the archive, there is no copy to compare with.
      if (!copied) continue;
      ASSERT_EQ(copied->Items().size(), c.read.size());
      std::string copy;
      EXPECT_EQ(copied->Read(copied->Items()[i], &copy), read) << i;
      // After a failed read the output must still be empty, with no damaged bytes left in it.
      EXPECT_EQ(copy, read ? data : "") << i;
    }
  }
}

// rc writes the list's resources into a program; bad lists change nothing.
TEST_F(ResourceFileTest, RcAppendsListedResources) {
  std::string dir = machine_.Host(L"C:\\Build");
  std::filesystem::create_directories(dir + "/files");
  std::ofstream(dir + "/files/settings.json") << "{\"a\": 1}";
  std::ofstream(dir + "/files/my sdk.dll") << "SDK";
  std::string rc = winsim::testing::ProgramsDir() + "/rc";
  auto run = [&](const std::string& list) {
    std::ofstream(dir + "/resources.list") << list;
    // The current directory is not changed, so the relative paths in a list have to be resolved
    // from the list's own folder. The result is 0 only on success, and messages go to err.txt.
    return std::system((rc + " --list " + dir + "/resources.list " + host_ + " 2> " + dir + "/err.txt").c_str());
  };
  std::string before = HostFile(host_);
  EXPECT_NE(run("SETTINGS 10005 1024 files/settings.json\nSETTINGS 10005 1024 files/settings.json\n"), 0);
  EXPECT_NE(HostFile(dir + "/err.txt").find("resources.list:2: listed twice"), std::string::npos);
  EXPECT_NE(run("SETTINGS 10005 files/settings.json\n"), 0);
  EXPECT_NE(run("SETTINGS 10005 1024 files/missing.json\n"), 0);
  // 70000 is above 65535 and does not fit a 16-bit language id. Of the other bad lists, one lacks
  // the language and one names a file that doesn't exist.
  EXPECT_NE(run("SETTINGS 10005 70000 files/settings.json\n"), 0);
  EXPECT_TRUE(HostFile(host_) == before);

  // Covers a comment line, leading blanks, a lower-case type and a path with a space, which means
  // the path runs to the end of the line.
  EXPECT_EQ(run("# partner SDK and settings\n"
                "  settings 10005 1024 files/settings.json\n"
                "DLL 10015 1024 files/my sdk.dll\n"
                "TESTDATA 2 1024 files/settings.json\n"),
            0)
      << HostFile(dir + "/err.txt");
  EXPECT_EQ(Read(L"SETTINGS", MAKEINTRESOURCEW(10005)), "{\"a\": 1}");
  EXPECT_EQ(Read(L"DLL", MAKEINTRESOURCEW(10015)), "SDK");
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(2)), "{\"a\": 1}");       // replaced
  EXPECT_EQ(Read(L"TESTDATA", MAKEINTRESOURCEW(1), 1033), "english");  // kept
}

}  // namespace
