// The simulated machine: its root folder, its facts (machine.json) and the mapping
// of Windows paths to the folders that hold its drives.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

// The machine's root folder on the host: $WINSIM_ROOT, else $HOME/.local/share/winsim/default.
std::string MachineRoot();

// The facts of machine.json, written with defaults on first use. Missing fields take defaults.
nlohmann::json MachineFacts();
// Replaces machine.json (merged over the defaults) and makes every area see the new facts.
void WriteMachineFacts(const nlohmann::json& facts);
// The default facts of a new machine.
nlohmann::json DefaultMachineFacts();
// Reads one fact by a JSON pointer ("/os/build"), or the fallback.
nlohmann::json MachineFact(const std::string& pointer, const nlohmann::json& fallback = nullptr);

// Makes sure the machine exists: folders, machine.json, registry, system tools. Safe across processes.
void EnsureMachine();
// Forgets what this process cached of the machine (after WINSIM_ROOT or machine.json changed).
void ResetMachineCaches();
// Areas register what they cache, to be dropped by ResetMachineCaches.
void OnMachineReset(std::function<void()> reset);

// Bitness of the running image: the installer is a 32-bit program, the winsim tools are 64-bit.
void SetImageBitness(int bits);
int ImageBitness();
// True when this process runs under WOW64: a 32-bit image on 64-bit Windows.
bool IsWow64Image();
bool IsWindows64();

struct DriveInfo {
  wchar_t letter = L'C';
  std::string host;        // folder on the host that holds the drive's root
  unsigned type = 3;       // DRIVE_FIXED
  std::optional<unsigned long long> totalBytes;  // declared size, else the host's
  std::optional<unsigned long long> freeBytes;   // declared free space, else the host's
  std::wstring label;
  // Whether the machine's programs may write to it: the host's root ("/", Z:) only when
  // machine.json says "writable": true for it.
  bool writable = true;
};
std::vector<DriveInfo> MachineDrives();
std::optional<DriveInfo> FindDrive(wchar_t letter);

// ---- Windows paths ----


// Makes a Windows path absolute and normal: "C:\a\b" with '\' separators, "." and ".." resolved,
// "\\?\" dropped; relative paths are taken from the process's current directory.
// Returns nullopt for a path that names no drive of the machine (UNC paths, bad drive letters).
std::optional<std::wstring> FullWindowsPath(const std::wstring& path);

// The host path of a Windows path. Existing components are found ignoring case;
// missing ones keep the given spelling. nullopt where FullWindowsPath gives nullopt.
std::optional<std::string> HostPath(const std::wstring& windowsPath);

// The Windows path of a host path: below a drive's folder it is that drive's, else Z:.
std::wstring WindowsPathOfHost(const std::string& hostPath);

// The process's current directory as a Windows path.
std::wstring CurrentWindowsDirectory();
bool SetCurrentWindowsDirectory(const std::wstring& path);

// The machine's well-known folders.
std::wstring WindowsDirectory();       // C:\Windows
std::wstring SystemDirectory();        // C:\Windows\System32 (SysWOW64 holds the same tools)
std::wstring UserProfileDirectory();   // C:\Users\<user>
std::wstring UserName();
std::wstring UserSid();

// Restarts that programs of the machine started (Windows Installer's REBOOT=Force): kept, one line
// each, until `winsim reboot` carries them out.
void RecordRestartRequest(const std::wstring& by);
std::vector<std::wstring> RestartRequests();
void ClearRestartRequests();

// What the machine's next start does for an installation that was under way when the machine went
// down: Windows Installer plays back its rollback script, so that the products are as they were
// before it. The number of installations rolled back; -1, and nothing touched, while a session of
// the machine runs.
int RollBackInterruptedInstallations();

}  // namespace winsim
