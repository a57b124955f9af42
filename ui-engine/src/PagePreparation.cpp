#include "PagePreparation.h"

#include "DllStorage.h"

#include <winsim/resources.h>
#include <winsim/sciter_host.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace GuiFramework {

namespace {

const wchar_t* const BaseUrl = L"app://base/";

// A UI file of the module by the address a page names it with, under the name the window's
// storage finds it by, without the storage's log records.
std::optional<std::string> ReadUiFile(HMODULE module, const std::wstring& url) {
  std::wstring prefix = BaseUrl;
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::wstring fileId = url.substr(prefix.size());
  if (fileId.compare(0, 2, L"./") == 0) fileId.erase(0, 2);
  const std::wstring name = DllStorage::ResourceNameOf(VeldInstaller::CustomDllStorage::FileIdOf(fileId));
  HRSRC found = FindResourceW(module, name.c_str(), UiDataResourceType);
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  DWORD size = found ? SizeofResource(module, found) : 0;
  if (!data || size == 0) return std::nullopt;
  return std::string(static_cast<const char*>(data), size);
}

std::mutex g_mutex;
std::thread* g_thread = nullptr;  // lives as long as the process

void Prepare(HMODULE module, const std::wstring& pagePath, const std::vector<std::wstring>& framePages) {
  winsim::sciter::Loader loader = [module](const std::wstring& url) { return ReadUiFile(module, url); };
  const std::wstring page = BaseUrl + pagePath;
  // The framed pages first: their style sheets bring the program's fonts, which the page's own
  // measures are then taken with, as in its window.
  for (const auto& frame : framePages) {
    const std::wstring url = winsim::sciter::CombineUrl(page, frame);
    if (auto html = loader(url)) winsim::sciter::PrepareDocument(*html, url, loader, 800, 600);
  }
  if (auto html = loader(page)) winsim::sciter::PrepareDocument(*html, page, loader, 800, 600);
}

}  // namespace

void PrepareFirstPage(HMODULE module, const std::wstring& pagePath, const std::vector<std::wstring>& framePages) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_thread) return;
  // The kit's libraries and fonts from here on, beside the start's own work.
  winsim::sciter::StartKit();
  try {
    g_thread = new std::thread([module, pagePath, framePages] {
      try {
        Prepare(module, pagePath, framePages);
      } catch (...) {
        // What is not prepared is done by the window's first layout.
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: the window does it all
  }
  // Before what the process built after this point is destroyed, and what the thread uses.
  std::atexit(WaitForFirstPagePreparation);
}

void WaitForFirstPagePreparation() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_thread && g_thread->joinable()) g_thread->join();
}

}  // namespace GuiFramework
