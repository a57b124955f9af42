// The operating system's description as the machine declares it, through the exports a program looks up.
#include "fresh_machine.h"
#include "winsim/machine.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

using winsim::testing::FreshMachine;

namespace {

struct ImageBits {
  explicit ImageBits(int bits) : previous(winsim::ImageBitness()) { winsim::SetImageBitness(bits); }
  ~ImageBits() { winsim::SetImageBitness(previous); }
  int previous;
};

struct OsCase {
  const char* name;
  nlohmann::json os;
  DWORD major, minor, build;
  BYTE productType;
  WORD nativeArch, imageArch;  // seen by a 32-bit image
  BOOL wow64;
};

}  // namespace

TEST(SysInfo, VersionProcessorAndWowFollowTheMachine) {
  const OsCase cases[] = {
      {"Windows 7 32-bit", {{"major", 6}, {"minor", 1}, {"build", 7601}, {"is64", false}, {"csd_version", "Service Pack 1"}},
       6, 1, 7601, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL, FALSE},
      {"Windows Server 2012", {{"major", 6}, {"minor", 2}, {"build", 9200}, {"product_type", 3}, {"product_info", 7}},
       6, 2, 9200, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_INTEL, TRUE},
      {"Windows 10 64-bit", nlohmann::json::object(), 10, 0, 19045, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64,
       PROCESSOR_ARCHITECTURE_INTEL, TRUE},
  };
  ImageBits bits(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMachine m(nlohmann::json{{"os", c.os}});
    auto rtl = reinterpret_cast<NTSTATUS (*)(PRTL_OSVERSIONINFOW)>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    ASSERT_NE(rtl, nullptr);
    RTL_OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(rtl(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, c.major);
    EXPECT_EQ(v.dwMinorVersion, c.minor);
    EXPECT_EQ(v.dwBuildNumber, c.build);
    EXPECT_EQ(v.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(v.wProductType, c.productType);
    EXPECT_EQ(std::wstring(v.szCSDVersion), c.os.contains("csd_version") ? L"Service Pack 1" : L"");

    SYSTEM_INFO native = {}, image = {};
    GetNativeSystemInfo(&native);
    GetSystemInfo(&image);
    EXPECT_EQ(native.wProcessorArchitecture, c.nativeArch);
    EXPECT_EQ(image.wProcessorArchitecture, c.imageArch);

    BOOL wow = 2;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_EQ(wow, c.wow64);
    DWORD type = 0;
    EXPECT_TRUE(GetProductInfo(c.major, c.minor, 0, 0, &type));
    EXPECT_EQ(type, c.os.value("product_info", DWORD(PRODUCT_PROFESSIONAL)));
  }
}

TEST(SysInfo, RtlGetVersionTakesEitherRecordOnly) {
  FreshMachine m;
  RTL_OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  EXPECT_EQ(RtlGetVersion(&plain), STATUS_SUCCESS);
  EXPECT_EQ(plain.dwMajorVersion, 10u);
  RTL_OSVERSIONINFOEXW bad = {};
  bad.dwOSVersionInfoSize = 284 - 1;
  EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&bad)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bad.dwMajorVersion, 0u);
}

TEST(SysInfo, ExportsCanBeMissing) {
  FreshMachine m(nlohmann::json{{"os", {{"major", 5}, {"minor", 1}, {"build", 2600}, {"is64", false}}},
                  {"faults", {{"missing_exports", {"kernel32.dll!GetNativeSystemInfo"}}}}});
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(GetProcAddress(kernel32, "GetNativeSystemInfo"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(kernel32, "GetProductInfo"), nullptr);  // Windows XP has none
  EXPECT_NE(GetProcAddress(kernel32, "IsWow64Process"), nullptr);
  EXPECT_NE(GetProcAddress(kernel32, "GetSystemInfo"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);

  HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "RtlGetVersion"), nullptr);
  EXPECT_TRUE(FreeLibrary(ntdll));
  EXPECT_EQ(LoadLibraryW(L"nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(SysInfo, MetricsAndRedirection) {
  FreshMachine m(nlohmann::json{{"os", {{"major", 5}, {"minor", 2}, {"server_r2", 1}}}});
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  {
    ImageBits bits(64);
    PVOID old = nullptr;
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));  // a native image has nothing to switch off
  }
  ImageBits bits(32);
  PVOID old = reinterpret_cast<PVOID>(1);
  EXPECT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(old, nullptr);
  EXPECT_TRUE(Wow64RevertWow64FsRedirection(old));
}
