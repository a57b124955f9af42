// The UI files: one item per loaded file, its bytes read-only while the item lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace GuiFramework {

class IStorageItem {
 public:
  virtual uint32_t GetSize() const = 0;
  virtual const uint8_t* GetData() const = 0;
  virtual ~IStorageItem() = default;
};

// Owned through shared pointers made for the concrete class.
class IStorage {
 public:
  virtual std::shared_ptr<IStorageItem> Load(const std::wstring& fileId) = 0;

 protected:
  ~IStorage() = default;
};

}  // namespace GuiFramework
