// The modules whose resources can be read: the running image and files loaded as data.
#include "winsim/resources.h"

#include "internal/files.h"
#include "internal/host.h"
#include "internal/image_layout.h"
#include "internal/modules.h"
#include "resources/archive.h"
#include "winsim/errors.h"
#include "winsim/machine.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsim::detail {

namespace {

struct Entry {
  ResourceArchiveReader::Item item;
  std::once_flag inflated;
  bool readable = false;
  std::string data;        // inflated or copied here, unless
  std::string_view bytes;  // the bytes lie where the archive does, as they are: there
};

struct Module {
  bool hasArchive = false;
  std::unique_ptr<ResourceArchiveReader> archive;
  std::vector<std::unique_ptr<Entry>> entries;  // in key order; HRSRC is an Entry*
};

std::mutex g_mutex;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
// data-file modules and, once read, the image
std::map<HMODULE, std::shared_ptr<Module>>& g_modules = *new std::map<HMODULE, std::shared_ptr<Module>>;
uintptr_t g_nextBase = 0x10000000;

// A module over an archive opened from its file; nullptr (status set) when the archive is unreadable.
std::shared_ptr<Module> ModuleOver(bool hasArchive, std::unique_ptr<ResourceArchiveReader> archive, DWORD* status) {
  auto module = std::make_shared<Module>();
  if (hasArchive) {
    if (!archive) {
      *status = ERROR_BAD_EXE_FORMAT;
      return nullptr;
    }
    module->archive = std::move(archive);
    module->hasArchive = true;
    for (const auto& item : module->archive->Items()) {
      module->entries.push_back(std::make_unique<Entry>());
      module->entries.back()->item = item;
    }
  }
  *status = ERROR_SUCCESS;
  return module;
}

// Reads a program file's resources. status: ERROR_SUCCESS, or why the file is no program of ours.
std::shared_ptr<Module> ReadModule(const std::string& hostPath, DWORD* status) {
  std::string head, archive;
  auto layout = ReadImageArchive(hostPath, &head, &archive);
  if (!layout) {
    *status = errno == ENOENT ? MissingStatus(hostPath) : ErrnoToWin32(errno);
    return nullptr;
  }
  if (head.size() < 4 || std::memcmp(head.data(), "\x7f" "ELF", 4) != 0) {
    *status = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  return ModuleOver(layout->hasArchive, layout->hasArchive ? ResourceArchiveReader::Open(std::move(archive)) : nullptr,
                    status);
}

// The running image's resources, read where its file is mapped, as Windows reads a module's: only
// the pages of what is used are read, and opening the archive copies nothing. The file of a
// running program cannot be written or truncated, and one renamed over it leaves this one as it was.
std::shared_ptr<Module> MapRunningImage(DWORD* status) {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *status = ErrnoToWin32(errno);
    return nullptr;
  }
  struct stat st;
  void* mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) {
    *status = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  // Mapped for as long as the process runs: the image's archive reads from it.
  const std::string_view bytes(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size));
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
    *status = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  const ImageLayout layout = FindImageLayout(bytes);
  return ModuleOver(layout.hasArchive,
                    layout.hasArchive ? ResourceArchiveReader::OpenInPlace(bytes.substr(
                                            layout.imageEnd, layout.archiveEnd - layout.imageEnd))
                                      : nullptr,
                    status);
}

std::shared_ptr<Module> ModuleOf(HMODULE handle) {
  if (!handle) handle = ImageModule();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_modules.find(handle);
  if (it != g_modules.end()) return it->second;
  if (handle != ImageModule()) return nullptr;
  // The running image reads its own file once; its data live as long as the process.
  DWORD status = ERROR_SUCCESS;
  auto module = MapRunningImage(&status);
  if (!module) module = std::make_shared<Module>();
  g_modules[handle] = module;
  return module;
}

