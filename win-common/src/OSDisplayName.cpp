// GetOSDisplayName: the English description of Windows with its edition.
#include "OSVersion.h"

#include <winsim/windows.h>

#include <cstring>
#include <string>

namespace {

// These signatures have to match the exports by hand, because the cast from GetProcAddress checks
// nothing.
typedef NTSTATUS(WINAPI* RtlGetVersionFunction)(PRTL_OSVERSIONINFOW);
typedef void(WINAPI* GetNativeSystemInfoFunction)(LPSYSTEM_INFO);
typedef BOOL(WINAPI* GetProductInfoFunction)(DWORD, DWORD, DWORD, DWORD, PDWORD);

// Each text begins with a space so that the caller can append it straight after the Windows name.
// A type without a row gives empty text, and the name then simply carries no edition.
const wchar_t* EditionOf(DWORD productType) {
  switch (productType) {
    case 1: return L" Ultimate Edition";
    case 2: return L" Home Basic Edition";
    case 3: return L" Home Premium Edition";
    case 4:
    case 10: return L" Enterprise Edition";
    case 6: return L" Business Edition";
    case 7: return L" Standard Edition";
    case 8: return L" Datacenter Edition";
    case 9: return L" Small Business Server";
    case 11: return L" Starter Edition";
    case 12: return L" Datacenter Edition (core installation)";
    case 13: return L" Standard Edition (core installation)";
    case 14: return L" Enterprise Edition (core installation)";
    case 15: return L" Enterprise Edition for Itanium-based Systems";
    case 17: return L" Web Server Edition";
    case 18: return L" Cluster Server Edition";
    case 25: return L" Small Business Server Premium Edition";
    default: return L"";
  }
}

// The suite is a bit mask and the first match wins, so a mask with both the datacenter and the
// enterprise bit reads as Datacenter. With neither bit set, Itanium gets no edition text, while
// AMD64 falls back to Standard x64.
std::wstring Server2003Edition(WORD arch, WORD suite) {
  if (arch == PROCESSOR_ARCHITECTURE_IA64) {
    if (suite & VER_SUITE_DATACENTER) return L" Datacenter Edition for Itanium-based Systems";
    if (suite & VER_SUITE_ENTERPRISE) return L" Enterprise Edition for Itanium-based Systems";
    return L"";
  }
  if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
    if (suite & VER_SUITE_DATACENTER) return L" Datacenter x64 Edition";
    if (suite & VER_SUITE_ENTERPRISE) return L" Enterprise x64 Edition";
    return L" Standard x64 Edition";
  }
  if (suite & VER_SUITE_COMPUTE_SERVER) return L" Compute Cluster Edition";
  if (suite & VER_SUITE_DATACENTER) return L" Datacenter Edition";
  if (suite & VER_SUITE_ENTERPRISE) return L" Enterprise Edition";
  if (suite & VER_SUITE_BLADE) return L" Web Edition";
  return L" Standard Edition";
}

}  // namespace

