#include "BugReport.h"

#include "CServiceBugTrackingT.h"
#include "CrashDumpFile.h"
#include "CrashHandlerHttpSettings.h"
#include "InstallerResources.h"
#include "OptionsHelpers.h"
#include "TelemetryBuildSettings.h"

#include <ComInitializer.h>
#include <HttpClient.h>
#include <Log.h>

#include <winsim/com.h>
#include <winsim/filesystem.h>
#include <winsim/strings.h>

#include <cstdio>
#include <iterator>
#include <mutex>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {

std::mutex g_urlMutex;
std::wstring g_baseUrl;

const wchar_t kDisplayName[] = L"Tarn PDF Desktop 14";

template <class F>
void Note(Log::Level::Enum level, F&& text) {
  try {
    LOG_RECORD(level, L"inst") << text();
  } catch (...) {
  }
}

std::wstring EscapeDescription(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The language the run's pages speak: the user's saved choice, else the user's own. Japanese is
// "ja" here, where the options' table writes "jp".
std::wstring InterfaceLanguage() {
  const std::wstring code = LanguageIndexToCode(GetUiLanguage());
  return code == L"jp" ? L"ja" : code;
}

}  // namespace

std::wstring BugTrackerBaseUrl() {
  std::lock_guard<std::mutex> lock(g_urlMutex);
  if (!g_baseUrl.empty()) return g_baseUrl;
  return std::wstring(L"https://") + winsim::FromUtf8(TELEMETRY_BUGTRACKER_HOST);
}

void BugReportTesting::SetBaseUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> lock(g_urlMutex);
  g_baseUrl = url;
}

void _SendReport(const std::wstring& description) {
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  const std::wstring endpoint = BugTrackerBaseUrl() + L"/service.asmx";
  ServiceBugTracking::AddBugResult result;
  HRESULT hr = E_FAIL;
  {
    ServiceBugTracking::CServiceBugTrackingT<> client(endpoint, TELEMETRY_BUGTRACKER_NAMESPACE);
    ServiceBugTracking::AddBugParameter param;
    const fs::path dump = GetCrashDumpPath();
    if (fs::exists(dump)) {
      fs::ifstream in(dump, std::ios::binary);
      if (in) param.Data = std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      param.Title = std::wstring(kDisplayName) + L" Installer Crash Report";
      param.Description = EscapeDescription(description);
      param.ProductName = std::wstring(kDisplayName) + L" Installer";
      param.ProductVersion = GetInstallerVersion();
      param.AttachName = GetCrashDumpFileName();
      param.CurrLan = InterfaceLanguage();
    }
    Note(Log::Level::Debug, [&] { return L"Sending crash report to " + endpoint + L" ..."; });
    hr = client.AddBug(param, &result);
  }
  if (SUCCEEDED(hr) && result.Result) {
    auto logger = Log::CurrentLogger();
    const std::wstring log = logger ? logger->GetCurrentFileName() : std::wstring();
    if (!log.empty() && fs::exists(log)) {
      Note(Log::Level::Debug, [&] {
        return L"Uploading current log " + log + L" to " + BugTrackerBaseUrl() + L"/AttachManager.ashx to bugId " +
               std::to_wstring(result.Id);
      });
      _SendReportAttachments(result.Id, {log});
    }
    CleanupCrashDumpIfNeed();
  } else if (SUCCEEDED(hr)) {
    Note(Log::Level::Error, [&] { return L"Failed to send crash report, error: " + result.Message; });
  } else {
    Note(Log::Level::Error, [&] {
      char text[16];
      std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(hr));
      return std::string("Failed to send crash report, error: 0x") + text;
    });
  }
}

bool _SendReportAttachments(int32_t bugId, const std::vector<std::wstring>& files) {
  try {
    auto client = http::CreateClient(std::make_shared<CrashHandlerHttpSettings>());
    if (!client) {
      Note(Log::Level::Error, [] { return "Failed to send crash report attachment: Failed to create http client."; });
      return false;
    }
    http::RequestInfo request;
    request.method = "POST";
    request.url = winsim::ToUtf8(BugTrackerBaseUrl() + L"/AttachManager.ashx");
    using http::FormField;
    using http::FormFieldType;
    for (const auto& file : files) {
      if (!fs::exists(file)) continue;
      request.form.push_back({FormField{FormFieldType::Name, "sendfile[]"},
                              FormField{FormFieldType::File, winsim::ToUtf8(file)}});
      request.form.push_back({FormField{FormFieldType::Name, "filename"},
                              FormField{FormFieldType::Contents, fs::path(file).filename().string()}});
      request.form.push_back({FormField{FormFieldType::Name, "submit"}, FormField{FormFieldType::Contents, "send"}});
    }
    request.form.push_back({FormField{FormFieldType::Name, "bugId"},
                            FormField{FormFieldType::Contents, std::to_string(bugId)}});
    request.form.push_back({FormField{FormFieldType::Name, "productName"},
                            FormField{FormFieldType::Contents, winsim::ToUtf8(std::wstring(kDisplayName) + L" Installer")}});
    client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr);
    return true;
  } catch (const http::cancel_error&) {
    Note(Log::Level::Warning, [] { return "Canceled send crash report attachments."; });
  } catch (const http::server_error& e) {
    Note(Log::Level::Error, [&] {
      return "Failed to send crash report attachments. ServerError:" + std::to_string(e.Code()) + " Message: " + e.what();
    });
  } catch (const http::connection_error& e) {
    Note(Log::Level::Error, [&] {
      return "Failed to send crash report attachments. ConnectionError:" + std::to_string(e.Code()) +
             " Message: " + e.what();
    });
  } catch (const std::exception& e) {
    Note(Log::Level::Error, [&] { return std::string("Failed to send crash report attachments.  InternalError:") + e.what(); });
  } catch (...) {
    Note(Log::Level::Error, [] { return "Failed to send crash report attachments UnknowError!"; });
  }
  return false;
}

}  // namespace VeldInstaller