// Languages in the order a lookup without a language tries them.
std::vector<WORD> LanguageRanking() {
  std::vector<WORD> order;
  auto push = [&](unsigned lang) {
    WORD l = static_cast<WORD>(lang);
    for (WORD o : order)
      if (o == l) return;
    order.push_back(l);
  };
  auto pushWithNeutral = [&](const char* pointer) {
    nlohmann::json value = MachineFact(pointer, 1033);
    unsigned lang = value.is_number_unsigned() ? value.get<unsigned>() & 0xFFFF : 1033;
    push(lang);
    push(MAKELANGID(PRIMARYLANGID(lang), SUBLANG_NEUTRAL));
  };
  push(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  pushWithNeutral("/locale/ui");
  pushWithNeutral("/locale/user");
  pushWithNeutral("/locale/system");
  push(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  push(MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL));
  push(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
  push(MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT));
  return order;
}

HRSRC Find(HMODULE handle, LPCWSTR type, LPCWSTR name, WORD language) {
  auto typeId = ResourceIdOf(type);
  auto nameId = ResourceIdOf(name);
  if (!typeId || !nameId) {
    SetLastError(!typeId ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto module = ModuleOf(handle);
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (module->entries.empty()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  std::map<WORD, Entry*> languages;
  for (auto& e : module->entries) {
    const ResourceKey& key = e->item.key;
    if (!(key.type == *typeId)) continue;
    typeSeen = true;
    if (key.name == *nameId) languages[key.language] = e.get();
  }
  if (!typeSeen) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (languages.empty()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::vector<WORD> order;
  if (language != MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)) {
    order = {language, static_cast<WORD>(MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL))};
  } else {
    order = LanguageRanking();
  }
  for (WORD l : order) {
    auto it = languages.find(l);
    if (it != languages.end()) return reinterpret_cast<HRSRC>(it->second);
  }
  if (language == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL))
    return reinterpret_cast<HRSRC>(languages.begin()->second);
  SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
  return nullptr;
}

Entry* EntryOf(HMODULE handle, HRSRC resource, std::shared_ptr<Module>* owner = nullptr) {
  auto module = ModuleOf(handle);
  if (!module || !resource) return nullptr;
  for (auto& e : module->entries)
    if (reinterpret_cast<HRSRC>(e.get()) == resource) {
      if (owner) *owner = module;
      return e.get();
    }
  return nullptr;
}

}  // namespace

}  // namespace winsim::detail

using namespace winsim::detail;

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return Find(module, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  return Find(module, type, name, language);
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<Module> owner;
  Entry* entry = EntryOf(module, resource, &owner);
  if (!entry) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Checked on first use, and read where the module's archive lies (the running image's mapping)
  // when its bytes are stored there as they are, else inflated; then kept as long as the module:
  // its address stays valid.
  std::call_once(entry->inflated, [&] {
    // Windows places every resource on a DWORD boundary and callers read structures straight
    // from it (a version block's fixed part): bytes that lie unaligned in the archive are copied.
    auto inPlace = owner->archive->InPlace(entry->item);
    if (inPlace && reinterpret_cast<uintptr_t>(inPlace->data()) % 8 == 0) {
      entry->bytes = *inPlace;
      entry->readable = true;
    } else {
      entry->readable = owner->archive->Read(entry->item, &entry->data);
      entry->bytes = entry->data;
    }
  });
  if (!entry->readable) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Windows hands out the data's address, in the module's read-only pages; an empty resource
  // still has one.
  return static_cast<HGLOBAL>(const_cast<char*>(entry->bytes.data() ? entry->bytes.data() : entry->data.data()));
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  Entry* entry = EntryOf(module, resource);
  if (!entry) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(entry->item.size);
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  const DWORD dataFlags =
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if (file || !fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Search flags alone load the library; the system gained them with Windows 8.
  if (!(flags & dataFlags) && flags && !(flags & ~kLoadLibrarySearchFlags)) {
    auto major = winsim::MachineFact("/os/major", 10), minor = winsim::MachineFact("/os/minor", 0);
    DWORD ma = major.is_number() ? major.get<DWORD>() : 10, mi = minor.is_number() ? minor.get<DWORD>() : 0;
    if (ma < 6 || (ma == 6 && mi < 2)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return LoadLibrarySearching(fileName, flags);
  }
  if (!(flags & dataFlags) || (flags & ~dataFlags)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto path = Resolve(fileName);
  if (!path) return nullptr;
  DWORD status = ERROR_SUCCESS;
  auto module = ReadModule(path->host, &status);
  if (!module) {
    SetLastError(status);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Windows marks data-file modules in the handle's low bits: 1 data file, 2 image resource.
  uintptr_t base = g_nextBase;
  g_nextBase += 0x10000;
  base |= (flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) && !(flags & ~LOAD_LIBRARY_AS_IMAGE_RESOURCE) ? 2 : 1;
  HMODULE handle = reinterpret_cast<HMODULE>(base);
  g_modules[handle] = module;
  return handle;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == ImageModule() || module == NtdllModule() || module == Kernel32Module()) return TRUE;
  if (FreeHostLibrary(module)) return TRUE;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (module && g_modules.erase(module)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
