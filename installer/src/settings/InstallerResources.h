// The installer's own resources: reading them, writing the partner SDK out, the download
// parameters of the build, injecting a configuration into a copy, and the installer's version.
#pragma once

#include "DownloadArguments.h"

#include <winsim/windows.h>

#include <string>

namespace VeldInstaller {

// Resource ids and types of the build.
constexpr WORD kDownloadResourceId = 10000;
constexpr WORD kSettingsResourceId = 10005;
constexpr WORD kValidatorResourceId = 10007;
constexpr WORD kFeatureMapResourceId = 10008;
constexpr WORD kPartnerSdkResourceId = 10015;

// The resource's bytes; empty when it is missing or empty. No language is asked for.
std::string LoadResourceText(HMODULE module, WORD id, const std::wstring& type);
std::string LoadSettingsResource(HMODULE module);    // SETTINGS 10005
std::string LoadFeatureMapResource(HMODULE module);  // SETTINGS 10008

// Writes resource 10015 of the given type from the process's own module to path.
bool GetFileFromResource(const std::wstring& type, const std::wstring& path);

DownloadArguments GetDownloadArguments(HMODULE module);  // DOWNLOAD 10000
// A JSON object of strings; anything else logs an Error and gives an empty map.
DownloadArguments Parse(const std::string& text);

// Writes DOWNLOAD 10000 and SETTINGS 10005 (language 1033) into the target; nothing changes
// unless both were written and the file committed.
bool Inject(const wchar_t* target, const std::string& downloadText, const std::string& settingsText);

std::wstring GetInstallerVersion();
// The file version of a program on disk, from its version resource; "" when it has none.
std::wstring FileVersionOf(const std::wstring& path);

}  // namespace VeldInstaller
