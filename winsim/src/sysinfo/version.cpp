// The version record, processor, product type and metrics of the machine's Windows.
#include "winsim/sysinfo.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Fills the version, processor and product records a Windows program asks for, taking the values
// from the machine's facts by path. A fact that is not a number gives way to the fallback the
// caller passed. Both system-info calls share one filler and differ only in the architecture they
// hand it. Nothing is cached here, so a later call reads the facts afresh.
DWORD Fact(const char* pointer, DWORD fallback) {
  auto v = winsim::MachineFact(pointer, fallback);
  return v.is_number() ? v.get<DWORD>() : fallback;
}

// An empty or non-string fact defers to the bitness test. Names match exactly and in lower case,
// so "x86" and also "AMD64" end as Intel.
WORD NativeArchitecture() {
  auto fact = winsim::MachineFact("/os/arch", "");
  std::string arch = fact.is_string() ? fact.get<std::string>() : std::string();
  if (arch.empty()) arch = winsim::IsWindows64() ? "x64" : "x86";
  if (arch == "x64" || arch == "amd64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (arch == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  if (arch == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  if (arch == "arm") return PROCESSOR_ARCHITECTURE_ARM;
  return PROCESSOR_ARCHITECTURE_INTEL;
}

void FillSystemInfo(LPSYSTEM_INFO info, WORD arch) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = arch;
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFEFFFF));
  info->dwNumberOfProcessors = Fact("/os/processors", 4);
  // One bit per processor, counted from bit 0: 4 processors give (1 << 4) - 1 = 0xF.
  info->dwActiveProcessorMask = (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = arch == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 586;
  info->wProcessorLevel = 6;
}

}  // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  // The caller sets the size beforehand; it is the only sign of which structure was passed, so
  // another size fails before anything is written.
  if (!info || (info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW)))
    return STATUS_INVALID_PARAMETER;
  info->dwMajorVersion = Fact("/os/major", 10);
  info->dwMinorVersion = Fact("/os/minor", 0);
  info->dwBuildNumber = Fact("/os/build", 19045);
  info->dwPlatformId = Fact("/os/platform_id", VER_PLATFORM_WIN32_NT);
  // Clearing all 128 characters and copying at most 127 keeps the text terminated, even when the
  // fact is longer.
  std::wmemset(info->szCSDVersion, 0, 128);
  auto csd = winsim::MachineFact("/os/csd_version", "");
  if (csd.is_string()) {
    std::wstring text = winsim::FromUtf8(csd.get<std::string>());
    std::wmemcpy(info->szCSDVersion, text.c_str(), std::min<size_t>(text.size(), 127));
  }
  // These fields lie past the end of the shorter structure, so they are written only when the
  // caller declared room for them.
  if (info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = static_cast<WORD>(Fact("/os/service_pack_major", 0));
    ex->wServicePackMinor = static_cast<WORD>(Fact("/os/service_pack_minor", 0));
    ex->wSuiteMask = static_cast<WORD>(Fact("/os/suite_mask", 0x100));
    ex->wProductType = static_cast<BYTE>(Fact("/os/product_type", VER_NT_WORKSTATION));
    ex->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { FillSystemInfo(info, NativeArchitecture()); }

void GetSystemInfo(LPSYSTEM_INFO info) {
  WORD arch = NativeArchitecture();
  // A 32-bit image under WOW64 is told Intel here, while GetNativeSystemInfo still reports the
  // real processor.
  if (winsim::IsWow64Image()) arch = PROCESSOR_ARCHITECTURE_INTEL;
  FillSystemInfo(info, arch);
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, PDWORD productType) {
  if (!productType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *productType = Fact("/os/product_info", PRODUCT_PROFESSIONAL);
  return TRUE;
}
