// Compound files as their published format lays them out: a header, sectors chained by the
// allocation table, a directory of 128-byte entries, and a mini stream for small streams.
#include "trust/compound_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace winsim::trust {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

uint16_t U16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t U32(const char* p) {
  return static_cast<uint32_t>(U16(p)) | static_cast<uint32_t>(U16(p + 2)) << 16;
}
uint64_t U64(const char* p) { return static_cast<uint64_t>(U32(p)) | static_cast<uint64_t>(U32(p + 4)) << 32; }

}  // namespace

bool CompoundFile::ReadAt(uint64_t offset, size_t length, char* out) const {
  if (offset > fileSize_ || length > fileSize_ - offset) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CompoundFile::Chain(uint32_t first, const std::vector<uint32_t>& table, uint64_t limitCount,
                         std::vector<uint32_t>* sectors) const {
  sectors->clear();
  // No chain is longer than its table: one that is has looped.
  limitCount = std::min<uint64_t>(limitCount, table.size());
  uint32_t s = first;
  while (s != kEndOfChain) {
    if (s > kMaxRegular || s >= table.size() || sectors->size() >= limitCount) return false;
    sectors->push_back(s);
    s = table[s];
  }
  return true;
}

bool CompoundFile::Open(int fd, uint64_t fileSize) {
  fd_ = fd;
  fileSize_ = fileSize;
  refusal_ = Refusal::kNone;
  children_.clear();
  char h[512];
  if (!ReadAt(0, sizeof h, h) || std::memcmp(h, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) != 0)
    return Refuse(Refusal::kFormat);
  const uint16_t major = U16(h + 26);
  shift_ = U16(h + 30);
  miniShift_ = U16(h + 32);
  if (!((major == 3 && shift_ == 9) || (major == 4 && shift_ == 12)) || miniShift_ != 6)
    return Refuse(Refusal::kFormat);
  if (U16(h + 28) != 0xFFFE) return Refuse(Refusal::kFormat);
  const uint32_t fatSectors = U32(h + 44);
  const uint32_t firstDir = U32(h + 48);
  miniCutoff_ = U32(h + 56);
  const uint32_t firstMiniFat = U32(h + 60);
  const uint32_t miniFatSectors = U32(h + 64);
  uint32_t difat = U32(h + 68);
  const uint32_t difatSectors = U32(h + 72);
  const size_t sectorSize = size_t{1} << shift_;
  const uint64_t sectorCount = fileSize_ > sectorSize ? (fileSize_ - 1) / sectorSize : 0;
  if (fatSectors == 0 || fatSectors > sectorCount) return Refuse(Refusal::kStructure);

  // Where the allocation table lies: 109 places in the header, then chained DIFAT sectors.
  std::vector<uint32_t> fatAt;
  for (int i = 0; i < 109 && fatAt.size() < fatSectors; ++i) fatAt.push_back(U32(h + 76 + 4 * i));
  std::vector<char> sector(sectorSize);
  const size_t perDifat = sectorSize / 4 - 1;
  for (uint32_t n = 0; fatAt.size() < fatSectors; ++n) {
    if (n >= difatSectors || difat > kMaxRegular || difat >= sectorCount) return Refuse(Refusal::kStructure);
    if (!ReadAt(SectorOffset(difat), sectorSize, sector.data())) return Refuse(Refusal::kStructure);
    for (size_t i = 0; i < perDifat && fatAt.size() < fatSectors; ++i) fatAt.push_back(U32(sector.data() + 4 * i));
    difat = U32(sector.data() + 4 * perDifat);
  }
  fat_.clear();
  fat_.reserve(static_cast<size_t>(fatSectors) * (sectorSize / 4));
  for (uint32_t s : fatAt) {
    if (s > kMaxRegular || s >= sectorCount || !ReadAt(SectorOffset(s), sectorSize, sector.data()))
      return Refuse(Refusal::kStructure);
    for (size_t i = 0; i < sectorSize / 4; ++i) fat_.push_back(U32(sector.data() + 4 * i));
  }
  // Sectors past the end of the file are not there, whatever the table says.
  if (fat_.size() > sectorCount) fat_.resize(static_cast<size_t>(sectorCount));

  std::vector<uint32_t> chain;
  if (!Chain(firstDir, fat_, sectorCount, &chain)) return Refuse(Refusal::kStructure);
  entries_.clear();
  for (uint32_t s : chain) {
    if (!ReadAt(SectorOffset(s), sectorSize, sector.data())) return Refuse(Refusal::kStructure);
    for (size_t off = 0; off + 128 <= sectorSize; off += 128) {
      const char* e = sector.data() + off;
      Entry entry;
      const uint16_t nameLength = U16(e + 64);
      if (nameLength > 64 || nameLength % 2) return Refuse(Refusal::kStructure);
      entry.name.assign(e, nameLength >= 2 ? nameLength - 2 : 0);
      entry.type = static_cast<uint8_t>(e[66]);
      entry.left = U32(e + 68);
      entry.right = U32(e + 72);
      entry.child = U32(e + 76);
      entry.clsid.assign(e + 80, 16);
      entry.start = U32(e + 116);
      entry.size = major == 3 ? U32(e + 120) : U64(e + 120);
      entries_.push_back(std::move(entry));
    }
  }
  if (entries_.empty() || entries_[0].type != 5) return Refuse(Refusal::kStructure);
  if (!ReadTree()) return Refuse(Refusal::kStructure);

  if (miniFatSectors > 0 && firstMiniFat != kEndOfChain) {
    if (!Chain(firstMiniFat, fat_, miniFatSectors, &chain)) return Refuse(Refusal::kStructure);
    miniFat_.clear();
    for (uint32_t s : chain) {
      if (!ReadAt(SectorOffset(s), sectorSize, sector.data())) return Refuse(Refusal::kStructure);
      for (size_t i = 0; i < sectorSize / 4; ++i) miniFat_.push_back(U32(sector.data() + 4 * i));
    }
  }
  // The mini stream is the root's stream.
  if (!CheckedChain(entries_[0].start, entries_[0].size, false, &miniStream_)) return Refuse(Refusal::kStructure);
  // Every stream must lie inside the file, as a reader of the package would need it to, in sectors
  // of its own: streams that share sectors are refused, so that reading them all reads each
  // sector of the file once at most.
  std::vector<bool> taken(fat_.size(), false), miniTaken(miniFat_.size(), false);
  for (uint32_t s : miniStream_) taken[s] = true;
  std::vector<uint32_t> sectors;
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.type != 2) continue;
    const bool mini = e.size < miniCutoff_;
    if (!CheckedChain(e.start, e.size, mini, &sectors)) return Refuse(Refusal::kStructure);
    std::vector<bool>& owner = mini ? miniTaken : taken;
    for (uint32_t s : sectors) {
      if (owner[s]) return Refuse(Refusal::kStructure);
      owner[s] = true;
    }
  }
  return true;
}

