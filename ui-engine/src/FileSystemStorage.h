#pragma once

#include "IStorage.h"

#include <string>

namespace GuiFramework {

// The file's bytes, read once when the item is made; empty when the file cannot be read.
class FileSystemItem : public IStorageItem {
 public:
  explicit FileSystemItem(const std::wstring& path);
  FileSystemItem() = default;
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  const uint8_t* GetData() const override {
    return bytes_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes_.data());
  }
  ~FileSystemItem() override = default;

 private:
  std::string bytes_;
};

class FileSystemStorage : public IStorage {
 public:
  FileSystemStorage();
  ~FileSystemStorage();
  void SetBaseDir(const std::wstring& baseDir);
  std::shared_ptr<IStorageItem> Load(const std::wstring& fileId) override;
  // The base folder joined with a relative id; empty for an id that would leave the base
  // (absolute, another drive, or a ".." step).
  static std::wstring JoinInside(const std::wstring& base, const std::wstring& fileId);

 private:
  std::wstring baseDir_;
};

}  // namespace GuiFramework
