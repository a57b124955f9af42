#include "RegistryWrapper.h"

#include "Log.h"
#include "ProcUtil.h"

#include <winsim/windows.h>

#include <memory>

namespace {

using WinCommon::Registry;

Registry::CapacityKey ViewOf(const RegistryWrapper::View& view) { return view ? *view : Registry::Default; }

std::wstring PathOf(const std::wstring& key) { return L"\\" + key; }
std::wstring PathOf(const std::wstring& key, const std::wstring& name) { return L"\\" + key + L"\\" + name; }

std::wstring StatusText(LONG status) { return ProcUtil::GetWin32ErrorTextW(static_cast<DWORD>(status), 1033); }

struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

// One Warning record in the calling function's name: "Failed to <verb> <root><path> : <text>".
#define REGISTRY_FAILURE(verb, root, path, text)                                                        \
  LOG_RECORD(Log::Level::Warning, L"util") << "Failed to " verb " " << RegistryWrapper::GetRootName(root) \
                                           << (path) << " : " << (text)

std::string RegistryWrapper::GetRootName(HKEY root) {
  if (root == HKEY_CURRENT_USER) return "HKCU";
  if (root == HKEY_LOCAL_MACHINE) return "HKLM";
  if (root == HKEY_CLASSES_ROOT) return "HKCR";
  const int32_t low = static_cast<int32_t>(reinterpret_cast<uintptr_t>(root));
  return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(low)));
}

bool RegistryWrapper::KeyExists(HKEY root, const std::wstring& key) {
  try {
    return Registry::KeyExists(root, key);
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("check", root, PathOf(key), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::KeyExistsEx(HKEY root, const std::wstring& key, View view) {
  try {
    return Registry::KeyExistsEx(root, key, ViewOf(view));
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("check", root, PathOf(key), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::ValueExist(HKEY root, const std::wstring& key, const std::wstring& name) {
  try {
    if (!KeyExists(root, key)) return false;
    return Registry::ValueExist(root, key, name);
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("check", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::ValueExistEx(HKEY root, const std::wstring& key, const std::wstring& name, View view) {
  try {
    if (!KeyExistsEx(root, key, view)) return false;
    return Registry::ValueExistEx(root, key, name, ViewOf(view));
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("check", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

// Reads go through a copy, so that a failed read leaves the caller's output as it was.
bool RegistryWrapper::LoadInt(HKEY root, const wchar_t* key, const wchar_t* name, int& out) {
  try {
    if (!ValueExist(root, key, name)) return false;
    int value = out;
    Registry::LoadInt(root, key, name, value);
    out = value;
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::LoadIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int& out, View view) {
  try {
    if (!ValueExistEx(root, key, name, view)) return false;
    int value = out;
    Registry::LoadIntEx(root, key, name, value, ViewOf(view));
    out = value;
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::LoadStringW(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out) {
  try {
    if (!ValueExist(root, key, name)) return false;
    std::wstring value = out;
    Registry::LoadStringW(root, key, name, value);
    out.swap(value);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::LoadStringEx(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out,
                                   View view) {
  try {
    if (!ValueExistEx(root, key, name, view)) return false;
    std::wstring value = out;
    Registry::LoadStringEx(root, key, name, value, ViewOf(view));
    out.swap(value);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::LoadBinaryEx(HKEY root, const wchar_t* key, const wchar_t* name, char* data, uint32_t& size,
                                   View view) {
  if (!ValueExistEx(root, key, name, view)) return false;
  HKEY opened = nullptr;
  LONG status = RegOpenKeyExW(root, key, 0, KEY_READ | Registry::ViewFlag(ViewOf(view)), &opened);
  if (status != ERROR_SUCCESS) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), StatusText(status));
    return false;
  }
  KeyCloser closer{opened};
  DWORD type = REG_BINARY;
  DWORD found = 0;
  status = RegQueryValueExW(opened, name, nullptr, &type, nullptr, &found);
  if (status != ERROR_SUCCESS) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), StatusText(status));
    return false;
  }
  if (!data) {
    size = found;
    return true;
  }
  if (size != found) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), "size mismatch");
    return false;
  }
  DWORD read = size;
  status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &read);
  if (status != ERROR_SUCCESS) {
    REGISTRY_FAILURE("read", root, PathOf(key, name), StatusText(status));
    return false;
  }
  size = read;
  return true;
}

bool RegistryWrapper::LoadBinaryStringEx(HKEY root, const wchar_t* key, const wchar_t* name, std::string& out,
                                         View view) {
  uint32_t size = 0;
  if (!LoadBinaryEx(root, key, name, nullptr, size, view)) return false;
  std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
  if (!LoadBinaryEx(root, key, name, buffer.get(), size, view)) return false;
  out.assign(buffer.get(), size);
  return true;
}

bool RegistryWrapper::SaveBinaryEx(HKEY root, const wchar_t* key, const wchar_t* name, const void* data, uint32_t size,
                                   View view) {
  HKEY created = nullptr;
  LONG status = RegCreateKeyExW(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | Registry::ViewFlag(ViewOf(view)),
                                nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) {
    REGISTRY_FAILURE("write", root, PathOf(key, name), StatusText(status));
    return false;
  }
  status = RegSetValueExW(created, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
  RegCloseKey(created);
  if (status != ERROR_SUCCESS) {
    REGISTRY_FAILURE("write", root, PathOf(key, name), StatusText(status));
    return false;
  }
  return true;
}

bool RegistryWrapper::SaveIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int data, View view) {
  try {
    Registry::SaveIntEx(root, key, name, data, ViewOf(view));
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("write", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::SaveULong(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t data) {
  try {
    Registry::SaveULong(root, key, name, data);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("write", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::SaveString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& data) {
  try {
    Registry::SaveString(root, key, name, data);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("save", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::DeleteKey(HKEY root, const wchar_t* key, const wchar_t* name) {
  try {
    Registry::DeleteKey(root, key, name);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("delete", root, PathOf(key, name), GetWinCommonErrorMessage(e));
  }
  return false;
}

bool RegistryWrapper::DeleteSection(HKEY root, const std::wstring& key) {
  try {
    Registry::DeleteSection(root, key);
    return true;
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("delete", root, PathOf(key), GetWinCommonErrorMessage(e));
  }
  return false;
}

boost::shared_ptr<std::vector<std::wstring>> RegistryWrapper::EnumerateSubvaluesEx(HKEY root, const std::wstring& key,
                                                                                   View view) {
  try {
    return Registry::EnumerateSubvaluesEx(root, key, ViewOf(view));
  } catch (const WinCommon::Exception& e) {
    REGISTRY_FAILURE("enumerate", root, PathOf(key), GetWinCommonErrorMessage(e));
  }
  return boost::shared_ptr<std::vector<std::wstring>>();
}