// Builds the text from left to right: name, edition, service pack, build, word size. Empty text
// means that ntdll or RtlGetVersion could not be reached. Version 6.1 on a workstation with
// product type 1, Service Pack 1, build 7601 and an AMD64 processor gives "Microsoft Windows 7
// Ultimate Edition Service Pack 1 (build 7601), 64-bit".
std::wstring GetOSDisplayName() {
  HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
  if (!ntdll) return std::wstring();
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(GetProcAddress(ntdll, "RtlGetVersion"));
  if (!rtlGetVersion) {
    FreeLibrary(ntdll);
    return std::wstring();
  }
  RTL_OSVERSIONINFOEXW v;
  // The status of the call below is not looked at. Zeroed fields make a failed call end at the
  // platform test further down instead of reading stack garbage.
  std::memset(&v, 0, sizeof v);
  // The size tells RtlGetVersion that the extended structure is meant, which is where the product
  // type and suite mask come from.
  v.dwOSVersionInfoSize = sizeof v;
  rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v));
  // Balances LoadLibraryW; rtlGetVersion must not be called after this point.
  FreeLibrary(ntdll);

  // GetModuleHandleW adds no reference, so this handle is not freed.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  SYSTEM_INFO si;
  std::memset(&si, 0, sizeof si);
  // GetNativeSystemInfo reports the real processor even to a 32-bit process on 64-bit Windows,
  // where GetSystemInfo would report x86. The latter serves just as the fallback when the export
  // is missing.
  auto nativeInfo =
      kernel32 ? reinterpret_cast<GetNativeSystemInfoFunction>(GetProcAddress(kernel32, "GetNativeSystemInfo")) : nullptr;
  if (nativeInfo) nativeInfo(&si);
  else GetSystemInfo(&si);
  const WORD arch = si.wProcessorArchitecture;

  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion <= 4) return L"Unsupported operation system";

  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  std::wstring text = L"Microsoft ";
  // These releases share major version 10, so the build number tells them apart: 19045 gives
  // Windows 10 and 22631 Windows 11; on a server 17763 gives 2019 and 20348 gives 2022.
  if (v.dwMajorVersion == 10) {
    if (workstation) text += v.dwBuildNumber < 22000 ? L"Windows 10" : L"Windows 11";
    else
      text += v.dwBuildNumber < 17763 ? L"Windows Server 2016"
              : v.dwBuildNumber < 20348 ? L"Windows Server 2019"
                                        : L"Windows Server 2022";
  } else if (v.dwMajorVersion == 6) {
    switch (v.dwMinorVersion) {
      case 0: text += workstation ? L"Windows Vista" : L"Windows Server 2008"; break;
      case 1: text += workstation ? L"Windows 7" : L"Windows Server 2008 R2"; break;
      case 2:
      case 3: text += workstation ? L"Windows 8" : L"Windows Server 2012"; break;
      default: break;
    }
    auto productInfo =
        kernel32 ? reinterpret_cast<GetProductInfoFunction>(GetProcAddress(kernel32, "GetProductInfo")) : nullptr;
    // If the export is missing or the call fails, no edition is added. It is asked for within
    // major version 6 alone, so the names for version 10 carry no edition.
    DWORD type = 0;
    if (productInfo && productInfo(v.dwMajorVersion, v.dwMinorVersion, 0, 0, &type)) text += EditionOf(type);
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
    // Version 5.2 covers several products, so the tests go from the special to the general, with
    // Windows Server 2003 as the last resort. A workstation on AMD64 is XP Professional x64.
    if (GetSystemMetrics(SM_SERVERR2) != 0) text += L"Windows Server 2003 R2";
    else if (v.wSuiteMask == VER_SUITE_STORAGE_SERVER) text += L"Windows Storage Server 2003";
    else if (v.wSuiteMask == VER_SUITE_WH_SERVER) text += L"Windows Home Server";
    else if (workstation && arch == PROCESSOR_ARCHITECTURE_AMD64) text += L"Windows XP Professional x64 Edition";
    else text += L"Windows Server 2003";
    // Keeps the server edition off the XP x64 name, which already contains its own.
    if (!workstation) text += Server2003Edition(arch, v.wSuiteMask);
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
    text += L"Windows XP";
    text += (v.wSuiteMask & VER_SUITE_PERSONAL) ? L" Home Edition" : L" Professional";
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
    text += L"Windows 2000";
    // Datacenter is tested before Enterprise so that a mask holding both bits gets the higher
    // edition.
    if (workstation) text += L" Professional";
    else if (v.wSuiteMask & VER_SUITE_DATACENTER) text += L" Datacenter Server";
    else if (v.wSuiteMask & VER_SUITE_ENTERPRISE) text += L" Advanced Server";
    else text += L" Server";
  }
  if (v.szCSDVersion[0] != L'\0') text += std::wstring(L" ") + v.szCSDVersion;
  text += L" (build " + std::to_wstring(v.dwBuildNumber) + L")";
  // Versions before 6 get no word size here, and neither does a processor other than AMD64 or x86.
  if (v.dwMajorVersion >= 6) {
    if (arch == PROCESSOR_ARCHITECTURE_AMD64) text += L", 64-bit";
    else if (arch == PROCESSOR_ARCHITECTURE_INTEL) text += L", 32-bit";
  }
  return text;
}
