// The "-build" run: a configured copy of this installer, with a settings document and the
// download parameters of a partner written into its resources.
#pragma once

#include <winsim/base.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VeldInstaller {

struct BuildFileResult {
  int32_t exitCode = 0;     // meaningful only when isBuildRun
  bool isBuildRun = false;  // the start-up then ends the process with exitCode
};

// Exit codes of a build run.
namespace BuildCode {
constexpr int32_t Done = 0;
constexpr int32_t BadArguments = 1;
constexpr int32_t CopyFailed = 2;
constexpr int32_t SettingsPathNotFound = 3;
constexpr int32_t SettingsInvalid = 4;
constexpr int32_t ModulePathFailed = 6;
constexpr int32_t InjectFailed = 7;
constexpr int32_t BadSignature = 9;
constexpr int32_t SettingsUnreadable = 11;
constexpr int32_t TargetExists = 12;
}  // namespace BuildCode

// Reads the process's command line; returns at once when it asks for no build.
BuildFileResult BuildFile(HMODULE module);

// The document's text when both signatures verify and it passes the validator, else empty;
// code is set to 0, 4, 9 or 11.
std::string GetAppConfigContent(const std::wstring& path, int32_t* code);

// The part of the raw command line that follows argument 6: where the parameter tokens are.
std::wstring GetDownloadParametersText(const std::vector<std::wstring>& arguments);
std::wstring GetDownloadParametersText(const std::vector<std::wstring>& arguments, const std::wstring& commandLine,
                                       const std::wstring& errorLogValue);

// The "key=value" tokens, each in double quotes, as the JSON object of the DOWNLOAD resource.
std::string DownloadParametersToJson(const std::wstring& text);

}  // namespace VeldInstaller
