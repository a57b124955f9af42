/*
 * Carries out registry operations through small helpers that take a ready access mask; the public
 * methods differ mainly in whether they add a view flag to it. An opened handle belongs to the
 * helper that opened it and is closed before returning or throwing a registry status. Reading
 * opens an existing key and fails if there is none, whereas saving creates the key. DeleteSection
 * works recursively, with a single retry for each key.
 */
#include "Registry.h"

#include <boost/exception/get_error_info.hpp>

#include <memory>

namespace WinCommon {

namespace {

// The caller must close the returned handle. After a failure there is none to close, so the status
// is thrown directly.
HKEY OpenKey(HKEY root, const std::wstring& key, REGSAM mask) {
  HKEY opened = nullptr;
  LONG status = RegOpenKeyExW(root, key.c_str(), 0, mask, &opened);
  if (status != ERROR_SUCCESS) WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));
  return opened;
}

// Opens the key if it exists, otherwise creates it along with missing parents; non-volatile keys
// survive a restart.
HKEY CreateKey(HKEY root, const std::wstring& key, REGSAM mask) {
  HKEY created = nullptr;
  LONG status = RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, mask, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));
  return created;
}

bool KeyExistsWith(HKEY root, const std::wstring& key, REGSAM mask) {
  HKEY opened = nullptr;
  LONG status = RegOpenKeyExW(root, key.c_str(), 0, mask, &opened);
  // Just this status means absence. Others, such as denied access, throw, so false is not mistaken
  // for "cannot see it".
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));
  RegCloseKey(opened);
  return true;
}

// A missing key throws here, and false is kept for a missing value. Callers unsure of the key ask
// KeyExists or KeyExistsEx first, with the same view.
bool ValueExistWith(HKEY root, const std::wstring& key, const std::wstring& name, REGSAM mask) {
  HKEY opened = OpenKey(root, key, mask);
  LONG status = RegQueryValueExW(opened, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) {
    RegCloseKey(opened);
    return false;
  }
  if (status != ERROR_SUCCESS) Registry::ThrowRegistryException(opened, status);
  RegCloseKey(opened);
  return true;
}

void LoadIntWith(HKEY root, const wchar_t* key, const wchar_t* name, int& out, REGSAM mask) {
  HKEY opened = OpenKey(root, key, mask);
  DWORD type = REG_DWORD;
  // The limit is four bytes: a longer value, such as a REG_QWORD, fails with ERROR_MORE_DATA and
  // is thrown.
  DWORD size = sizeof(int);
  LONG status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<LPBYTE>(&out), &size);
  if (status != ERROR_SUCCESS) Registry::ThrowRegistryException(opened, status);
  RegCloseKey(opened);
}

// Reads twice, first for the size in bytes and then for the data.
void LoadStringWith(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out, REGSAM mask) {
  HKEY opened = OpenKey(root, key, mask);
  DWORD type = REG_SZ;
  DWORD size = 0;
  LONG status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) Registry::ThrowRegistryException(opened, status);
  // An empty value leaves out as it was, so the caller's initial text acts as a default.
  if (size == 0) {
    RegCloseKey(opened);
    return;
  }
  // One more character than the data holds, so that text stored without its NUL ends too.
  const size_t chars = size / sizeof(wchar_t) + 1;
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[chars]());
  // size still holds the first answer, so a value that has grown in between fails with
  // ERROR_MORE_DATA instead of being cut.
  status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.get()), &size);
  if (status != ERROR_SUCCESS || size == 0) Registry::ThrowRegistryException(opened, status);
  buffer[chars - 1] = L'\0';
  // Copies up to the first NUL, so of a value made of several strings just the first arrives.
  out.assign(buffer.get());
  RegCloseKey(opened);
}

// Shared by the Save methods. Size is in bytes, and for text it must include the NUL.
void SetValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size,
              REGSAM mask) {
  HKEY created = CreateKey(root, key, mask);
  LONG status = RegSetValueExW(created, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) Registry::ThrowRegistryException(created, status);
  RegCloseKey(created);
}

}  // namespace

// Without a flag, Windows picks the view that matches the process itself.
REGSAM Registry::ViewFlag(CapacityKey view) {
  switch (view) {
    case Key64: return KEY_WOW64_64KEY;
    case Key32: return KEY_WOW64_32KEY;
    default: return 0;
  }
}

// The status travels as an argument, so closing the key cannot disturb the code that is thrown.
void Registry::ThrowRegistryException(HKEY key, LONG status) {
  RegCloseKey(key);
  WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));
}

bool Registry::KeyExists(HKEY root, const std::wstring& key) { return KeyExistsWith(root, key, KEY_READ); }

bool Registry::KeyExistsEx(HKEY root, const std::wstring& key, CapacityKey view) {
  return KeyExistsWith(root, key, KEY_READ | ViewFlag(view));
}

bool Registry::ValueExist(HKEY root, const std::wstring& key, const std::wstring& name) {
  return ValueExistWith(root, key, name, KEY_READ);
}

bool Registry::ValueExistEx(HKEY root, const std::wstring& key, const std::wstring& name, CapacityKey view) {
  return ValueExistWith(root, key, name, KEY_READ | ViewFlag(view));
}

