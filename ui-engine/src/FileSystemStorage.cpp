/*
 * Serves UI files from a folder on disk. Load joins the file id to the folder given to SetBaseDir,
 * refuses ids that would leave it, and reads the whole file into the returned item. A refusal or a
 * failed read is logged and gives an item with null data and size zero, not a null pointer.
 */
#include "FileSystemStorage.h"

#include "Log.h"

#include <winsim/filesystem.h>

#include <sstream>

namespace GuiFramework {

FileSystemItem::FileSystemItem(const std::wstring& path) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor FileSystemItem: " << path;
  try {
    winsim::filesystem::ifstream in(winsim::filesystem::path(path), std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    // Streaming an empty file sets the fail state of content, not of in, so emptiness is tested on
    // the collected text.
    if (!in || content.str().empty()) throw std::runtime_error("the file is missing, unreadable or empty");
    bytes_ = content.str();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"uieg") << "error while map file = " << path << ", " << e.what();
    bytes_.clear();
  }
  LOG_RECORD(Log::Level::Trace, L"uieg") << "pointer = " << static_cast<const void*>(GetData());
  LOG_RECORD(Log::Level::Trace, L"uieg") << "size = " << GetSize();
}

FileSystemStorage::FileSystemStorage() { LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor FileSystemStorage"; }
FileSystemStorage::~FileSystemStorage() { LOG_RECORD(Log::Level::Trace, L"uieg") << "destructor FileSystemStorage"; }

void FileSystemStorage::SetBaseDir(const std::wstring& baseDir) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "base dir = " << baseDir;
  baseDir_ = baseDir;
}

std::wstring FileSystemStorage::JoinInside(const std::wstring& base, const std::wstring& fileId) {
  if (fileId.empty()) return base;
  // A colon anywhere counts as rooted, which also stops drive-relative ids such as "D:x".
  bool rooted = fileId[0] == L'\\' || fileId[0] == L'/' || fileId.find(L':') != std::wstring::npos;
  if (rooted) return std::wstring();
  size_t start = 0;
  while (start <= fileId.size()) {
    size_t end = fileId.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = fileId.size();
    // Whole steps are compared: "a/../b" is refused, while "a..b" passes as an ordinary name.
    if (fileId.compare(start, end - start, L"..") == 0) return std::wstring();
    start = end + 1;
  }
  if (base.empty()) return fileId;
  wchar_t last = base.back();
  // "C:" means the current folder of that drive. A backslash added here would turn it into the
  // drive's root, so "C:" and "x.htm" give "C:x.htm".
  bool bareDrive = base.size() == 2 && base[1] == L':';
  if (last == L'\\' || last == L'/' || bareDrive) return base + fileId;
  return base + L"\\" + fileId;
}

std::shared_ptr<IStorageItem> FileSystemStorage::Load(const std::wstring& fileId) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "request file id = " << fileId;
  std::wstring path = JoinInside(baseDir_, fileId);
  if (path.empty()) {
    // Ids come from page addresses; none may reach outside the UI folder.
    LOG_RECORD(Log::Level::Error, L"uieg") << "file id outside the base dir refused: " << fileId;
    return std::make_shared<FileSystemItem>();
  }
  LOG_RECORD(Log::Level::Trace, L"uieg") << "path = " << path;
  return std::make_shared<FileSystemItem>(path);
}

}  // namespace GuiFramework
