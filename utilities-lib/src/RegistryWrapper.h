// The registry interface of the system: WinCommon::Registry without exceptions. Every failure is
// one Warning record ("util") and a false, empty or untouched result.
#pragma once

#include "Registry.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

class RegistryWrapper {
 public:
  typedef boost::optional<WinCommon::Registry::CapacityKey> View;  // empty: Default

  static std::string GetRootName(HKEY root);

  static bool ValueExist(HKEY root, const std::wstring& key, const std::wstring& name);
  static bool ValueExistEx(HKEY root, const std::wstring& key, const std::wstring& name, View view);
  static bool KeyExists(HKEY root, const std::wstring& key);
  static bool KeyExistsEx(HKEY root, const std::wstring& key, View view);

  static bool LoadInt(HKEY root, const wchar_t* key, const wchar_t* name, int& out);
  static bool LoadIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int& out, View view);
  static bool LoadStringW(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out);
  static bool LoadStringEx(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& out, View view);
  // data null: size receives the value's size. Otherwise size must be the value's size exactly.
  static bool LoadBinaryEx(HKEY root, const wchar_t* key, const wchar_t* name, char* data, uint32_t& size, View view);
  static bool LoadBinaryStringEx(HKEY root, const wchar_t* key, const wchar_t* name, std::string& out, View view);

  static bool SaveBinaryEx(HKEY root, const wchar_t* key, const wchar_t* name, const void* data, uint32_t size, View view);
  static bool SaveIntEx(HKEY root, const wchar_t* key, const wchar_t* name, int data, View view);
  static bool SaveULong(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t data);
  static bool SaveString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& data);

  // Deletes the named value.
  static bool DeleteKey(HKEY root, const wchar_t* key, const wchar_t* name);
  // Deletes the key tree.
  static bool DeleteSection(HKEY root, const std::wstring& key);
  // The value names; an empty pointer on failure.
  static boost::shared_ptr<std::vector<std::wstring>> EnumerateSubvaluesEx(HKEY root, const std::wstring& key, View view);
};
