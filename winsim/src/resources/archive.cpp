#include "resources/archive.h"

#include "internal/files.h"
#include "internal/host.h"
#include "internal/image_layout.h"
#include "winsim/files.h"
#include "winsim/strings.h"
#include "winsim/winerror.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cwctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

std::optional<ResourceId> FromText(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  ResourceId id;
  if (text[0] == L'#') {
    // "#123" names the integer id 123, as Windows reads it.
    unsigned long value = 0;
    bool digits = text.size() > 1;
    for (size_t i = 1; i < text.size() && digits; ++i) {
      if (text[i] < L'0' || text[i] > L'9') digits = false;
      else value = value * 10 + static_cast<unsigned long>(text[i] - L'0');
      if (value > 0xFFFF) digits = false;
    }
    if (digits) {
      id.id = static_cast<WORD>(value);
      return id;
    }
  }
  id.isInt = false;
  id.name = Upper(text);
  return id;
}

std::string EncodeId(const ResourceId& id) {
  if (id.isInt) return "#" + std::to_string(id.id);
  std::string utf8 = ToUtf8(id.name);
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '%' || c == '/' || (i == 0 && c == '#')) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<ResourceId> DecodeId(const std::string& part) {
  if (part.empty()) return std::nullopt;
  if (part[0] == '#') return FromText(FromUtf8(part));
  std::string raw;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && i + 2 < part.size() && std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
      raw += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      raw += part[i];
    }
  }
  ResourceId id;
  id.isInt = false;
  id.name = Upper(FromUtf8(raw));
  return id;
}

}  // namespace

std::optional<ResourceId> ResourceIdOf(const wchar_t* value) {
  if (!value) return std::nullopt;
  if ((reinterpret_cast<uintptr_t>(value) >> 16) == 0) {
    ResourceId id;
    id.id = static_cast<WORD>(reinterpret_cast<uintptr_t>(value));
    return id;
  }
  return FromText(value);
}

std::optional<ResourceId> ResourceIdOf(const char* value) {
  if (!value) return std::nullopt;
  if ((reinterpret_cast<uintptr_t>(value) >> 16) == 0) {
    ResourceId id;
    id.id = static_cast<WORD>(reinterpret_cast<uintptr_t>(value));
    return id;
  }
  return FromText(FromUtf8(value));
}

std::optional<ResourceId> ResourceIdOfText(const std::wstring& text) {
  if (!text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos) {
    unsigned long value = std::stoul(text);
    if (value > 0xFFFF) return std::nullopt;
    ResourceId id;
    id.id = static_cast<WORD>(value);
    return id;
  }
  return FromText(text);
}

std::string EntryName(const ResourceKey& key) {
  return EncodeId(key.type) + "/" + EncodeId(key.name) + "/" + std::to_string(key.language);
}

