/*
 * Serves UI files from the UI-DATA resources of a module. A file id is turned into a resource name
 * in lower case with forward slashes, and the resource's bytes are exposed in place, without a
 * copy. DllStorage::Load logs a failed lookup and returns an item with null data and size zero
 * instead of throwing. CustomDllStorage normalizes the id further before it hands it on, and
 * answers an empty id with a null pointer.
 */
#include "DllStorage.h"

#include "Log.h"

#include <winsim/resources.h>
#include <winsim/strings.h>

#include <boost/format.hpp>

#include <stdexcept>

namespace GuiFramework {

const wchar_t* const UiDataResourceType = L"UI-DATA";

namespace {
std::string Failure(const char* format, const std::wstring& name) {
  return (boost::format(format) % winsim::ToUtf8(name) % winsim::ToUtf8(UiDataResourceType)).str();
}
}  // namespace

DllStorageItem::DllStorageItem(HMODULE module, const std::wstring& resourceName) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "load file: " << resourceName;
  HRSRC found = FindResourceW(module, resourceName.c_str(), UiDataResourceType);
  if (!found) throw std::runtime_error(Failure("The resource %1% %2% was not found", resourceName));
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) throw std::runtime_error(Failure("Fail to load resource %1% %2% was not found", resourceName));
  LPVOID locked = LockResource(loaded);
  if (!locked) throw std::runtime_error(Failure("Fail to lock resource %1% %2% was not found", resourceName));
  DWORD size = SizeofResource(module, found);
  if (size == 0) throw std::runtime_error(Failure("%1% %2% is bad", resourceName));
  // The pointer leads into the module's mapped image: nothing has to be freed, but the item may be
  // used only while the module stays loaded.
  data_ = static_cast<const uint8_t*>(locked);
  size_ = size;
}

std::wstring DllStorage::ResourceNameOf(const std::wstring& fileId) {
  std::wstring name;
  // At most one leading separator is dropped, so "/Pages\Main.htm" becomes "pages/main.htm".
  // Letters outside A to Z keep their case.
  size_t start = (!fileId.empty() && (fileId[0] == L'/' || fileId[0] == L'\\')) ? 1 : 0;
  for (size_t i = start; i < fileId.size(); ++i) {
    wchar_t c = fileId[i];
    if (c == L'\\') c = L'/';
    else if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    name += c;
  }
  return name;
}

std::shared_ptr<IStorageItem> DllStorage::Load(const std::wstring& fileId) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "load file: " << fileId;
  const std::wstring name = ResourceNameOf(fileId);
  try {
    return std::make_shared<DllStorageItem>(module_, name);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"uieg") << e.what();
  }
  return std::make_shared<DllStorageItem>();
}

}  // namespace GuiFramework

namespace VeldInstaller {

namespace {
void ReplaceAll(std::wstring& s, const std::wstring& from, const std::wstring& to) {
  // The search resumes behind the inserted text, so a replacement is not itself searched again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::wstring::npos; pos += to.size()) s.replace(pos, from.size(), to);
}
}  // namespace

std::wstring CustomDllStorage::FileIdOf(const std::wstring& fileId) {
  std::wstring id = fileId;
  // Pairs go first, so that a doubled backslash yields one slash and not two.
  ReplaceAll(id, L"\\\\", L"/");
  ReplaceAll(id, L"\\", L"/");
  for (auto& c : id)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  // Drops the whole run of leading slashes; an id of slashes alone becomes empty.
  id.erase(0, id.find_first_not_of(L'/') == std::wstring::npos ? id.size() : id.find_first_not_of(L'/'));
  return id;
}

std::shared_ptr<GuiFramework::IStorageItem> CustomDllStorage::Load(const std::wstring& fileId) {
  if (fileId.empty()) return nullptr;
  LOG_RECORD(Log::Level::Trace, L"uieg") << "load file: " << fileId;
  return DllStorage::Load(FileIdOf(fileId));
}

}  // namespace VeldInstaller