bool CompoundFile::CheckedChain(uint32_t first, uint64_t size, bool mini, std::vector<uint32_t>* sectors) const {
  const unsigned shift = mini ? miniShift_ : shift_;
  const uint64_t need = (size + (uint64_t{1} << shift) - 1) >> shift;
  if (need == 0) {
    sectors->clear();
    return true;
  }
  if (!Chain(first, mini ? miniFat_ : fat_, need, sectors) || sectors->size() != need) return false;
  if (mini) {
    // Mini sectors lie inside the mini stream.
    const uint64_t miniCount = entries_[0].size >> miniShift_;
    for (uint32_t s : *sectors)
      if (s >= miniCount) return false;
  }
  return true;
}

// The directory as a tree, walked once without recursion: every entry below the root is reached
// through one link at most, so a storage listed inside itself (or inside one of its children), or
// an entry shared by two trees, is refused, as is nesting past the bound. The work is bounded by
// the directory's size whatever the links say.
bool CompoundFile::ReadTree() {
  children_.assign(entries_.size(), {});
  std::vector<bool> reached(entries_.size(), false);
  reached[0] = true;
  std::vector<std::pair<uint32_t, unsigned>> storages{{0, 0}};  // with their depth
  std::vector<uint32_t> links;
  while (!storages.empty()) {
    const auto [storage, depth] = storages.back();
    storages.pop_back();
    links.assign(1, entries_[storage].child);
    while (!links.empty()) {
      const uint32_t i = links.back();
      links.pop_back();
      if (i == kNoStream) continue;
      if (i >= entries_.size() || reached[i]) return false;
      reached[i] = true;
      const Entry& e = entries_[i];
      if (e.type == 1) {
        if (depth + 1 > kMaxStorageDepth) return false;
        storages.emplace_back(i, depth + 1);
      }
      children_[storage].push_back(i);
      links.push_back(e.left);
      links.push_back(e.right);
    }
  }
  return true;
}

const std::vector<uint32_t>& CompoundFile::Children(uint32_t storage) const {
  static const std::vector<uint32_t>& kNone = *new const std::vector<uint32_t>;
  return storage < children_.size() ? children_[storage] : kNone;
}

bool CompoundFile::ReadStream(uint32_t entry, const std::function<void(const char*, size_t)>& sink) const {
  if (entry >= entries_.size()) return false;
  const Entry& e = entries_[entry];
  const bool mini = e.size < miniCutoff_;
  std::vector<uint32_t> sectors;
  if (!CheckedChain(e.start, e.size, mini, &sectors)) return false;
  uint64_t left = e.size;
  if (mini) {
    // Small streams: 64-byte pieces of the mini stream, itself a chain of sectors.
    const size_t sectorSize = size_t{1} << shift_;
    char piece[64];
    for (uint32_t s : sectors) {
      const uint64_t at = static_cast<uint64_t>(s) << miniShift_;
      const uint32_t host = miniStream_[static_cast<size_t>(at >> shift_)];
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 64));
      if (!ReadAt(SectorOffset(host) + (at & (sectorSize - 1)), n, piece)) return false;
      sink(piece, n);
      left -= n;
    }
    return true;
  }
  // Runs of neighbouring sectors are read at once, up to 1 MiB, into a buffer no larger than the
  // stream and left unfilled: every stream of a package is read, most of them far smaller.
  const size_t sectorSize = size_t{1} << shift_;
  const uint64_t rounded = (e.size + sectorSize - 1) / sectorSize * sectorSize;
  const size_t bufferSize = static_cast<size_t>(std::max<uint64_t>(sectorSize, std::min<uint64_t>(rounded, 1u << 20)));
  const std::unique_ptr<char[]> buffer(new char[bufferSize]);
  const size_t maxRun = bufferSize / sectorSize;
  size_t i = 0;
  while (i < sectors.size()) {
    size_t run = 1;
    while (i + run < sectors.size() && run < maxRun && sectors[i + run] == sectors[i] + run) ++run;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(run) * sectorSize));
    if (!ReadAt(SectorOffset(sectors[i]), n, buffer.get())) return false;
    sink(buffer.get(), n);
    left -= n;
    i += run;
  }
  return left == 0;
}

bool CompoundFile::ReadSmallStream(uint32_t entry, size_t limit, std::string* bytes) const {
  if (entry >= entries_.size() || entries_[entry].size > limit) return false;
  bytes->clear();
  return ReadStream(entry, [&](const char* p, size_t n) { bytes->append(p, n); });
}

}  // namespace winsim::trust
