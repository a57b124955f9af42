// The compound-file reader that the package signature check hashes with: every stream comes back
// byte for byte whatever its size against the reader's sectors and its 1 MiB chunks, and a file
// whose own structure loops, is shared or nests too deep is refused at once.
#include "compound_file_fixtures.h"
#include "trust/compound_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Content(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(CompoundFile, EveryStreamIsReadWholeWhateverItsSizeAgainstSectorsAndChunks) {
  // At the mini cutoff and just above it, within and across sectors, at and past one chunk.
  const std::vector<size_t> sizes = {4096,      4097,          5000,          512 * 9 - 1,
                                     65536,     (1u << 20) - 1, 1u << 20,      (1u << 20) + 1,
                                     (3u << 20) + 777};
  // A version 3 file (512-byte sectors) whose root holds the streams one after the other.
  std::vector<std::string> streams;
  std::vector<winsim::testing::CompoundEntry> entries{{"", 5, winsim::testing::kNoEntry, winsim::testing::kNoEntry, 1, {}}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    streams.push_back(Content(sizes[i], static_cast<uint32_t>(i + 1)));
    entries.push_back({"s" + std::to_string(i), 2, winsim::testing::kNoEntry,
                       i + 1 < sizes.size() ? static_cast<uint32_t>(i + 2) : winsim::testing::kNoEntry,
                       winsim::testing::kNoEntry, streams.back()});
  }
  const std::string bytes = winsim::testing::CompoundFileOf(entries, 3);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("compound-file-" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  winsim::trust::CompoundFile file;
  ASSERT_TRUE(file.Open(fd, bytes.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    std::string read;
    EXPECT_TRUE(file.ReadStream(static_cast<uint32_t>(i + 1), [&](const char* p, size_t n) { read.append(p, n); }))
        << sizes[i];
    EXPECT_EQ(read.size(), sizes[i]);
    EXPECT_TRUE(read == streams[i]) << "stream of " << sizes[i] << " bytes";
  }
  ::close(fd);
  std::filesystem::remove(path);
}

}  // namespace

namespace {

using winsim::testing::CompoundEntry;
using winsim::testing::kNoEntry;
using winsim::trust::CompoundFile;

// Opens the bytes as the signature check does, through a file.
struct OpenedFile {
  std::filesystem::path path;
  int fd = -1;
  CompoundFile file;
  bool opened = false;
  explicit OpenedFile(const std::string& bytes) {
    path = std::filesystem::temp_directory_path() / ("compound-file-" + std::to_string(getpid()) + ".bin");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fd = ::open(path.c_str(), O_RDONLY);
    opened = fd >= 0 && file.Open(fd, bytes.size());
  }
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(path);
  }
};

CompoundEntry Storage(const std::string& name, uint32_t child, uint32_t left = kNoEntry, uint32_t right = kNoEntry) {
  return CompoundEntry{name, 1, left, right, child, {}};
}
CompoundEntry Stream(const std::string& name, uint32_t left = kNoEntry, uint32_t right = kNoEntry) {
  return CompoundEntry{name, 2, left, right, kNoEntry, Content(4096, static_cast<uint32_t>(name.size()))};
}
CompoundEntry Root(uint32_t child) { return CompoundEntry{"", 5, kNoEntry, kNoEntry, child, {}}; }

// Storages nested `depth` levels below the root, the last holding one stream.
std::vector<CompoundEntry> Nested(unsigned depth) {
  std::vector<CompoundEntry> entries{Root(1)};
  for (unsigned i = 1; i <= depth; ++i) entries.push_back(Storage("s" + std::to_string(i), i + 1));
  entries.push_back(Stream("leaf"));
  return entries;
}

}  // namespace

TEST(CompoundFile, AStructureThatLoopsIsSharedOrNestsTooDeepIsRefused) {
  struct Case {
    const char* name;
    std::vector<CompoundEntry> entries;
    std::function<void(std::string&)> patch = nullptr;
  };
  const unsigned tooDeep = CompoundFile::kMaxStorageDepth + 1;
  const std::vector<Case> cases = {
      {"a storage holding itself", {Root(1), Storage("a", 1)}},
      {"A holds B, B holds A", {Root(1), Storage("a", 2), Storage("b", 1)}},
      {"a storage holding the root", {Root(1), Storage("a", 0)}},
      {"siblings that name each other", {Root(1), Stream("a", 2), Stream("b", kNoEntry, 1)}},
      {"one stream inside two storages", {Root(1), Storage("a", 3, kNoEntry, 2), Storage("b", 3), Stream("c")}},
      {"a link past the directory", {Root(1), Stream("a", 77)}},
      {"storages nested one level too deep", Nested(tooDeep)},
      {"100 000 storages nested", Nested(100000)},
      {"two streams in the same sectors", {Root(1), Stream("a", kNoEntry, 2), Stream("b")},
       [](std::string& b) {
         const auto offsets = winsim::testing::DirectoryEntryOffsets(b);
         ASSERT_TRUE(offsets);
         b.replace((*offsets)[2] + 116, 4, b.substr((*offsets)[1] + 116, 4));
       }},
      // A stream claiming a petabyte over a chain that loops: refused without reading or allocating
      // what it claims.
      {"a looping chain under a huge size", {Root(1), Stream("a")},
       [](std::string& b) {
         const auto offsets = winsim::testing::DirectoryEntryOffsets(b);
         ASSERT_TRUE(offsets);
         const size_t fatSector = static_cast<uint8_t>(b[76]) | static_cast<uint8_t>(b[77]) << 8;
         Put32(b, (fatSector + 1) * 4096, 0);  // sector 0, the stream's, is followed by itself
         Put32(b, (*offsets)[1] + 120, 0);
         Put32(b, (*offsets)[1] + 124, 1u << 18);  // 2^50 bytes
       }},
  };
  for (const Case& c : cases) {
    std::string bytes = winsim::testing::CompoundFileOf(c.entries);
    ASSERT_FALSE(bytes.empty()) << c.name;
    if (c.patch) c.patch(bytes);
    OpenedFile f(bytes);
    EXPECT_FALSE(f.opened) << c.name;
    EXPECT_EQ(f.file.refusal(), CompoundFile::Refusal::kStructure) << c.name;
  }

  // Up to the bound, nesting is read, and each storage lists what it holds.
  OpenedFile deepest(winsim::testing::CompoundFileOf(Nested(CompoundFile::kMaxStorageDepth)));
  ASSERT_TRUE(deepest.opened);
  for (uint32_t i = 0; i <= CompoundFile::kMaxStorageDepth; ++i)
    EXPECT_EQ(deepest.file.Children(i), std::vector<uint32_t>{i + 1}) << i;
  std::string leaf;
  EXPECT_TRUE(deepest.file.ReadSmallStream(CompoundFile::kMaxStorageDepth + 1, 1 << 20, &leaf));
  EXPECT_EQ(leaf, Content(4096, 4));
  // Something that is no compound file at all is told apart from a damaged one.
  OpenedFile text(std::string(4096, 'x'));
  EXPECT_FALSE(text.opened);
  EXPECT_EQ(text.file.refusal(), CompoundFile::Refusal::kFormat);
}
