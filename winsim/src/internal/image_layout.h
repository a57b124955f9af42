// The layout of a program file of this machine, shared by the resource and the signing code.
//
//   +---------------------------+  offset 0
//   | image                     |  the host program (ELF), as the linker wrote it
//   +---------------------------+  imageEnd
//   | resource archive          |  a zip archive, written on its own and appended: the offsets in its
//   |                           |  central directory count from imageEnd; one entry per resource,
//   |                           |  named "TYPE/NAME/LANG" (see resources/archive.h)
//   |   ... end of central dir  |  the archive's last record (22 bytes and its comment)
//   +---------------------------+  archiveEnd
//   | signature block           |  every byte after the archive's end record, to the end of the file;
//   |                           |  empty when the file is not signed. It signs bytes [0, archiveEnd).
//   +---------------------------+  fileSize
//
// The trust area's block ends in a trailer that gives its length: DER of the CMS signature,
// its length (4 bytes, little-endian) and "WSIMSIG1". Where that trailer is found, the block is
// known without looking for the archive, so a program signed without resources keeps its
// image apart from its signature too.
//
// A program without resources carries an empty archive (the 22-byte end record alone) so that a
// signature has a defined place; EmptyResourceArchive gives it. Writing resources
// (EndUpdateResourceW, rc) rewrites [imageEnd, fileSize) and so drops the signature block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace winsim::detail {

// The records of a zip archive: their signatures and fixed sizes, and their little-endian fields.
constexpr uint32_t kZipEndRecord = 0x06054b50;
constexpr uint32_t kZipCentralHeader = 0x02014b50;
constexpr uint32_t kZipLocalHeader = 0x04034b50;
constexpr size_t kZipEndRecordSize = 22;
constexpr size_t kZipCentralHeaderSize = 46;
constexpr size_t kZipLocalHeaderSize = 30;
inline uint32_t ZipU16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
inline uint32_t ZipU32(std::string_view b, size_t at) { return ZipU16(b, at) | ZipU16(b, at + 2) << 16; }

struct ImageLayout {
  uint64_t imageEnd = 0;    // where the archive starts (== archiveEnd when there is none)
  uint64_t archiveEnd = 0;  // where the signature block starts (fileSize when unsigned)
  uint64_t fileSize = 0;
  bool hasArchive = false;  // false: no archive was found; imageEnd == archiveEnd
};

// The layout of a file's bytes. The archive is the last zip end record (before a trust-area
// signature block, where there is one) whose central directory and first local header are where
// the record says; what follows it is the signature block.
ImageLayout FindImageLayout(std::string_view bytes);

// Reads a host file and finds its layout; nullopt (errno set) when it cannot be read.
std::optional<ImageLayout> ReadImageLayout(const std::string& hostPath, std::string* bytes = nullptr);

// The layout of a host file read in parts (its first bytes into head, its archive into archive),
// for readers that need no more: a program's image is never read whole.
std::optional<ImageLayout> ReadImageArchive(const std::string& hostPath, std::string* head, std::string* archive);

// The bytes of an archive without entries.
std::string EmptyResourceArchive();

}  // namespace winsim::detail
