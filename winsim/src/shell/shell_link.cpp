// The shell's link object: shortcut files in the shell's binary link format (a 76-byte header,
// the target's item list, the link information with the local path, the string data and a
// terminal extra-data block), written and read with the machine's file functions.
#include "winsim/shlink.h"

#include "internal/com_object.h"
#include "winsim/errors.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <string>
#include <vector>

const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

const CLSID kMyComputer = {0x20D04FE0, 0x3AEA, 0x1069, {0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D}};

// Bits of the header's flags field. The optional parts follow the header in the order of these
// bits, from the lowest up, and a part whose bit is clear is absent.
enum : uint32_t {
  HasLinkTargetIDList = 0x1,
  HasLinkInfo = 0x2,
  HasName = 0x4,
  HasRelativePath = 0x8,
  HasWorkingDir = 0x10,
  HasArguments = 0x20,
  HasIconLocation = 0x40,
  IsUnicode = 0x80,
};
// 76 bytes. Serialise must write exactly this much before the first optional part, and Parse
// rejects any other value.
const uint32_t kHeaderSize = 0x4C;
const uint32_t kVolumeIdAndLocalBasePath = 0x1;
const uint32_t kDriveFixed = 3;
const size_t kMaxString = 0xFFFF;  // a string's count is 16 bits

// Builds the file in memory, low byte first whatever the host's byte order: U32(0x4C) appends 4C
// 00 00 00.
struct Writer {
  std::string bytes;
  void U8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { U8(v & 0xFF), U8(v >> 8); }
  void U32(uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v)), U32(static_cast<uint32_t>(v >> 32)); }
  void Guid(const GUID& g) {
    U32(g.Data1), U16(g.Data2), U16(g.Data3);
    for (uint8_t b : g.Data4) U8(b);
  }
  void Raw(const std::string& s) { bytes += s; }
  // Overwrites bytes that are already there, for sizes known only once the content is written. The
  // position must lie within the text.
  void PutU16At(size_t at, uint16_t v) { bytes[at] = char(v & 0xFF), bytes[at + 1] = char(v >> 8); }
  void PutU32At(size_t at, uint32_t v) { PutU16At(at, v & 0xFFFF), PutU16At(at + 2, v >> 16); }
};

// Reads in the same byte order as Writer. After one read past the end, ok stays false and further
// reads give 0, so callers can read several fields and test ok once. The text is held by reference
// and must outlive the reader.
struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  bool Need(size_t n) {
    // Subtracting from the size avoids the overflow that at + n could have with a huge n. The last
    // test covers a position already beyond the end, where the subtraction itself would wrap.
    if (!ok || bytes.size() - at < n || at > bytes.size()) ok = false;
    return ok;
  }
  uint8_t U8() { return Need(1) ? static_cast<uint8_t>(bytes[at++]) : 0; }
  uint16_t U16() {
    // The low half gets its own statement because the language does not fix which operand of | is
    // evaluated first.
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  void Skip(size_t n) {
    if (Need(n)) at += n;
  }
};