std::optional<ResourceKey> KeyOfEntryName(const std::string& entry) {
  size_t a = entry.find('/');
  if (a == std::string::npos) return std::nullopt;
  size_t b = entry.find('/', a + 1);
  if (b == std::string::npos || entry.find('/', b + 1) != std::string::npos) return std::nullopt;
  auto type = DecodeId(entry.substr(0, a));
  auto name = DecodeId(entry.substr(a + 1, b - a - 1));
  std::string lang = entry.substr(b + 1);
  if (!type || !name || lang.empty() || lang.size() > 5 || lang.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long value = std::stoul(lang);
  if (value > 0xFFFF) return std::nullopt;
  ResourceKey key;
  key.type = *type;
  key.name = *name;
  key.language = static_cast<WORD>(value);
  return key;
}

namespace {
// A module's image is at most 4 GB on Windows; one resource of this size is already far beyond
// any the system carries.
constexpr zip_uint64_t kMaxResourceBytes = 256ull << 20;
// Deflate cannot inflate one byte to more than about 1,032.
constexpr zip_uint64_t kMaxInflation = 1032;
}  // namespace

ResourceArchiveReader::ResourceArchiveReader(std::string owned, std::string_view archive)
    : owned_(std::move(owned)), bytes_(owned_.empty() ? archive : std::string_view(owned_)) {}

ResourceArchiveReader::~ResourceArchiveReader() {
  if (zip_) zip_discard(zip_);
}

std::unique_ptr<ResourceArchiveReader> ResourceArchiveReader::Open(std::string archive) {
  return Opened(std::unique_ptr<ResourceArchiveReader>(new ResourceArchiveReader(std::move(archive), {})));
}

std::unique_ptr<ResourceArchiveReader> ResourceArchiveReader::OpenInPlace(std::string_view archive) {
  if (auto listed = Listed(archive)) return listed;
  return Opened(std::unique_ptr<ResourceArchiveReader>(new ResourceArchiveReader(std::string(), archive)));
}

// The listing of an archive whose entries are all stored plainly (no encryption, no data
// descriptors, no 64-bit sizes), from its central directory alone: an entry's local header is
// looked at when the entry is read, so that opening touches no more of the archive than its
// directory. nullptr for any other archive, which libzip then judges. (libzip's own opening also
// reads every entry's time through the C library's time zone, a file status per entry.)
std::unique_ptr<ResourceArchiveReader> ResourceArchiveReader::Listed(std::string_view bytes) {
  if (bytes.size() < kZipEndRecordSize) return nullptr;
  size_t end = bytes.size() - kZipEndRecordSize + 1;
  for (;;) {
    if (end-- == 0) return nullptr;
    if (ZipU32(bytes, end) == kZipEndRecord && end + kZipEndRecordSize + ZipU16(bytes, end + 20) == bytes.size())
      break;
  }
  const uint32_t count = ZipU16(bytes, end + 10);
  const uint64_t cdSize = ZipU32(bytes, end + 12), cdStart = ZipU32(bytes, end + 16);
  if (ZipU16(bytes, end + 4) != 0 || ZipU16(bytes, end + 6) != 0 || ZipU16(bytes, end + 8) != count ||
      cdStart > end || cdSize != end - cdStart)
    return nullptr;
  std::unique_ptr<ResourceArchiveReader> reader(new ResourceArchiveReader(std::string(), bytes));
  std::map<ResourceKey, Item> items;  // a later entry of the same key wins
  reader->placed_.reserve(count);
  uint64_t pos = cdStart;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + kZipCentralHeaderSize > end || ZipU32(bytes, pos) != kZipCentralHeader) return nullptr;
    const uint32_t flags = ZipU16(bytes, pos + 8), method = ZipU16(bytes, pos + 10);
    const uint64_t compSize = ZipU32(bytes, pos + 20), size = ZipU32(bytes, pos + 24);
    const uint32_t nameLength = ZipU16(bytes, pos + 28);
    const uint64_t next =
        pos + kZipCentralHeaderSize + nameLength + ZipU16(bytes, pos + 30) + ZipU16(bytes, pos + 32);
    const uint64_t local = ZipU32(bytes, pos + 42);
    if (next > end || (flags & 0x9) != 0 || method != ZIP_CM_STORE || compSize != size || size > kMaxResourceBytes ||
        ZipU16(bytes, pos + 34) != 0 || local + kZipLocalHeaderSize + nameLength + size > cdStart)
      return nullptr;
    reader->placed_.push_back(Placed{local, pos + kZipCentralHeaderSize, nameLength, flags, ZipU32(bytes, pos + 16)});
    if (auto key = KeyOfEntryName(std::string(bytes.substr(pos + kZipCentralHeaderSize, nameLength))))
      items[*key] = Item{*key, i, size, true};
    pos = next;
  }
  if (pos != end) return nullptr;
  reader->items_.reserve(items.size());
  for (auto& entry : items) reader->items_.push_back(entry.second);
  return reader;
}

std::unique_ptr<ResourceArchiveReader> ResourceArchiveReader::Opened(std::unique_ptr<ResourceArchiveReader> reader) {
  const std::string_view bytes = reader->bytes_;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return nullptr;
  reader->zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!reader->zip_) {
    zip_source_free(source);
    return nullptr;
  }
  std::map<ResourceKey, Item> items;  // a later entry of the same key wins
  const zip_int64_t count = zip_get_num_entries(reader->zip_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(reader->zip_, static_cast<zip_uint64_t>(i), 0);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(reader->zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0) return nullptr;
    auto key = KeyOfEntryName(name);
    if (!key) continue;  // not a resource: left out
    // The sizes are the archive's word: a damaged or forged entry may claim gigabytes. None can
    // hold more than its compressed bytes inflate to, and none is larger than a module may be.
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size > bytes.size() ||
        st.size > kMaxResourceBytes || (stored ? st.size != st.comp_size : st.size / kMaxInflation > st.comp_size))
      return nullptr;
    items[*key] = Item{*key, static_cast<uint64_t>(i), static_cast<uint64_t>(st.size), stored};
  }
  for (auto& entry : items) reader->items_.push_back(entry.second);
  return reader;
}

std::optional<std::string_view> ResourceArchiveReader::InPlace(const Item& item) const {
  if (zip_) return std::nullopt;
  // Listed from the central directory: the local header must agree with it, and the bytes it
  // leads to with their checksum.
  const std::string_view bytes = bytes_;
  const Placed& at = placed_.at(static_cast<size_t>(item.index));
  const uint64_t local = at.local;
  if (ZipU32(bytes, local) != kZipLocalHeader || ZipU16(bytes, local + 6) != at.flags ||
      ZipU16(bytes, local + 8) != ZIP_CM_STORE || ZipU32(bytes, local + 14) != at.crc ||
      ZipU32(bytes, local + 18) != item.size || ZipU32(bytes, local + 22) != item.size ||
      ZipU16(bytes, local + 26) != at.nameLength ||
      bytes.substr(local + kZipLocalHeaderSize, at.nameLength) != bytes.substr(at.name, at.nameLength))
    return std::nullopt;
  const uint64_t data = local + kZipLocalHeaderSize + at.nameLength + ZipU16(bytes, local + 28);
  if (data > bytes.size() || item.size > bytes.size() - data) return std::nullopt;
  const std::string_view content = bytes.substr(data, static_cast<size_t>(item.size));
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t done = 0; done < content.size();) {
    const uInt part = static_cast<uInt>(std::min<size_t>(content.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + done), part);
    done += part;
  }
  if (crc != at.crc) return std::nullopt;
  return content;
}

