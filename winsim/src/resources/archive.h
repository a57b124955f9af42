// Resources as the archive of a program file keeps them (see internal/image_layout.h).
// Entry names are "TYPE/NAME/LANG": an integer type or name is "#" and its decimal value, a
// string one is its upper-case UTF-8 text with "%", "/" and a leading "#" written as %XX;
// LANG is the decimal language id. Data are stored as they are.
#pragma once

#include "winsim/base.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace winsim::detail {

// A resource type or name: an integer id or an upper-case string.
struct ResourceId {
  bool isInt = true;
  WORD id = 0;
  std::wstring name;

  bool operator<(const ResourceId& o) const {
    if (isInt != o.isInt) return !isInt;  // named entries first, as Windows orders them
    return isInt ? id < o.id : name < o.name;
  }
  bool operator==(const ResourceId& o) const { return isInt == o.isInt && (isInt ? id == o.id : name == o.name); }
};

// Windows' rules: MAKEINTRESOURCE values and "#123" are integers; other text is upper-cased.
// nullopt for a null or empty name.
std::optional<ResourceId> ResourceIdOf(const wchar_t* value);
std::optional<ResourceId> ResourceIdOf(const char* value);
// "123", "#123" or a name, as the rc list writes it.
std::optional<ResourceId> ResourceIdOfText(const std::wstring& text);

struct ResourceKey {
  ResourceId type;
  ResourceId name;
  WORD language = 0;
  bool operator<(const ResourceKey& o) const {
    if (!(type == o.type)) return type < o.type;
    if (!(name == o.name)) return name < o.name;
    return language < o.language;
  }
};

using ResourceSet = std::map<ResourceKey, std::string>;

std::string EntryName(const ResourceKey& key);
std::optional<ResourceKey> KeyOfEntryName(const std::string& entry);

// An archive whose listing is checked when it is opened and whose entries are inflated only when
// asked for: a program reads the few resources it uses, not every one it carries.
class ResourceArchiveReader {
 public:
  struct Item {
    ResourceKey key;
    uint64_t index = 0;  // in the archive
    uint64_t size = 0;   // inflated, as the listing says
    bool stored = false;  // kept as it is: its bytes are all in the archive
  };

  // nullptr when the bytes are not a readable archive or an entry's sizes cannot be true.
  static std::unique_ptr<ResourceArchiveReader> Open(std::string archive);
  // The same over bytes that outlive the reader (a mapped file), which are not copied. An archive
  // of stored entries alone is listed from its central directory and read from its bytes; any
  // other is opened as Open opens it.
  static std::unique_ptr<ResourceArchiveReader> OpenInPlace(std::string_view archive);
  ~ResourceArchiveReader();
  ResourceArchiveReader(const ResourceArchiveReader&) = delete;
  ResourceArchiveReader& operator=(const ResourceArchiveReader&) = delete;

  // The resources, in key order.
  const std::vector<Item>& Items() const { return items_; }
  // An item's bytes; false when they do not inflate to what the listing says. Safe across threads.
  bool Read(const Item& item, std::string* out);
  // An item's bytes where they lie in an archive read in place, once their checksum is checked;
  // nothing when they do not lie there as they are (another kind of archive, or a damaged entry).
  std::optional<std::string_view> InPlace(const Item& item) const;

 private:
  ResourceArchiveReader(std::string owned, std::string_view archive);
  static std::unique_ptr<ResourceArchiveReader> Opened(std::unique_ptr<ResourceArchiveReader> reader);
  static std::unique_ptr<ResourceArchiveReader> Listed(std::string_view archive);

  const std::string owned_;       // the archive's bytes when the reader holds them itself
  const std::string_view bytes_;  // the bytes the archive reads from: kept as long as it is open
  struct zip* zip_ = nullptr;  // none when the entries are read from the bytes directly
  // Where the central directory places each entry read directly (by its index in the archive).
  struct Placed {
    uint64_t local = 0;  // its local header
    uint64_t name = 0;   // its name in the central directory
    uint32_t nameLength = 0, flags = 0, crc = 0;
  };
  std::vector<Placed> placed_;
  std::mutex mutex_;
  std::vector<Item> items_;
};

// Reads every resource of an archive's bytes; false when they are not a readable archive.
bool ReadResourceArchive(const std::string& archive, ResourceSet* out);
// Writes an archive of the set (the empty archive for an empty set).
bool WriteResourceArchive(const ResourceSet& set, std::string* out);

// Replaces everything after the image of a host file by an archive of the set, through a new
// file renamed over the old one (its mode and Windows attributes kept). Returns a Windows status.
DWORD RewriteResources(const std::string& hostPath, const ResourceSet& set);

}  // namespace winsim::detail
