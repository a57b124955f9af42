// A reader of compound files (the container of MSI packages), enough for their Authenticode
// digest: the directory tree, each storage's class id, and each stream read in order, in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace winsim::trust {

class CompoundFile {
 public:
  struct Entry {
    std::string name;  // UTF-16LE bytes as stored, without the terminating zero
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t left = 0, right = 0, child = 0;
    std::string clsid;  // 16 bytes
    uint32_t start = 0;
    uint64_t size = 0;
  };

  // Storages nested deeper than this are refused: packages nest one or two levels.
  static constexpr unsigned kMaxStorageDepth = 32;

  enum class Refusal {
    kNone,
    kFormat,     // no compound file of the kinds this reader follows
    kStructure,  // one whose own structure is damaged: a chain leads outside the file or loops,
                 // a directory entry is reached twice or nests too deep
  };

  // Reads the header, the allocation tables and the directory of the open file fd; false when
  // the file is no compound file, or is one whose structure is damaged (refusal() says which).
  bool Open(int fd, uint64_t fileSize);
  Refusal refusal() const { return refusal_; }

  const std::vector<Entry>& Entries() const { return entries_; }
  // The entries directly inside a storage (its child tree), unordered; empty for any other entry.
  const std::vector<uint32_t>& Children(uint32_t storage) const;
  // Feeds a stream's bytes to sink in chunks; false on a read error.
  bool ReadStream(uint32_t entry, const std::function<void(const char*, size_t)>& sink) const;
  // A stream whole, when it is at most limit bytes.
  bool ReadSmallStream(uint32_t entry, size_t limit, std::string* bytes) const;

 private:
  bool ReadAt(uint64_t offset, size_t length, char* out) const;
  bool Chain(uint32_t first, const std::vector<uint32_t>& table, uint64_t limitCount,
             std::vector<uint32_t>* sectors) const;
  bool CheckedChain(uint32_t first, uint64_t size, bool mini, std::vector<uint32_t>* sectors) const;
  bool ReadTree();
  bool Refuse(Refusal why) {
    refusal_ = why;
    return false;
  }
  uint64_t SectorOffset(uint32_t sector) const { return (static_cast<uint64_t>(sector) + 1) << shift_; }

  int fd_ = -1;
  uint64_t fileSize_ = 0;
  unsigned shift_ = 9, miniShift_ = 6;
  uint32_t miniCutoff_ = 4096;
  std::vector<uint32_t> fat_, miniFat_, miniStream_;
  std::vector<Entry> entries_;
  std::vector<std::vector<uint32_t>> children_;  // by entry: a storage's (or the root's) children
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace winsim::trust