uint64_t TimeOf(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Characters that the ANSI forms of a path cannot hold become "?", as a Windows code page would.
std::string Ansi(const std::wstring& text) {
  std::string out;
  // Gives one byte per wchar_t, so the offsets in LinkInfo can be worked out from the result's
  // size.
  for (wchar_t c : text) out.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// DOS date and time (UTC) of a file time, for the items of the target's path.
uint32_t DosDateTime(uint64_t fileTime) {
  // File times count 100-nanosecond steps from 1601; this is 1970 in those steps, and dividing the
  // rest by ten million gives seconds.
  const uint64_t kUnixEpoch = 116444736000000000ull;
  if (fileTime < kUnixEpoch) return 0;
  time_t seconds = static_cast<time_t>((fileTime - kUnixEpoch) / 10000000ull);
  struct tm t;
  // DOS dates start in 1980, and tm_year counts from 1900, hence 80. Earlier times become 0.
  if (!gmtime_r(&seconds, &t) || t.tm_year < 80) return 0;
  // Seven bits of year, four of month, five of day: 15 March 2024 is 44 << 9 | 3 << 5 | 15, or
  // 0x586F.
  uint16_t date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved to fit five bits: 10:30:20 is 10 << 11 | 30 << 5 | 10, or 0x53CA.
  uint16_t time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  // With the date in the low half, U32 writes the date before the time.
  return date | (uint32_t(time) << 16);
}

// The item list of a path "C:\a\b\file": My Computer, the volume, then one file-system item
// per component with its short (ANSI) name.
std::string ItemList(const std::wstring& path) {
  Writer w;
  // The size counts itself: 2 bytes, two single bytes and the 16-byte GUID make 0x14.
  w.U16(0x14), w.U8(0x1F), w.U8(0x50), w.Guid(kMyComputer);
  std::string volume = Ansi(path.substr(0, 2)) + "\\";
  // Padding the volume name to 22 bytes makes the item match the fixed size written next.
  volume.resize(22, '\0');
  w.U16(2 + 1 + 22), w.U8(0x2F), w.Raw(volume);
  std::wstring sofar = path.substr(0, 2);
  // Starts after the "C:\" part, so the path must begin with a drive and a backslash. Serialise
  // checks that before calling.
  size_t start = 3;
  while (start < path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring name = path.substr(start, end - start);
    sofar += L"\\" + name;
    start = end + 1;
    // Doubled backslashes give an empty name, which gets no item.
    if (name.empty()) continue;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    bool present = GetFileAttributesExW(sofar.c_str(), GetFileExInfoStandard, &info) != FALSE;
    // A component followed by more path must be a folder, even if it does not exist. The last one
    // is a folder only if a backslash follows it or the disk says so.
    bool folder = end < path.size() || (present && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY));
    std::string shortName = Ansi(name);
    shortName.push_back('\0');
    // Keeps the name at an even length: "a.txt" with its NUL is 6 bytes, while "ab.txt" takes 7
    // and is padded to 8.
    if (shortName.size() % 2) shortName.push_back('\0');
    size_t itemStart = w.bytes.size();
    // The size is a placeholder until the name is written. For "a.txt" it becomes 20: 14 bytes of
    // fixed fields and 6 of name.
    w.U16(0);
    w.U8(folder ? 0x31 : 0x32), w.U8(0);
    w.U32(present && !folder ? info.nFileSizeLow : 0);
    w.U32(present ? DosDateTime(TimeOf(info.ftLastWriteTime)) : 0);
    w.U16(static_cast<uint16_t>(present ? info.dwFileAttributes : (folder ? FILE_ATTRIBUTE_DIRECTORY : 0)));
    w.Raw(shortName);
    w.PutU16At(itemStart, static_cast<uint16_t>(w.bytes.size() - itemStart));
  }
  // An item of size zero ends the list.
  w.U16(0);
  return w.bytes;
}

std::string LinkInfo(const std::wstring& path) {
  // Nine 32-bit fields make 0x24 bytes. A header this long tells readers that the two Unicode
  // offsets are present.
  const uint32_t headerSize = 0x24;
  Writer volume;
  // The volume part is 0x11 bytes: four 32-bit fields and, at offset 0x10, an empty label of one
  // NUL.
  volume.U32(0x11), volume.U32(kDriveFixed), volume.U32(0x1D0C0000), volume.U32(0x10), volume.U8(0);
  std::string localAnsi = Ansi(path) + std::string(1, '\0');
  // The local path holds the whole target, so the suffix that readers append to it is empty in
  // both forms.
  std::string suffixAnsi(1, '\0');
  std::string localUnicode = winsim::ToUtf16LeBytes(path) + std::string(2, '\0');
  std::string suffixUnicode(2, '\0');
  // Offsets count from the start of the block. For C:\a.txt the volume is at 36, the ANSI path at
  // 53, its suffix at 62, the Unicode path at 63 and its suffix at 81, for a total of 83 bytes.
  uint32_t volumeAt = headerSize;
  uint32_t localAt = volumeAt + static_cast<uint32_t>(volume.bytes.size());
  uint32_t suffixAt = localAt + static_cast<uint32_t>(localAnsi.size());
  uint32_t localUnicodeAt = suffixAt + static_cast<uint32_t>(suffixAnsi.size());
  uint32_t suffixUnicodeAt = localUnicodeAt + static_cast<uint32_t>(localUnicode.size());
  uint32_t total = suffixUnicodeAt + static_cast<uint32_t>(suffixUnicode.size());
  Writer w;
  w.U32(total), w.U32(headerSize), w.U32(kVolumeIdAndLocalBasePath), w.U32(volumeAt), w.U32(localAt), w.U32(0),
      w.U32(suffixAt), w.U32(localUnicodeAt), w.U32(suffixUnicodeAt);
  // These must be appended in the order in which the offsets were added up.
  w.Raw(volume.bytes), w.Raw(localAnsi), w.Raw(suffixAnsi), w.Raw(localUnicode), w.Raw(suffixUnicode);
  return w.bytes;
}

void StringData(Writer& w, const std::wstring& text) {
  std::u16string units = winsim::ToUtf16(text);
  // The count is in UTF-16 units, which can exceed the number of wchar_t where those are wider.
  // CheckedString has limited the fields written here to what 16 bits hold. No terminator follows.
  w.U16(static_cast<uint16_t>(units.size()));
  w.Raw(winsim::ToUtf16LeBytes(text));
}

std::wstring ReadStringData(Reader& r, bool unicode) {
  uint16_t count = r.U16();
  // The count is in characters, so Unicode text takes twice as many bytes.
  size_t bytes = unicode ? count * 2u : count;
  // A text running past the end also marks the reader as failed, which makes Parse return false.
  if (!r.Need(bytes)) return std::wstring();
  std::wstring text = unicode ? winsim::FromUtf16LeBytes(r.bytes.data() + r.at, bytes)
                              : winsim::FromUtf8(r.bytes.substr(r.at, bytes));
  r.at += bytes;
  return text;
}

// A NUL-terminated text inside the block [begin, end).
std::string CString(const std::string& bytes, size_t at, size_t end) {
  if (at >= end) return std::string();
  size_t stop = bytes.find('\0', at);
  // Text without a NUL inside the block is cut at the block's end instead of running into the data
  // after it.
  if (stop == std::string::npos || stop > end) stop = end;
  return bytes.substr(at, stop - at);
}

std::wstring UnicodeCString(const std::string& bytes, size_t at, size_t end) {
  // Moves two bytes at a time and stops at a pair of zeros. Testing stop + 1 keeps both bytes of a
  // unit inside the block.
  size_t stop = at;
  while (stop + 1 < end && (bytes[stop] || bytes[stop + 1])) stop += 2;
  return at < end ? winsim::FromUtf16LeBytes(bytes.data() + at, stop - at) : std::wstring();
}

HRESULT CopyOut(const std::wstring& text, LPWSTR out, int size) {
  if (!out || size <= 0) return E_INVALIDARG;
  // The size includes the terminator, so longer text is cut and still succeeds: "notes" into a
  // buffer of 4 gives "not".
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
  return S_OK;
}

HRESULT CheckedString(LPCWSTR in, std::wstring& field) {
  if (!in) return E_INVALIDARG;
  std::wstring text(in);
  // Measured in UTF-16 units, as StringData will count them. A refused text leaves the field as it
  // was.
  if (winsim::ToUtf16(text).size() > kMaxString) return E_INVALIDARG;
  field = text;
  return S_OK;
}

// Holds a shortcut's fields in memory. Setters change them and mark the object dirty, Save turns
// them into bytes through Serialise, and Load fills them from a file through Parse. Both
// interfaces share one reference count.
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // IUnknown is always answered through the IShellLinkW base, so a caller comparing IUnknown
    // pointers sees one object. IPersist can be reached through IPersistFile alone.
    if (iid == IID_IUnknown || iid == IID_IShellLinkW) {
      *object = static_cast<IShellLinkW*>(this);
    } else if (iid == IID_IPersistFile || iid == IID_IPersist) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // The find data is filled in before the path is copied, so it is set even if the path buffer is
  // refused. It comes from the stored fields, not from the disk.
  HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* data, DWORD) override {
    if (data) {
      std::memset(data, 0, sizeof *data);
      data->dwFileAttributes = attributes_;
      data->nFileSizeLow = fileSize_;
      size_t slash = target_.find_last_of(L'\\');
      std::wstring name = slash == std::wstring::npos ? target_ : target_.substr(slash + 1);
      // The copy stops one short of the array, and the memset above has already put a NUL there.
      std::wcsncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
    }
    HRESULT hr = CopyOut(target_, file, size);
    // An object without a target gives an empty string and S_FALSE.
    return FAILED(hr) ? hr : (target_.empty() ? S_FALSE : S_OK);
  }
  HRESULT GetDescription(LPWSTR name, int size) override { return CopyOut(description_, name, size); }
  HRESULT SetDescription(LPCWSTR name) override { return Changed(CheckedString(name, description_)); }
  HRESULT GetWorkingDirectory(LPWSTR dir, int size) override { return CopyOut(workingDir_, dir, size); }
  HRESULT SetWorkingDirectory(LPCWSTR dir) override { return Changed(CheckedString(dir, workingDir_)); }
  HRESULT GetArguments(LPWSTR args, int size) override { return CopyOut(arguments_, args, size); }
  HRESULT SetArguments(LPCWSTR args) override { return Changed(CheckedString(args, arguments_)); }
  HRESULT GetShowCmd(int* showCommand) override {
    if (!showCommand) return E_POINTER;
    *showCommand = show_;
    return S_OK;
  }
  HRESULT SetShowCmd(int showCommand) override {
    show_ = showCommand;
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetIconLocation(LPWSTR iconPath, int size, int* icon) override {
    if (!icon) return E_POINTER;
    *icon = iconIndex_;
    return CopyOut(iconPath_, iconPath, size);
  }
  HRESULT SetIconLocation(LPCWSTR iconPath, int icon) override {
    // A null path means no icon file. The index changes only if the path is accepted, so the two
    // stay in step.
    HRESULT hr = CheckedString(iconPath ? iconPath : L"", iconPath_);
    if (SUCCEEDED(hr)) iconIndex_ = icon;
    return Changed(hr);
  }
  HRESULT SetPath(LPCWSTR file) override {
    if (!file || !*file) return E_INVALIDARG;
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(file, MAX_PATH, full, nullptr);
    // A return of MAX_PATH or more is the size needed rather than a length written, so the path
    // did not fit. The old target is kept.
    if (n == 0 || n >= MAX_PATH) return E_INVALIDARG;
    target_ = full;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (GetFileAttributesExW(full, GetFileExInfoStandard, &info)) {
      attributes_ = info.dwFileAttributes;
      fileSize_ = info.nFileSizeLow;
      created_ = TimeOf(info.ftCreationTime), accessed_ = TimeOf(info.ftLastAccessTime),
      written_ = TimeOf(info.ftLastWriteTime);
    } else {
      // Clears what was known of the previous target, so its size and times are not saved with the
      // new path.
      attributes_ = 0, fileSize_ = 0, created_ = accessed_ = written_ = 0;
    }
    dirty_ = true;
    // As the shell: a target that is not there is kept, and the caller told so.
    return attributes_ ? S_OK : S_FALSE;
  }

  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(LPCOLESTR fileName, DWORD) override {
    if (!fileName) return E_INVALIDARG;
    std::string bytes;
    if (HRESULT hr = ReadAll(fileName, bytes); FAILED(hr)) return hr;
    // Parsing into a second object leaves this one untouched if the file is malformed. It lives on
    // the stack and its count stays at one, so Release does not delete it.
    ShellLink parsed;
    if (!parsed.Parse(bytes)) return E_FAIL;
    // Fields absent from the file arrive with their defaults and replace the old values. A field
    // added to the class must be copied here as well.
    target_ = parsed.target_, description_ = parsed.description_, workingDir_ = parsed.workingDir_;
    arguments_ = parsed.arguments_, iconPath_ = parsed.iconPath_, iconIndex_ = parsed.iconIndex_;
    show_ = parsed.show_, attributes_ = parsed.attributes_, fileSize_ = parsed.fileSize_;
    created_ = parsed.created_, accessed_ = parsed.accessed_, written_ = parsed.written_;
    file_ = fileName;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(LPCOLESTR fileName, BOOL remember) override {
    // A null name saves to the remembered file, which Load or an earlier Save has set.
    std::wstring path = fileName ? std::wstring(fileName) : file_;
    if (path.empty()) return E_INVALIDARG;
    // The bytes are ready before the file is opened, since CREATE_ALWAYS empties an existing one.
    std::string bytes = Serialise();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Read before CloseHandle, which could change it.
    DWORD error = GetLastError();
    CloseHandle(h);
    // A write that succeeds but stores fewer bytes has no error code of its own, so a write fault
    // is reported.
    if (!ok || written != bytes.size()) return HRESULT_FROM_WIN32(ok ? ERROR_WRITE_FAULT : error);
    // Saving a copy under another name without remember keeps both the current file and the dirty
    // state.
    if (remember || !fileName) {
      file_ = path;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* fileName) override {
    if (!fileName) return E_POINTER;
    *fileName = nullptr;
    // S_FALSE with a null name means that the object has not been loaded or saved under a name
    // yet.
    if (file_.empty()) return S_FALSE;
    *fileName = static_cast<LPOLESTR>(CoTaskMemAlloc((file_.size() + 1) * sizeof(wchar_t)));
    if (!*fileName) return E_OUTOFMEMORY;
    std::wcscpy(*fileName, file_.c_str());
    return S_OK;
  }

 private:
  // Passes the result through and marks the object dirty only on success, so a refused value does
  // not ask for a save.
  HRESULT Changed(HRESULT hr) {
    if (SUCCEEDED(hr)) dirty_ = true;
    return hr;
  }

  static HRESULT ReadAll(const std::wstring& path, std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    DWORD size = GetFileSize(h, nullptr);
    // A shortcut holds a few paths: anything far larger is not one.
    if (size == INVALID_FILE_SIZE || size > (1u << 20)) {
      CloseHandle(h);
      return E_FAIL;
    }
    bytes.assign(size, '\0');
    DWORD read = 0;
    BOOL ok = ReadFile(h, bytes.data(), size, &read, nullptr);
    CloseHandle(h);
    // A short read counts as failure, as the rest of the buffer would still be zeros.
    if (!ok || read != size) return E_FAIL;
    return S_OK;
  }

  std::string Serialise() const {
    uint32_t flags = IsUnicode;
    // ItemList and LinkInfo need a drive path such as C:\a. For any other form both parts are left
    // out and their flags stay clear.
    bool hasTarget = target_.size() >= 3 && target_[1] == L':' && target_[2] == L'\\';
    if (hasTarget) flags |= HasLinkTargetIDList | HasLinkInfo;
    if (!description_.empty()) flags |= HasName;
    if (!workingDir_.empty()) flags |= HasWorkingDir;
    if (!arguments_.empty()) flags |= HasArguments;
    if (!iconPath_.empty()) flags |= HasIconLocation;
    Writer w;
    // The header is 76 bytes: 28 on this line, 24 of times, 12 for size, icon and show command,
    // and 12 of zeros.
    w.U32(kHeaderSize), w.Guid(CLSID_ShellLink), w.U32(flags), w.U32(attributes_);
    w.U64(created_), w.U64(accessed_), w.U64(written_);
    w.U32(fileSize_), w.U32(static_cast<uint32_t>(iconIndex_)), w.U32(static_cast<uint32_t>(show_));
    w.U16(0), w.U16(0), w.U32(0), w.U32(0);
    if (hasTarget) {
      std::string items = ItemList(target_);
      // The size covers the closing zero item too, so Parse can skip the whole list by it.
      w.U16(static_cast<uint16_t>(items.size())), w.Raw(items);
      w.Raw(LinkInfo(target_));
    }
    // Strings carry no tag, so this order must match the order in which Parse reads them.
    if (flags & HasName) StringData(w, description_);
    if (flags & HasWorkingDir) StringData(w, workingDir_);
    if (flags & HasArguments) StringData(w, arguments_);
    if (flags & HasIconLocation) StringData(w, iconPath_);
    w.U32(0);  // terminal block
    return w.bytes;
  }

  // Reads the layout that Serialise writes. It can fail with some fields already set, which is why
  // Load runs it on a scratch object.
  bool Parse(const std::string& bytes) {
    Reader r{bytes};
    if (r.U32() != kHeaderSize) return false;
    GUID clsid{};
    clsid.Data1 = r.U32(), clsid.Data2 = r.U16(), clsid.Data3 = r.U16();
    for (auto& b : clsid.Data4) b = r.U8();
    if (!r.ok || clsid != CLSID_ShellLink) return false;
    uint32_t flags = r.U32();
    attributes_ = r.U32();
    created_ = r.U32() | (uint64_t(r.U32()) << 32);
    accessed_ = r.U32() | (uint64_t(r.U32()) << 32);
    written_ = r.U32() | (uint64_t(r.U32()) << 32);
    fileSize_ = r.U32();
    iconIndex_ = static_cast<int>(r.U32());
    show_ = static_cast<int>(r.U32());
    // The 12 bytes that Serialise fills with zeros.
    r.Skip(12);
    // The target is taken from the link information, so the item list is just stepped over.
    if (flags & HasLinkTargetIDList) r.Skip(r.U16());
    if (flags & HasLinkInfo) {
      size_t start = r.at;
      uint32_t size = r.U32();
      // Seven 32-bit fields, 0x1C bytes, are the least a block can have. Its claimed size must
      // also fit in what is left of the file, because the offsets below are limited by it.
      if (!r.ok || size < 0x1C || bytes.size() - start < size) return false;
      size_t end = start + size;
      uint32_t headerSize = r.U32();
      uint32_t infoFlags = r.U32();
      r.Skip(4);
      uint32_t localAt = r.U32();
      r.Skip(4);
      uint32_t suffixAt = r.U32();
      // Shorter headers have no Unicode offsets; zero then selects the ANSI path.
      uint32_t localUnicodeAt = headerSize >= 0x24 ? r.U32() : 0;
      uint32_t suffixUnicodeAt = headerSize >= 0x24 ? r.U32() : 0;
      if (!r.ok) return false;
      if (infoFlags & kVolumeIdAndLocalBasePath) {
        // The Unicode path is preferred because Ansi replaces characters outside ASCII with "?".
        if (localUnicodeAt)
          target_ = UnicodeCString(bytes, start + localUnicodeAt, end) +
                    (suffixUnicodeAt ? UnicodeCString(bytes, start + suffixUnicodeAt, end) : std::wstring());
        else
          target_ = winsim::FromUtf8(CString(bytes, start + localAt, end) + CString(bytes, start + suffixAt, end));
      }
      // Continues after the block by its stated size, whatever it held beyond the fields read
      // here.
      r.at = end;
    }
    bool unicode = flags & IsUnicode;
    if (flags & HasName) description_ = ReadStringData(r, unicode);
    // The relative path is not kept, but it must be read to reach the strings after it.
    if (flags & HasRelativePath) ReadStringData(r, unicode);
    if (flags & HasWorkingDir) workingDir_ = ReadStringData(r, unicode);
    if (flags & HasArguments) arguments_ = ReadStringData(r, unicode);
    if (flags & HasIconLocation) iconPath_ = ReadStringData(r, unicode);
    // Catches any read that ran past the end since the last check, including a cut string.
    return r.ok;
  }

  std::atomic<ULONG> refs_{1};
  std::wstring target_, description_, workingDir_, arguments_, iconPath_, file_;
  int iconIndex_ = 0;
  int show_ = SW_SHOWNORMAL;
  // Attributes of zero mean that SetPath did not find the target, and it returns S_FALSE then.
  uint32_t attributes_ = 0, fileSize_ = 0;
  uint64_t created_ = 0, accessed_ = 0, written_ = 0;
  bool dirty_ = false;
};

}  // namespace

namespace winsim::detail {

HRESULT CreateShellLink(REFIID iid, void** object) {
  auto* link = new (std::nothrow) ShellLink();
  if (!link) return E_OUTOFMEMORY;
  // The query adds the caller's reference and the Release below drops the creator's, so an
  // unsupported interface deletes the object and returns the error.
  HRESULT hr = link->QueryInterface(iid, object);
  link->Release();
  return hr;
}

}  // namespace winsim::detail
