#include "Sender.h"

#include "TextUtil.h"

#include <AdministratorsDacl.h>

#include <Log.h>
#include <OSVersion.h>
#include <RegistryWrapper.h>
#include <Request_CheckForUpdates.h>

#include <winsim/filesystem.h>

#include <atomic>
#include <mutex>

namespace fs = winsim::filesystem;

namespace AnalyticsLib {

namespace {

std::mutex g_uploadMutex;
std::atomic<bool> g_keepUnsent{true};
detail::UploadFunction g_upload;

const std::wstring& StatisticsKey() {
  static const std::wstring key = L"Software\\Tarn PDF Desktop 14\\Statistics";
  return key;
}

bool KeepCopies() {
  auto logger = Log::CurrentLogger();
  return logger && logger->GetCurrentLevel() < Log::Level::Info;
}

}  // namespace

bool IsStatisticsSendingEnabled() {
  const RegistryWrapper::View view =
      WinCommon::OSVersion::Instance().Is64Bit() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
  int value = 1;
  if (!RegistryWrapper::LoadIntEx(HKEY_LOCAL_MACHINE, StatisticsKey().c_str(), L"send", value, view)) return true;
  return value != 0;
}

std::wstring GetStatisticsCopyPath() {
  auto logger = Log::CurrentLogger();
  if (!logger) return std::wstring();
  const fs::path current = logger->GetCurrentFileName();
  std::wstring name = current.filename().wstring();
  const auto dot = name.rfind(L'.');
  if (current.empty() || dot == std::wstring::npos) return std::wstring();
  return (current.parent_path() / (name.substr(0, dot) + L"_stat.json")).wstring();
}

void SaveJsonToFile(const Json& value, const std::wstring& path) {
  const std::string text = CompactText(value);
  if (text.empty()) return;
  {
    fs::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
  }
  // It names the machine, its place and the run's command line: for the user and administrators.
  SetAdministratorsDacl(path, true);
}

std::wstring StoredQueuePath(const std::wstring& folder) { return folder + L"\\logs\\installation-log.json"; }

bool SendJsonContent(const std::string& text, const std::shared_ptr<http::Settings>& settings) {
  if (!IsStatisticsSendingEnabled()) {
    try {
      LOG_RECORD(Log::Level::Warning, L"anal") << "Sending of statistic is disabled";
    } catch (...) {
    }
    return false;
  }
  try {
    detail::UploadFunction upload;
    {
      std::lock_guard<std::mutex> lock(g_uploadMutex);
      upload = g_upload;
    }
    if (upload) return upload(settings, text);
    return Request_SendSetupLog(settings, std::nullopt, text);
  } catch (const http::server_error& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "Failed to send installation-log.json content." << " ServerError:"
                                             << e.Code() << " Message: " << e.what();
    } catch (...) {
    }
  } catch (const http::connection_error& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "Failed to send installation-log.json content."
                                             << " ConnectionError:" << e.Code() << " Message: " << e.what();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "Failed to send installation-log.json content. " << " InternalError:"
                                             << e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      LOG_RECORD(Log::Level::Error, L"anal") << "Failed to send installation-log.json content" << " UnknowError!";
    } catch (...) {
    }
  }
  return false;
}

bool SendPackage(const std::wstring& folder, const Json& queue, const std::shared_ptr<http::Settings>& settings) {
  bool sent = false;
  if (!queue.is_null() && !queue.empty()) sent = SendJsonContent(CompactText(queue), settings);
  const std::wstring backup = StoredQueuePath(folder);
  const bool keep = KeepCopies();
  if (sent) {
    if (fs::exists(backup)) {
      if (keep) {
        const std::wstring copy = GetStatisticsCopyPath();
        if (!copy.empty()) {
          try {
            LOG_RECORD(Log::Level::Debug, L"anal") << L"Keep backup in " << copy;
          } catch (...) {
          }
          std::error_code ignored;
          if (fs::exists(copy)) fs::remove(copy, ignored);
          fs::rename(backup, copy);
        }
      } else {
        try {
          LOG_RECORD(Log::Level::Debug, L"anal") << L"Remove backup " << backup;
        } catch (...) {
        }
        std::error_code ignored;
        fs::remove(backup, ignored);
      }
    } else if (keep) {
      const std::wstring copy = GetStatisticsCopyPath();
      if (!copy.empty()) {
        try {
          LOG_RECORD(Log::Level::Debug, L"anal") << L"Backup statistics to " << copy;
        } catch (...) {
        }
        SaveJsonToFile(queue, copy);
      }
    }
  } else if (!g_keepUnsent) {
    try {
      LOG_RECORD(Log::Level::Warning, L"anal") << L"Failed to send; the product is removed, nothing is kept";
    } catch (...) {
    }
  } else {
    try {
      LOG_RECORD(Log::Level::Debug, L"anal") << L"Failed to send, backup statistics to " << backup;
    } catch (...) {
    }
    std::error_code ignored;
    fs::create_directories(fs::path(backup).parent_path(), ignored);
    SaveJsonToFile(queue, backup);
  }
  return sent;
}

void KeepUnsentDocuments(bool keep) { g_keepUnsent = keep; }

namespace detail {
void SetUploadForTesting(UploadFunction upload) {
  std::lock_guard<std::mutex> lock(g_uploadMutex);
  g_upload = std::move(upload);
}
}  // namespace detail

}  // namespace AnalyticsLib
