/*
 * Asks ntdll for the Windows version once, in the constructor, and turns it into an identifier
 * through one of two tables, for workstations or for servers. The names and version texts are then
 * derived on demand from the stored identifier and version record. Nothing changes that state
 * after construction, and a failed query leaves it at OSUnknown with a zeroed record. Is64Bit
 * stands apart, as it keeps no result.
 */
#include "OSVersion.h"

#include <winsim/windows.h>

#include <boost/format.hpp>

#include <cstring>
#include <map>
#include <utility>

namespace WinCommon {

namespace {

typedef NTSTATUS(WINAPI* RtlGetVersionFunction)(PRTL_OSVERSIONINFOW);
typedef BOOL(WINAPI* IsWow64ProcessFunction)(HANDLE, BOOL*);
using VersionKey = std::pair<DWORD, DWORD>;
using VersionTable = std::map<VersionKey, OSVersion::Id>;

// The map is ordered by major, then minor number, so its last key is the newest known version.
// With {10, 0} last, {10, 1} gives OSWinNext, whereas {6, 4} lies in between and {5, 0} before, so
// both give OSUnknown.
OSVersion::Id LookUp(const VersionTable& table, const VersionKey& key) {
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  // Newer than every known version: a Windows after these; older or in between: unknown.
  if (!table.empty() && table.rbegin()->first < key) return OSVersion::OSWinNext;
  return OSVersion::OSUnknown;
}

}  // namespace

// Defined here so that the header needs no Windows types.
struct OSVersion::Data {
  VersionTable workstation;
  VersionTable server;
  RTL_OSVERSIONINFOEXW info;
  Id id = OSUnknown;
};

// Each early return leaves a usable object, because id already starts as OSUnknown and info has
// been zeroed.
OSVersion::OSVersion() : data_(new Data) {
  // Two tables are needed because client and server releases share version numbers: {6, 1} is
  // OSWin7 in one and OSWinServer2008R2 in the other.
  data_->workstation = {{{5, 1}, OSWinXP}, {{6, 0}, OSWinVista}, {{6, 1}, OSWin7},
                        {{6, 2}, OSWin8},  {{6, 3}, OSWin81},    {{10, 0}, OSWin10}};
  data_->server = {{{6, 0}, OSWinServer2008},   {{6, 1}, OSWinServer2008R2}, {{6, 2}, OSWinServer2012},
                   {{6, 3}, OSWinServer2012R2}, {{10, 0}, OSWinServer2016}};
  std::memset(&data_->info, 0, sizeof data_->info);

  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return;
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(GetProcAddress(ntdll, "RtlGetVersion"));
  if (!rtlGetVersion) return;
  // Filled as a local and copied after success, so a failed call cannot leave half a record in
  // data_.
  RTL_OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) return;
  data_->info = info;
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
  // A domain controller has a product type of its own and must be counted as a server too.
  const bool server = info.wProductType == VER_NT_DOMAIN_CONTROLLER || info.wProductType == VER_NT_SERVER;
  data_->id = LookUp(server ? data_->server : data_->workstation, {info.dwMajorVersion, info.dwMinorVersion});
}

// The object owns data_; the deleted copy operations keep it from being freed twice.
OSVersion::~OSVersion() { delete data_; }

int OSVersion::GetId() const { return data_->id; }

// Identifiers for version 10 cover several releases, which the build splits: OSWin10 with build
// 22631 is named Windows 11, though GetId still returns OSWin10.
std::wstring OSVersion::GetName() const {
  const DWORD build = data_->info.dwBuildNumber;
  switch (data_->id) {
    case OSUnknown: return L"Unknown OS";
    case OSWinXP:
      return (data_->info.wSuiteMask & VER_SUITE_PERSONAL) ? L"Windows XP Home Edition" : L"Windows XP Professional";
    case OSWinVista: return L"Windows Vista";
    case OSWinServer2008: return L"Windows Server 2008";
    case OSWinServer2008R2: return L"Windows Server 2008 R2";
    case OSWin7: return L"Windows 7";
    case OSWin8: return L"Windows 8";
    case OSWinServer2012: return L"Windows 2012";
    case OSWinServer2012R2: return L"Windows Server 2012 R2";
    case OSWin81: return L"Windows 8.1";
    case OSWin10: return build < 22000 ? L"Windows 10" : L"Windows 11";
    case OSWinServer2016:
      return build < 17763 ? L"Windows Server 2016" : build < 20348 ? L"Windows Server 2019" : L"Windows Server 2022";
    case OSWinNext: return L"OSWinNext";
  }
  return std::wstring();
}

// The service pack text leads when there is one: "Service Pack 1 V6.1 (build 7601)", otherwise
// "V10.0 (build 19045)".
std::wstring OSVersion::GetVersionText() const {
  const RTL_OSVERSIONINFOEXW& v = data_->info;
  if (v.szCSDVersion[0] != L'\0')
    return (boost::wformat(L"%1% V%2%.%3% (build %4%)") % v.szCSDVersion % v.dwMajorVersion % v.dwMinorVersion %
            v.dwBuildNumber)
        .str();
  return (boost::wformat(L"V%1%.%2% (build %3%)") % v.dwMajorVersion % v.dwMinorVersion % v.dwBuildNumber).str();
}

std::wstring OSVersion::GetDisplayName() const {
  std::wstring text = (boost::wformat(L"Microsoft %1% %2%") % GetName() % GetVersionText()).str();
  if (data_->info.dwMajorVersion > 5) text += Is64Bit() ? L", 64-bit" : L", 32-bit";
  return text;
}

// Also false when the export is missing or the call fails, so false can mean "could not tell".
bool OSVersion::Is64Bit() const {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  if (!kernel32) return false;
  auto isWow64 = reinterpret_cast<IsWow64ProcessFunction>(GetProcAddress(kernel32, "IsWow64Process"));
  BOOL wow64 = FALSE;
  if (!isWow64 || !isWow64(GetCurrentProcess(), &wow64)) return false;
  return wow64 != FALSE;
}

// Built on the first call, with initialization that C++ makes thread-safe; later calls share the
// same object.
OSVersion& OSVersion::Instance() {
  static OSVersion instance;
  return instance;
}

}  // namespace WinCommon
