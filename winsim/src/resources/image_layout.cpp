#include "internal/image_layout.h"

#include <cerrno>
#include <fstream>

namespace winsim::detail {

namespace {

constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;

uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

// Checks that an end record at `at` describes an archive that lies inside the file; gives its start.
bool ValidEndRecord(const std::string& b, size_t at, size_t limit, uint64_t* start, uint64_t* end) {
  if (U32(b, at) != kEndRecord) return false;
  uint32_t disk = U16(b, at + 4), cdDisk = U16(b, at + 6);
  uint32_t onDisk = U16(b, at + 8), total = U16(b, at + 10);
  uint64_t cdSize = U32(b, at + 12), cdOffset = U32(b, at + 16), comment = U16(b, at + 20);
  if (disk != 0 || cdDisk != 0 || onDisk != total) return false;
  if (at + kEndRecordSize + comment > limit) return false;
  if (cdSize > at || cdOffset > at - cdSize) return false;
  uint64_t cdStart = at - cdSize;
  uint64_t archiveStart = cdStart - cdOffset;
  if (total == 0) {
    if (cdSize != 0) return false;
  } else {
    if (U32(b, archiveStart) != kLocalHeader) return false;
    // Every central header must sit where the one before it ends, filling the directory exactly.
    uint64_t pos = cdStart;
    for (uint32_t i = 0; i < total; ++i) {
      if (pos + kCentralHeaderSize > at || U32(b, pos) != kCentralHeader) return false;
      pos += kCentralHeaderSize + U16(b, pos + 28) + U16(b, pos + 30) + U16(b, pos + 32);
    }
    if (pos != at) return false;
  }
  *start = archiveStart;
  *end = at + kEndRecordSize + comment;
  return true;
}

// The start of a trust-area signature block that ends the file, or the file's size.
size_t SignatureStart(const std::string& b) {
  static const char kMagic[] = "WSIMSIG1";
  constexpr size_t kTrailer = 12;
  if (b.size() < kTrailer || b.compare(b.size() - 8, 8, kMagic) != 0) return b.size();
  uint64_t length = U32(b, b.size() - kTrailer);
  if (length == 0 || length > b.size() - kTrailer) return b.size();
  return static_cast<size_t>(b.size() - kTrailer - length);
}

}  // namespace

ImageLayout FindImageLayout(const std::string& bytes) {
  ImageLayout layout;
  layout.fileSize = bytes.size();
  size_t limit = SignatureStart(bytes);
  layout.imageEnd = layout.archiveEnd = limit;
  if (limit < kEndRecordSize) return layout;
  for (size_t at = limit - kEndRecordSize + 1; at-- > 0;) {
    if (bytes[at] != 'P' || bytes[at + 1] != 'K' || bytes[at + 2] != 5 || bytes[at + 3] != 6) continue;
    uint64_t start = 0, end = 0;
    if (ValidEndRecord(bytes, at, limit, &start, &end)) {
      layout.imageEnd = start;
      layout.archiveEnd = end;
      layout.hasArchive = true;
      return layout;
    }
  }
  return layout;
}

std::optional<ImageLayout> ReadImageLayout(const std::string& hostPath, std::string* bytes) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::string data(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) in.read(data.data(), size);
  if (size < 0 || in.gcount() != size) {
    errno = EIO;
    return std::nullopt;
  }
  ImageLayout layout = FindImageLayout(data);
  if (bytes) *bytes = std::move(data);
  return layout;
}

std::string EmptyResourceArchive() {
  std::string record(kEndRecordSize, '\0');
  record[0] = 'P';
  record[1] = 'K';
  record[2] = 5;
  record[3] = 6;
  return record;
}

}  // namespace winsim::detail
