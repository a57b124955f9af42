/*
 * Locates the end of a program file's image, the ZIP archive appended to it and an optional
 * signature block after that. Both searches first leave out the signature block, then walk
 * backwards to the nearest end record that ValidEndRecord accepts. FindImageLayout works on bytes
 * in memory and ReadImageLayout feeds it a whole file, while ReadImageArchive reads just the
 * pieces it needs. The readers report failure as nullopt with errno set; a file without an archive
 * succeeds, with imageEnd equal to archiveEnd.
 */
#include "internal/image_layout.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace winsim::detail {

namespace {

// Checks that an end record at `at` describes an archive that lies inside the file; gives its start.
bool ValidEndRecord(std::string_view b, size_t at, size_t limit, uint64_t* start, uint64_t* end) {
  if (ZipU32(b, at) != kZipEndRecord) return false;
  uint32_t disk = ZipU16(b, at + 4), cdDisk = ZipU16(b, at + 6);
  uint32_t onDisk = ZipU16(b, at + 8), total = ZipU16(b, at + 10);
  uint64_t cdSize = ZipU32(b, at + 12), cdOffset = ZipU32(b, at + 16), comment = ZipU16(b, at + 20);
  if (disk != 0 || cdDisk != 0 || onDisk != total) return false;
  if (at + kZipEndRecordSize + comment > limit) return false;
  // The directory offset counts from the archive's first byte, not the file's, so the start is
  // worked back from the record: at 1380 with cdSize 80 and cdOffset 300, the directory begins at
  // 1300 and the archive at 1000. Testing cdSize first keeps the unsigned at - cdSize from
  // wrapping.
  if (cdSize > at || cdOffset > at - cdSize) return false;
  uint64_t cdStart = at - cdSize;
  uint64_t archiveStart = cdStart - cdOffset;
  if (total == 0) {
    if (cdSize != 0) return false;
  } else {
    if (ZipU32(b, archiveStart) != kZipLocalHeader) return false;
    // Every central header must sit where the one before it ends, filling the directory exactly.
    uint64_t pos = cdStart;
    for (uint32_t i = 0; i < total; ++i) {
      if (pos + kZipCentralHeaderSize > at || ZipU32(b, pos) != kZipCentralHeader) return false;
      pos += kZipCentralHeaderSize + ZipU16(b, pos + 28) + ZipU16(b, pos + 30) + ZipU16(b, pos + 32);
    }
    if (pos != at) return false;
  }
  *start = archiveStart;
  *end = at + kZipEndRecordSize + comment;
  return true;
}

// The start of a trust-area signature block that ends the file, or the file's size.
size_t SignatureStart(std::string_view b) {
  static const char kMagic[] = "WSIMSIG1";
  constexpr size_t kTrailer = 12;
  if (b.size() < kTrailer || b.compare(b.size() - 8, 8, kMagic) != 0) return b.size();
  // The trailer is a 4-byte length and the 8-byte magic, and the length leaves out the trailer
  // itself: a 5000-byte file with length 488 is cut at 4500. A zero or oversized length counts as
  // no block.
  uint64_t length = ZipU32(b, b.size() - kTrailer);
  if (length == 0 || length > b.size() - kTrailer) return b.size();
  return static_cast<size_t>(b.size() - kTrailer - length);
}

}  // namespace

ImageLayout FindImageLayout(std::string_view bytes) {
  ImageLayout layout;
  layout.fileSize = bytes.size();
  size_t limit = SignatureStart(bytes);
  layout.imageEnd = layout.archiveEnd = limit;
  if (limit < kZipEndRecordSize) return layout;
  // Starts at the last offset where a whole record fits (limit 100 gives 78) and counts down
  // through 0. The four marker bytes can also occur by chance in a comment or in data, so a
  // rejected match just moves the search on.
  for (size_t at = limit - kZipEndRecordSize + 1; at-- > 0;) {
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
    // RewriteResources makes its status from errno, so a failed open must not leave zero there.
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

std::optional<ImageLayout> ReadImageArchive(const std::string& hostPath, std::string* head, std::string* archive) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    errno = EIO;
    return std::nullopt;
  }
  auto read = [&](uint64_t offset, uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    // A read that ran into the end leaves the stream failed, and the next read would do nothing
    // until that is cleared.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(length));
    out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
  };
  ImageLayout layout;
  layout.fileSize = static_cast<uint64_t>(size);
  // The signature block's trailer, then the archive's end record within the longest comment of it.
  constexpr uint64_t kTrailer = 12;
  uint64_t limit = layout.fileSize;
  {
    const std::string trailer = limit >= kTrailer ? read(limit - kTrailer, kTrailer) : std::string();
    if (trailer.size() == kTrailer && trailer.compare(4, 8, "WSIMSIG1") == 0) {
      const uint64_t length = ZipU32(trailer, 0);
      if (length != 0 && length <= limit - kTrailer) limit -= kTrailer + length;
    }
  }
  layout.imageEnd = layout.archiveEnd = limit;
  if (head) *head = read(0, std::min<uint64_t>(limit, 8));
  if (limit < kZipEndRecordSize) return layout;
  // A comment's length has 16 bits, so a record whose comment reaches the limit starts at most 22
  // + 65,535 = 65,557 bytes before it.
  const uint64_t windowStart = limit - std::min<uint64_t>(limit, kZipEndRecordSize + 0xFFFF);
  const std::string window = read(windowStart, limit - windowStart);
  for (size_t at = window.size() - kZipEndRecordSize + 1; at-- > 0;) {
    if (window[at] != 'P' || window[at + 1] != 'K' || window[at + 2] != 5 || window[at + 3] != 6) continue;
    const uint64_t record = windowStart + at;
    const uint64_t cdSize = ZipU32(window, at + 12), cdOffset = ZipU32(window, at + 16);
    if (cdSize + cdOffset > record) continue;
    // The archive alone, from its first byte to the signature block, is judged as a whole file would be.
    const uint64_t archiveStart = record - cdSize - cdOffset;
    std::string bytes = read(archiveStart, limit - archiveStart);
    uint64_t start = 0, end = 0;
    // A short read is passed over like a bad record. The offsets found are relative to
    // archiveStart, hence the additions below.
    if (bytes.size() != limit - archiveStart ||
        !ValidEndRecord(bytes, static_cast<size_t>(record - archiveStart), bytes.size(), &start, &end))
      continue;
    layout.imageEnd = archiveStart + start;
    layout.archiveEnd = archiveStart + end;
    layout.hasArchive = true;
    if (archive) {
      bytes.resize(static_cast<size_t>(end));
      *archive = std::move(bytes);
    }
    return layout;
  }
  return layout;
}

// An end record with zero counts and sizes is a complete ZIP archive. Appended to a 1000-byte
// image, it passes the total == 0 branch and gives imageEnd 1000 and archiveEnd 1022.
std::string EmptyResourceArchive() {
  std::string record(kZipEndRecordSize, '\0');
  record[0] = 'P';
  record[1] = 'K';
  record[2] = 5;
  record[3] = 6;
  return record;
}

}  // namespace winsim::detail
