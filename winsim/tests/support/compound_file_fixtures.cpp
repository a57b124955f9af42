#include "compound_file_fixtures.h"

namespace winsim::testing {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
}  // namespace

std::string CompoundFileOf(const std::vector<CompoundEntry>& entries, unsigned version) {
  const uint32_t sector = version == 3 ? 512 : 4096;
  auto SectorsOf = [&](size_t bytes) { return static_cast<uint32_t>((bytes + sector - 1) / sector); };
  std::vector<uint32_t> starts;
  uint32_t sectors = 0;
  for (const CompoundEntry& e : entries) {
    starts.push_back(e.data.empty() ? kEndOfChain : sectors);
    sectors += SectorsOf(e.data.size());
  }
  const uint32_t directoryStart = sectors;
  const uint32_t directorySectors = SectorsOf(entries.size() * 128);
  sectors += directorySectors;
  uint32_t fatSectors = 1;
  while (fatSectors * (sector / 4) < sectors + fatSectors) ++fatSectors;
  const uint32_t fatStart = sectors;
  sectors += fatSectors;
  if (fatSectors > 109) return {};  // no DIFAT sectors here

  std::vector<uint32_t> fat(static_cast<size_t>(fatSectors) * (sector / 4), kFree);
  auto chain = [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) fat[first + i] = i + 1 < count ? first + i + 1 : kEndOfChain;
  };
  for (size_t i = 0; i < entries.size(); ++i) chain(starts[i], SectorsOf(entries[i].data.size()));
  chain(directoryStart, directorySectors);
  for (uint32_t i = 0; i < fatSectors; ++i) fat[fatStart + i] = kFatSector;

  std::string header(sector, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  Put16(header, 24, 0x003E);
  Put16(header, 26, static_cast<uint16_t>(version == 3 ? 3 : 4));
  Put16(header, 28, 0xFFFE);
  Put16(header, 30, version == 3 ? 9 : 12);
  Put16(header, 32, 6);
  if (version != 3) Put32(header, 40, directorySectors);  // version 3 leaves it 0
  Put32(header, 44, fatSectors);
  Put32(header, 48, directoryStart);
  Put32(header, 56, 4096);
  Put32(header, 60, kEndOfChain);
  Put32(header, 68, kEndOfChain);
  for (uint32_t i = 0; i < 109; ++i) Put32(header, 76 + 4 * i, i < fatSectors ? fatStart + i : kFree);

  std::string directory(static_cast<size_t>(directorySectors) * sector, '\0');
  for (size_t i = 0; i < directorySectors * (sector / 128); ++i) {
    const size_t at = i * 128;
    Put32(directory, at + 68, kFree);
    Put32(directory, at + 72, kFree);
    Put32(directory, at + 76, kFree);
    if (i >= entries.size()) continue;
    const CompoundEntry& e = entries[i];
    const std::string name = i == 0 ? std::string("Root Entry") : e.name.substr(0, 31);
    for (size_t c = 0; c < name.size(); ++c) directory[at + 2 * c] = name[c];
    Put16(directory, at + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
    directory[at + 66] = static_cast<char>(i == 0 ? 5 : e.type);
    directory[at + 67] = 1;  // black
    Put32(directory, at + 68, e.left);
    Put32(directory, at + 72, e.right);
    Put32(directory, at + 76, e.child);
    Put32(directory, at + 116, starts[i]);
    Put64(directory, at + 120, e.data.size());
  }

  std::string file = header;
  for (const CompoundEntry& e : entries) {
    file += e.data;
    file.append((sector - e.data.size() % sector) % sector, '\0');
  }
  file += directory;
  std::string fatBytes(fat.size() * 4, '\0');
  for (size_t i = 0; i < fat.size(); ++i) Put32(fatBytes, 4 * i, fat[i]);
  file += fatBytes;
  return file;
}

std::optional<std::vector<size_t>> DirectoryEntryOffsets(const std::string& bytes) {
  if (bytes.size() < 512 || bytes.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0) return std::nullopt;
  const unsigned shift = static_cast<uint8_t>(bytes[30]);
  if (shift != 9 && shift != 12) return std::nullopt;
  const size_t sector = size_t{1} << shift;
  const size_t sectorCount = bytes.size() / sector - 1;
  const uint32_t fatSectors = U32(bytes, 44);
  if (fatSectors == 0 || fatSectors > 109) return std::nullopt;
  std::vector<uint32_t> fat;
  for (uint32_t i = 0; i < fatSectors; ++i) {
    const uint32_t s = U32(bytes, 76 + 4 * i);
    if (s >= sectorCount) return std::nullopt;
    for (size_t k = 0; k < sector / 4; ++k) fat.push_back(U32(bytes, (s + 1) * sector + 4 * k));
  }
  std::vector<size_t> offsets;
  for (uint32_t s = U32(bytes, 48), n = 0; s != kEndOfChain; s = fat[s], ++n) {
    if (s >= sectorCount || s >= fat.size() || n > sectorCount) return std::nullopt;
    for (size_t k = 0; k < sector / 128; ++k) offsets.push_back((s + 1) * sector + 128 * k);
  }
  return offsets;
}

std::string EntryName(const std::string& bytes, size_t offset) {
  const size_t length = static_cast<uint8_t>(bytes[offset + 64]) | static_cast<uint8_t>(bytes[offset + 65]) << 8;
  std::string name;
  for (size_t i = 0; i + 2 < length && i < 64; i += 2) name += bytes[offset + i];
  return name;
}

uint8_t EntryType(const std::string& bytes, size_t offset) { return static_cast<uint8_t>(bytes[offset + 66]); }

bool MakeStorageLoop(std::string* bytes, StorageLoop kind) {
  const auto offsets = DirectoryEntryOffsets(*bytes);
  if (!offsets) return false;
  std::vector<uint32_t> streams;
  for (size_t i = 1; i < offsets->size(); ++i) {
    const std::string name = EntryName(*bytes, (*offsets)[i]);
    if (EntryType(*bytes, (*offsets)[i]) == 2 && name.find("Signature") == std::string::npos)
      streams.push_back(static_cast<uint32_t>(i));
  }
  if (streams.size() < 2) return false;
  const uint32_t a = streams[0], b = streams[1];
  auto storage = [&](uint32_t entry, uint32_t child) {
    (*bytes)[(*offsets)[entry] + 66] = 1;
    Put32(*bytes, (*offsets)[entry] + 76, child);
  };
  if (kind == StorageLoop::kSelf) {
    storage(a, a);
  } else {
    storage(a, b);
    storage(b, a);
  }
  return true;
}

}  // namespace winsim::testing
