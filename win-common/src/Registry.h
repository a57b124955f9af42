// Registry access with an explicit 32/64-bit view: each function opens a key, does one thing and
// closes it again, throwing WinCommon::WinException with the registry's status on failure.
#pragma once

#include "WinException.h"

#include <winsim/windows.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace WinCommon {

class Registry {
 public:
  // The view of the Ex functions; any other value is Default.
  enum CapacityKey : int32_t { Default = 0, Key64 = 1, Key32 = 2 };

  static bool KeyExists(HKEY root, const std::wstring& key);
  static bool KeyExistsEx(HKEY root, const std::wstring& key, CapacityKey view);
  static bool ValueExist(HKEY root, const std::wstring& key, const std::wstring& name);
  static bool ValueExistEx(HKEY root, const std::wstring& key, const std::wstring& name, CapacityKey view);

  static void LoadInt(HKEY root, const wchar_t* key, const wchar_t* name, int& out);
  static void LoadIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int& out, CapacityKey view);
  static void LoadStringW(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out);
  static void LoadStringEx(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out,
                           CapacityKey view);

  static void SaveIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int data, CapacityKey view);
  static void SaveString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& data);
  static void SaveULong(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t data);

  // Deletes the named value of the key (not the key).
  static void DeleteKey(HKEY root, const wchar_t* key, const wchar_t* name);
  // Deletes the key with everything below it; a missing key is no failure.
  static void DeleteSection(HKEY root, const std::wstring& key);

  static boost::shared_ptr<std::vector<std::wstring>> EnumerateSubvaluesEx(HKEY root, const std::wstring& key,
                                                                           CapacityKey view);

  // Closes the key and throws the status.
  [[noreturn]] static void ThrowRegistryException(HKEY key, LONG status);

  // The flag a view adds to an access mask.
  static REGSAM ViewFlag(CapacityKey view);

 private:
  static void DeleteSectionPass(HKEY root, const std::wstring& key, bool retried);
};

}  // namespace WinCommon