bool ResourceArchiveReader::Read(const Item& item, std::string* out) {
  if (!zip_) {
    out->clear();
    const std::optional<std::string_view> content = InPlace(item);
    if (!content) return false;
    out->assign(content->data(), content->size());
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  out->clear();
  zip_file_t* file = zip_fopen_index(zip_, item.index, 0);
  if (!file) return false;
  zip_int64_t n = 0;
  if (item.stored) {
    // A stored entry's size is the count of its bytes in the archive: read at once, in place.
    out->resize(static_cast<size_t>(item.size));
    size_t done = 0;
    while (done < out->size()) {
      n = zip_fread(file, out->data() + done, out->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out->resize(done);
  } else {
    // Read as far as the data go, never preallocating what the entry only claims.
    char chunk[64 * 1024];
    while (out->size() < item.size) {
      n = zip_fread(file, chunk, std::min<zip_uint64_t>(sizeof chunk, item.size - out->size()));
      if (n <= 0) break;
      out->append(chunk, static_cast<size_t>(n));
    }
  }
  // The checksum is checked at the end of the data: one more read must find nothing but that end.
  char end;
  if (n >= 0 && out->size() == item.size) n = zip_fread(file, &end, 1) == 0 ? 0 : -1;
  zip_fclose(file);
  if (n < 0 || out->size() != item.size) {
    out->clear();
    return false;
  }
  return true;
}

bool ReadResourceArchive(const std::string& archive, ResourceSet* out) {
  auto reader = ResourceArchiveReader::Open(archive);
  if (!reader) return false;
  for (const auto& item : reader->Items()) {
    std::string data;
    if (!reader->Read(item, &data)) return false;
    (*out)[item.key] = std::move(data);
  }
  return true;
}

bool WriteResourceArchive(const ResourceSet& set, std::string* out) {
  if (set.empty()) {
    *out = EmptyResourceArchive();
    return true;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return false;
  zip_t* zip = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) {
    zip_source_free(buffer);
    zip_error_fini(&error);
    return false;
  }
  zip_source_keep(buffer);
  bool ok = true;
  for (const auto& [key, data] : set) {
    zip_source_t* entry = zip_source_buffer(zip, data.data(), data.size(), 0);
    zip_int64_t index = entry ? zip_file_add(zip, EntryName(key).c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (entry) zip_source_free(entry);
      ok = false;
      break;
    }
    // A fixed time keeps a rebuilt archive byte for byte the same.
    zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), 315532800, 0);
    // Not compressed, as in a module's image: loading a resource inflates nothing (a page's font
    // files are read on the way to its first paint).
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      ok = false;
      break;
    }
  }
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return false;
  }
  out->clear();
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
      out->resize(static_cast<size_t>(size));
      if (zip_source_read(buffer, out->data(), static_cast<zip_uint64_t>(size)) != size) ok = false;
    }
    zip_source_close(buffer);
  } else {
    ok = false;
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return ok && !out->empty();
}

DWORD RewriteResources(const std::string& hostPath, const ResourceSet& set) {
  std::string bytes;
  auto layout = ReadImageLayout(hostPath, &bytes);
  if (!layout) return ErrnoToWin32(errno);
  std::string archive;
  if (!WriteResourceArchive(set, &archive)) return ERROR_NOT_ENOUGH_MEMORY;
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) return ErrnoToWin32(errno);
  bytes.resize(static_cast<size_t>(layout->imageEnd));
  bytes += archive;

  // A new file renamed over the old one: a reader never sees half a file, and a hard link to
  // the old content keeps it.
  std::string tmp = hostPath + ".rsrc-" + std::to_string(getpid()) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return ErrnoToWin32(errno);
  DWORD status = ERROR_SUCCESS;
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = ErrnoToWin32(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (status == ERROR_SUCCESS && fchmod(fd, st.st_mode & 07777) != 0) status = ErrnoToWin32(errno);
  if (close(fd) != 0 && status == ERROR_SUCCESS) status = ErrnoToWin32(errno);
  if (status == ERROR_SUCCESS) {
    DWORD attrs = AttributesOf(hostPath, st, false);
    StoreAttributes(tmp, attrs & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY));
    if (rename(tmp.c_str(), hostPath.c_str()) != 0)
      status = ErrnoToWin32(errno);
    else if (st.st_nlink == 1)
      DropAttributes(st);
  }
  if (status != ERROR_SUCCESS) unlink(tmp.c_str());
  return status;
}

}  // namespace winsim::detail
