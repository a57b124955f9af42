// version.dll over the resource area: a program's version is its RT_VERSION resource 1.
#include "resources/version_info.h"

#include "winsim/errors.h"
#include "winsim/libloader.h"
#include "winsim/winerror.h"

#include <cstring>
#include <sstream>

namespace winsim::detail {

namespace {

const char16_t kKey[] = u"VS_VERSION_INFO";
// wLength, wValueLength, wType, the key with its null, padding to a 32-bit boundary.
constexpr size_t kHeaderSize = 6 + sizeof kKey + 2;
// The key is 15 characters and a null, 32 bytes in all, so the header is 6 + 32 + 2 = 40 bytes.
static_assert(kHeaderSize % 4 == 0, "the fixed part starts on a 32-bit boundary");

// Stores the low byte first; the string must already reach at + 1, as nothing is appended.
void PutWord(std::string* out, size_t at, WORD value) {
  (*out)[at] = static_cast<char>(value & 0xFF);
  (*out)[at + 1] = static_cast<char>(value >> 8);
}

// Joins single bytes, so p needs no alignment.
WORD WordAt(const unsigned char* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<VS_FIXEDFILEINFO> FixedInfoOfVersionText(const std::string& text) {
  unsigned long parts[4];
  std::istringstream in(text);
  for (int i = 0; i < 4; ++i) {
    std::string part;
    // The digit check turns away the signs and spaces std::stoul would accept, and five characters
    // at most keep it from overflowing. "65536" passes here and fails the range check below. A
    // fifth part fails too, because the last read runs to the line's end and gets "4.5".
    if (!std::getline(in, part, i < 3 ? '.' : '\n') || part.empty() || part.size() > 5 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    parts[i] = std::stoul(part);
    if (parts[i] > 0xFFFF) return std::nullopt;
  }
  // One newline at the end is accepted, since getline consumes it; text after it is not.
  if (in.peek() != EOF) return std::nullopt;
  VS_FIXEDFILEINFO fixed = {};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  fixed.dwFileVersionMS = fixed.dwProductVersionMS = static_cast<DWORD>((parts[0] << 16) | parts[1]);
  fixed.dwFileVersionLS = fixed.dwProductVersionLS = static_cast<DWORD>((parts[2] << 16) | parts[3]);
  fixed.dwFileFlagsMask = 0x3F;
  fixed.dwFileOS = VOS_NT_WINDOWS32;
  fixed.dwFileType = VFT_APP;
  return fixed;
}

// The string starts zero-filled, which supplies the padding after the key. With the 52-byte fixed
// part wLength is 40 + 52 = 92.
std::string BuildVersionInfoBlock(const VS_FIXEDFILEINFO& fixed) {
  std::string out(kHeaderSize + sizeof fixed, '\0');
  PutWord(&out, 0, static_cast<WORD>(out.size()));
  PutWord(&out, 2, static_cast<WORD>(sizeof fixed));
  PutWord(&out, 4, 0);  // binary value
  // The count includes the key's terminating null.
  for (size_t i = 0; i < sizeof kKey / sizeof kKey[0]; ++i) PutWord(&out, 6 + 2 * i, static_cast<WORD>(kKey[i]));
  std::memcpy(&out[kHeaderSize], &fixed, sizeof fixed);
  return out;
}

// Answers a pointer into the block, not a copy, so it lasts only as long as the block does. The
// size is checked before any header field is read.
const VS_FIXEDFILEINFO* FixedInfoOfBlock(const void* block, size_t size) {
  const auto* p = static_cast<const unsigned char*>(block);
  if (!p || size < kHeaderSize + sizeof(VS_FIXEDFILEINFO)) return nullptr;
  const WORD length = WordAt(p);
  // The block may be shorter than the buffer, as when tables or padding follow, but must hold the
  // header and the fixed part.
  if (length > size || length < kHeaderSize + sizeof(VS_FIXEDFILEINFO)) return nullptr;
  if (WordAt(p + 2) != sizeof(VS_FIXEDFILEINFO)) return nullptr;
  for (size_t i = 0; i < sizeof kKey / sizeof kKey[0]; ++i)
    if (WordAt(p + 6 + 2 * i) != static_cast<WORD>(kKey[i])) return nullptr;
  const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(p + kHeaderSize);
  return fixed->dwSignature == VS_FFI_SIGNATURE ? fixed : nullptr;
}

namespace {

// The version resource of a file, read through the loader as data.
bool ReadVersionResource(LPCWSTR fileName, std::string* out) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HMODULE module = LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return false;
  bool ok = false;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION)) {
    HGLOBAL loaded = LoadResource(module, found);
    const DWORD size = SizeofResource(module, found);
    if (const void* data = loaded ? LockResource(loaded) : nullptr) {
      // Copied out because FreeLibrary below drops the module that owns these bytes.
      out->assign(static_cast<const char*>(data), size);
      ok = true;
    }
  }
  // Saved first, since FreeLibrary can set the last error itself.
  const DWORD error = GetLastError();
  FreeLibrary(module);
  if (!ok) SetLastError(error == ERROR_SUCCESS ? ERROR_RESOURCE_TYPE_NOT_FOUND : error);
  return ok;
}

}  // namespace

}  // namespace winsim::detail

using namespace winsim::detail;

// Reads the whole resource just to measure it, by the same path as GetFileVersionInfoW, so both
// see the same size while the file is unchanged.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle) *handle = 0;
  std::string block;
  if (!ReadVersionResource(fileName, &block)) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string block;
  if (!ReadVersionResource(fileName, &block)) return FALSE;
  // All or nothing: a short buffer is left untouched.
  if (length < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, LPUINT length) {
  if (!block || !subBlock || !buffer || !length) return FALSE;
  // Only the root query is answered, with the fixed part; string and variable paths fail. The
  // result points into the caller's block.
  if (std::wstring(subBlock) != L"\\") return FALSE;
  const auto* p = static_cast<const unsigned char*>(block);
  const WORD size = static_cast<WORD>(p[0] | (p[1] << 8));
  const VS_FIXEDFILEINFO* fixed = FixedInfoOfBlock(block, size);
  if (!fixed) return FALSE;
  *buffer = const_cast<VS_FIXEDFILEINFO*>(fixed);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
