#include "ModuleStepError.h"

#include "ErrorCodeToText.h"
#include "GetTextLocalizer.h"
#include "Log.h"
#include "MsiCustomError.h"
#include "MsiCustomError_Warning.h"
#include "ProcUtil.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>

#include <boost/format.hpp>

#include <exception>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";

std::wstring EnglishText(int32_t code) { return ProcUtil::GetWin32ErrorTextW(static_cast<DWORD>(code), 1033); }

std::wstring Format(const std::wstring& format, int32_t code) {
  try {
    return (boost::wformat(format) % code).str();
  } catch (const std::exception&) {
    return format + std::to_wstring(code);
  }
}

std::wstring CustomDetails(const MSIInstaller::MsiCustomError& e, const std::wstring& packagePath) {
  const std::wstring message = winsim::FromUtf8(e.what());
  std::wstring text = ErrorCodeToText(static_cast<uint64_t>(e.Code()));
  if (text.empty()) return message;
  if (e.Code() == 16203) {
    try {
      text = (boost::wformat(text) % winsim::filesystem::path(packagePath).root_name().wstring()).str();
    } catch (const std::exception&) {
      return message;
    }
  }
  return text;
}

}  // namespace

ModuleStepError ModuleStepError::FromCurrentException(const std::wstring& module, const std::wstring& packagePath,
                                                      const char* verb, const char* function) {
  ModuleStepError out;
  const std::wstring failed = L"Failed to " + winsim::FromUtf8(verb) + L" " + module + L": ";
  try {
    throw;
  } catch (const MSIInstaller::MsiCustomError_Warning& e) {
    out.result = InstallModuleSuccess;
    out.errorText = winsim::FromUtf8(e.what());
    out.errorCode = e.Code();
    LOG_RECORD_F(Log::Level::Warning, kTag, function) << out.errorText;
  } catch (const MSIInstaller::MsiCustomError& e) {
    out.result = InstallModuleFail;
    out.errorText = winsim::FromUtf8(e.what());
    out.errorCode = e.Code();
    out.detailsText = CustomDetails(e, packagePath);
    LOG_RECORD_F(Log::Level::Error, kTag, function) << failed << out.errorText;
    LOG_RECORD_F(Log::Level::Error, kTag, function) << out.detailsText;
  } catch (const MSIInstaller::MsiError& e) {
    out.errorCode = e.Code();
    if (e.Code() == 1602) {
      out.result = Cancel;
      out.errorText = Format(L"MSI Warning %d: ", e.Code()) + EnglishText(e.Code());
      LOG_RECORD_F(Log::Level::Warning, kTag, function) << winsim::FromUtf8(e.what());
    } else if (e.Code() == 3010) {
      out.result = InstallModuleSuccess;
      out.errorText = Format(L"MSI Warning %d: ", e.Code()) + EnglishText(e.Code());
      LOG_RECORD_F(Log::Level::Warning, kTag, function)
          << L"After error ERROR_SUCCESS_REBOOT_REQUIRED (3010). Set App Version ="
          << WebDownloader::Instance().GetVersion() << L" Done!";
    } else {
      out.result = InstallModuleFail;
      out.errorText = Format(L"MSI Error %d: ", e.Code()) + EnglishText(e.Code());
      out.detailsText = Format(__getttext_translate(L"MSI Error %d: "), e.Code()) +
                        ProcUtil::GetWin32ErrorTextW(static_cast<DWORD>(e.Code()), 0);
      LOG_RECORD_F(Log::Level::Error, kTag, function) << failed << winsim::FromUtf8(e.what());
    }
  } catch (const std::exception& e) {
    out.result = InstallModuleFail;
    out.errorText = winsim::FromUtf8(e.what());
    out.errorCode = 16211;
    out.detailsText = out.errorText;
    LOG_RECORD_F(Log::Level::Error, kTag, function) << L"Installing module " << module << L" failed: " << out.errorText;
  } catch (...) {
    out.result = InstallModuleFail;
    out.errorText = L"Unknown error!";
    out.errorCode = 16212;
    out.detailsText = out.errorText;
    LOG_RECORD_F(Log::Level::Error, kTag, function) << L"Installing module " << module << L" failed: Unknown error!";
  }
  return out;
}

}  // namespace VeldInstaller
