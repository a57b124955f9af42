// Compound files (the container of MSI packages) made or damaged for tests: a file laid out from a
// list of directory entries, and the directory entries of an existing file found and patched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winsim::testing {

constexpr uint32_t kNoEntry = 0xFFFFFFFF;

struct CompoundEntry {
  std::string name;  // ASCII
  uint8_t type = 2;  // 1 storage, 2 stream (entry 0 is the root, type 5)
  uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
  std::string data;  // a stream's bytes
};

// A compound file of these entries, entry 0 the root, with the links exactly as given: version 4
// (4096-byte sectors) or 3 (512-byte ones). Streams lie in runs of sectors of their own, none in
// the mini stream, so every stream should be 4096 bytes or more.
std::string CompoundFileOf(const std::vector<CompoundEntry>& entries, unsigned version = 4);

// Where each 128-byte directory entry of a compound file lies in its bytes, by entry index; nullopt
// when the bytes are no compound file this helper can follow (its allocation table must be named
// in the header).
std::optional<std::vector<size_t>> DirectoryEntryOffsets(const std::string& bytes);

// A stream's name and type as the directory entry at offset holds them.
std::string EntryName(const std::string& bytes, size_t offset);
uint8_t EntryType(const std::string& bytes, size_t offset);

enum class StorageLoop {
  kSelf,  // a storage whose child is itself
  kPair,  // storage A holds B, B holds A
};
// Turns streams of the package's root (not its signature) into storages that hold themselves or
// each other, as a damaged directory would: one or two entries patched, the rest as it was.
bool MakeStorageLoop(std::string* bytes, StorageLoop kind);

}  // namespace winsim::testing