void Registry::LoadInt(HKEY root, const wchar_t* key, const wchar_t* name, int& out) {
  LoadIntWith(root, key, name, out, KEY_READ);
}

void Registry::LoadIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int& out, CapacityKey view) {
  LoadIntWith(root, key, name, out, KEY_READ | ViewFlag(view));
}

void Registry::LoadStringW(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out) {
  LoadStringWith(root, key, name, out, KEY_READ);
}

void Registry::LoadStringEx(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out,
                            CapacityKey view) {
  LoadStringWith(root, key, name, out, KEY_READ | ViewFlag(view));
}

void Registry::SaveIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int data, CapacityKey view) {
  SetValue(root, key, name, REG_DWORD, &data, sizeof data, KEY_WRITE | ViewFlag(view));
}

void Registry::SaveString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& data) {
  // Cut at an embedded NUL, so the value ends with exactly one.
  const DWORD bytes = static_cast<DWORD>((std::wcslen(data.c_str()) + 1) * sizeof(wchar_t));
  SetValue(root, key, name, REG_SZ, data.c_str(), bytes, KEY_WRITE);
}

void Registry::SaveULong(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t data) {
  SetValue(root, key, name, REG_QWORD, &data, sizeof data, KEY_WRITE);
}

// Needs an existing key and value; if either is missing, the status is thrown.
void Registry::DeleteKey(HKEY root, const wchar_t* key, const wchar_t* name) {
  HKEY opened = OpenKey(root, key, KEY_WRITE);
  LONG status = RegDeleteValueW(opened, name);
  if (status != ERROR_SUCCESS) ThrowRegistryException(opened, status);
  RegCloseKey(opened);
}

// Recursion comes back through here, so each subkey starts with a retry of its own.
void Registry::DeleteSection(HKEY root, const std::wstring& key) { DeleteSectionPass(root, key, false); }

// RegDeleteKeyW refuses a key that has subkeys, so a first attempt settles leaves at once.
// Otherwise the children are deleted one by one and the key is tried again.
void Registry::DeleteSectionPass(HKEY root, const std::wstring& key, bool retried) {
  if (RegDeleteKeyW(root, key.c_str()) == ERROR_SUCCESS) return;
  HKEY opened = nullptr;
  LONG status = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened);
  // The key was missing from the start or vanished after the attempt above; either way the goal is
  // reached.
  if (status == ERROR_FILE_NOT_FOUND) return;
  if (status != ERROR_SUCCESS) WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));

  wchar_t name[MAX_PATH];
  DWORD length = MAX_PATH;
  status = RegEnumKeyExW(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryException(opened, status);
  for (;;) {
    try {
      // Each deletion moves the remaining subkeys down, so index 0 is read again each time. With
      // children B and C, going on to index 1 after deleting B would miss C.
      DeleteSection(root, key + L"\\" + name);
    } catch (const WinException& e) {
      // The registry reports through its status, not the thread's last error: pass the child's own code on.
      const DWORD* code = boost::get_error_info<win_error_>(e);
      // Each level of the recursion holds its own handle, which must be closed before the error
      // goes further up.
      RegCloseKey(opened);
      WINCOMMON_THROW_WIN_ERROR(code ? *code : static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // The call replaces length with that of the name it found; without a reset, a longer next name
    // would not fit.
    length = MAX_PATH;
    status = RegEnumKeyExW(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) ThrowRegistryException(opened, status);
  }
  RegCloseKey(opened);

  status = RegDeleteKeyW(root, key.c_str());
  if (status == ERROR_SUCCESS) return;
  // A subkey may have appeared meanwhile: one more pass, not an endless chase.
  if (status == ERROR_ACCESS_DENIED && !retried) return DeleteSectionPass(root, key, true);
  WINCOMMON_THROW_WIN_ERROR(static_cast<DWORD>(status));
}

// Returns the names of the values, not their data; a missing key throws, while a key without
// values gives an empty list.
boost::shared_ptr<std::vector<std::wstring>> Registry::EnumerateSubvaluesEx(HKEY root, const std::wstring& key,
                                                                            CapacityKey view) {
  auto names = boost::shared_ptr<std::vector<std::wstring>>(new std::vector<std::wstring>());
  HKEY opened = OpenKey(root, key, KEY_READ | ViewFlag(view));
  // A failure that is not a long name (the key deleted while it is walked) repeats for every
  // index; after a run of them the walk ends with what it has.
  const int kFailuresInARow = 16;
  int failures = 0;
  for (DWORD index = 0;; ++index) {
    wchar_t name[MAX_PATH];
    DWORD length = MAX_PATH;
    LONG status = RegEnumValueW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) {
      names->push_back(name);
      failures = 0;
    } else if (status == ERROR_NO_MORE_ITEMS) {
      // ERROR_MORE_DATA marks a name too long for the buffer. It is skipped without counting as a
      // failure, and a success sets the count back to 0, so it takes 16 other failures with no
      // success between them to end the walk.
      break;
    } else if (status != ERROR_MORE_DATA && ++failures >= kFailuresInARow) {
      break;
    }
  }
  RegCloseKey(opened);
  return names;
}

}  // namespace WinCommon
