// Removal of folder trees that may hold files in use: what can't go at once is handed to a
// small batch script that retries until its target is gone.
#pragma once

#include <winsim/filesystem.h>

#include <string>

void DeleteFolderEx(const winsim::filesystem::path& folder);
void _ForceRemoveFile(const winsim::filesystem::path& path);
void _ForceRemoveDir(const winsim::filesystem::path& path);
winsim::filesystem::path MakeForceRemoveScriptPath(std::string prefix, const winsim::filesystem::path& target);

namespace ForceRemove {
namespace detail {
// The narrow form of a path in the ANSI code page (Windows-1252); false when a character has no
// form there and was replaced by "?".
bool ToAnsi(const std::wstring& text, std::string& out);
// The same in the OEM code page, the one the command interpreter reads its scripts in.
bool ToOem(const std::wstring& text, std::string& out);
// The two script texts, the paths already in the OEM form.
std::string FileScript(const std::string& name, const std::string& file, const std::string& folder);
std::string FolderScript(const std::string& name, const std::string& folder);
}  // namespace detail
}  // namespace ForceRemove
