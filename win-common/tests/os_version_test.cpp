// OSVersion's identifier, name and texts, and GetOSDisplayName, on declared machines.
#include "OSVersion.h"

#include "fresh_machine.h"

#include <winsim/machine.h>

#include <gtest/gtest.h>

using WinCommon::OSVersion;
using winsim::testing::FreshMachine;

namespace {

struct ThirtyTwoBitImage {
  ThirtyTwoBitImage() { winsim::SetImageBitness(32); }
  ~ThirtyTwoBitImage() { winsim::SetImageBitness(64); }
};

struct Case {
  nlohmann::json os;
  int id;
  const wchar_t* name;
  const wchar_t* displayName;    // OSVersion::GetDisplayName
  const wchar_t* osDisplayName;  // GetOSDisplayName
};

}  // namespace

TEST(OSVersion, VersionsMapToIdentifiersNamesAndTexts) {
  const Case cases[] = {
      {{{"major", 10}, {"minor", 0}, {"build", 19045}}, 10, L"Windows 10",
       L"Microsoft Windows 10 V10.0 (build 19045), 64-bit", L"Microsoft Windows 10 (build 19045), 64-bit"},
      {{{"major", 10}, {"minor", 0}, {"build", 22631}}, 10, L"Windows 11", L"Microsoft Windows 11 V10.0 (build 22631), 64-bit",
       L"Microsoft Windows 11 (build 22631), 64-bit"},
      {{{"major", 10}, {"minor", 0}, {"build", 17763}, {"product_type", 3}}, 11, L"Windows Server 2019",
       L"Microsoft Windows Server 2019 V10.0 (build 17763), 64-bit", L"Microsoft Windows Server 2019 (build 17763), 64-bit"},
      {{{"major", 10}, {"minor", 0}, {"build", 20348}, {"product_type", 2}}, 11, L"Windows Server 2022",
       L"Microsoft Windows Server 2022 V10.0 (build 20348), 64-bit", L"Microsoft Windows Server 2022 (build 20348), 64-bit"},
      {{{"major", 6}, {"minor", 1}, {"build", 7601}, {"is64", false}, {"csd_version", "Service Pack 1"}, {"product_info", 1}},
       5, L"Windows 7", L"Microsoft Windows 7 Service Pack 1 V6.1 (build 7601), 32-bit",
       L"Microsoft Windows 7 Ultimate Edition Service Pack 1 (build 7601), 32-bit"},
      {{{"major", 6}, {"minor", 2}, {"build", 9200}, {"product_type", 3}, {"product_info", 7}}, 7, L"Windows 2012",
       L"Microsoft Windows 2012 V6.2 (build 9200), 64-bit", L"Microsoft Windows Server 2012 Standard Edition (build 9200), 64-bit"},
      {{{"major", 6}, {"minor", 3}, {"build", 9600}, {"product_info", 4}}, 9, L"Windows 8.1",
       L"Microsoft Windows 8.1 V6.3 (build 9600), 64-bit", L"Microsoft Windows 8 Enterprise Edition (build 9600), 64-bit"},
      {{{"major", 6}, {"minor", 3}, {"build", 9600}, {"product_type", 3}, {"product_info", 99}}, 8, L"Windows Server 2012 R2",
       L"Microsoft Windows Server 2012 R2 V6.3 (build 9600), 64-bit", L"Microsoft Windows Server 2012 (build 9600), 64-bit"},
      {{{"major", 10}, {"minor", 1}, {"build", 30000}}, 12, L"OSWinNext", L"Microsoft OSWinNext V10.1 (build 30000), 64-bit",
       L"Microsoft Windows 11 (build 30000), 64-bit"},
      {{{"major", 11}, {"minor", 0}, {"build", 30000}, {"product_type", 3}}, 12, L"OSWinNext",
       L"Microsoft OSWinNext V11.0 (build 30000), 64-bit", L"Microsoft  (build 30000), 64-bit"},
      {{{"major", 5}, {"minor", 2}, {"build", 3790}, {"product_type", 3}, {"is64", false}}, 0, L"Unknown OS",
       L"Microsoft Unknown OS V5.2 (build 3790)", L"Microsoft Windows Server 2003 Standard Edition (build 3790)"},
      {{{"major", 5}, {"minor", 1}, {"build", 2600}, {"is64", false}, {"suite_mask", 0x200}, {"csd_version", "Service Pack 3"}},
       1, L"Windows XP Home Edition", L"Microsoft Windows XP Home Edition Service Pack 3 V5.1 (build 2600)",
       L"Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
      {{{"major", 5}, {"minor", 1}, {"build", 2600}, {"is64", false}, {"platform_id", 1}}, 0, L"Unknown OS",
       L"Microsoft Unknown OS V5.1 (build 2600)", L"Unsupported operation system"},
  };
  ThirtyTwoBitImage image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os.dump());
    FreshMachine m(nlohmann::json{{"os", c.os}});
    OSVersion v;
    EXPECT_EQ(v.GetId(), c.id);
    EXPECT_EQ(v.GetName(), c.name);
    EXPECT_EQ(v.GetDisplayName(), c.displayName);
    EXPECT_EQ(v.Is64Bit(), c.os.value("is64", true));
    EXPECT_EQ(GetOSDisplayName(), c.osDisplayName);
  }
}

TEST(OSVersion, MissingExports) {
  ThirtyTwoBitImage image;
  FreshMachine m(nlohmann::json{
      {"faults", {{"missing_exports", {"ntdll.dll!RtlGetVersion", "kernel32.dll!IsWow64Process"}}}}});
  OSVersion v;
  EXPECT_EQ(v.GetId(), OSVersion::OSUnknown);
  EXPECT_EQ(v.GetDisplayName(), L"Microsoft Unknown OS V0.0 (build 0)");
  EXPECT_FALSE(v.Is64Bit());
  EXPECT_EQ(GetOSDisplayName(), L"");
}

TEST(OSVersion, BitnessFromTheNativeProcessorWhenGetNativeSystemInfoIsThere) {
  ThirtyTwoBitImage image;
  {
    FreshMachine m;
    EXPECT_EQ(GetOSDisplayName(), L"Microsoft Windows 10 (build 19045), 64-bit");
  }
  // Without it the image's own view is all there is: x86 for this 32-bit process.
  FreshMachine m(nlohmann::json{{"faults", {{"missing_exports", {"kernel32.dll!GetNativeSystemInfo"}}}}});
  EXPECT_EQ(GetOSDisplayName(), L"Microsoft Windows 10 (build 19045), 32-bit");
}
