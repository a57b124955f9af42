#pragma once

#include "IStorage.h"

#include <winsim/base.h>

namespace GuiFramework {

extern const wchar_t* const UiDataResourceType;  // "UI-DATA"

class DllStorageItem : public IStorageItem {
 public:
  DllStorageItem() = default;
  DllStorageItem(HMODULE module, const std::wstring& resourceName);
  uint32_t GetSize() const override { return size_; }
  const uint8_t* GetData() const override { return data_; }
  ~DllStorageItem() override = default;

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

class DllStorage : public IStorage {
 public:
  explicit DllStorage(HMODULE module) : module_(module) {}
  std::shared_ptr<IStorageItem> Load(const std::wstring& fileId) override;
  virtual ~DllStorage() = default;
  // The name of the UI-DATA resource that Load reads for a file id.
  static std::wstring ResourceNameOf(const std::wstring& fileId);

 private:
  HMODULE module_;
};

}  // namespace GuiFramework

namespace VeldInstaller {

class CustomDllStorage : public GuiFramework::DllStorage {
 public:
  using DllStorage::DllStorage;
  std::shared_ptr<GuiFramework::IStorageItem> Load(const std::wstring& fileId) override;
  ~CustomDllStorage() override = default;
  // The file id that Load hands to DllStorage::Load: forward slashes, lower case, none leading.
  static std::wstring FileIdOf(const std::wstring& fileId);
};

}  // namespace VeldInstaller
