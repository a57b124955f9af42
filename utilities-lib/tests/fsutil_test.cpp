// Disk texts, shell folders, GUID texts and COM error texts.
#include "ComErrorText.h"
#include "FSUtilBase.h"
#include "GuidUtil.h"

#include "fresh_machine.h"

#include <winsim/com.h>
#include <winsim/machine.h>
#include <winsim/shlobj.h>
#include <winsim/windows.h>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/string_generator.hpp>

#include <gtest/gtest.h>

#include <cwctype>

using winsim::testing::FreshMachine;

TEST(FSUtilBase, ScaleSize) {
  const uint64_t GiB = 1ull << 30;
  struct Case {
    uint32_t unit;
    uint64_t bytes;
    uint64_t number;
    uint32_t unitAfter;
  } cases[] = {
      {FSUtilBase::Auto, 0, 0, FSUtilBase::Auto},
      {FSUtilBase::Auto, GiB, 1, FSUtilBase::GB},
      {FSUtilBase::Auto, 536870912, 1, FSUtilBase::GB},  // half a unit rounds up
      {FSUtilBase::Auto, 536870911, 512, FSUtilBase::MB},
      {FSUtilBase::Auto, 600 * GiB, 1, FSUtilBase::TB},
      {FSUtilBase::Auto, 1536, 2, FSUtilBase::KB},
      {FSUtilBase::Auto, 512, 1, FSUtilBase::KB},
      {FSUtilBase::Auto, 511, 511, FSUtilBase::B},
      {FSUtilBase::MB, 1536, 0, FSUtilBase::MB},  // an explicit unit never changes
      {FSUtilBase::B, 1536, 1536, FSUtilBase::B},
      {6, GiB, 0, 6},
  };
  for (const Case& c : cases) {
    uint32_t unit = c.unit;
    EXPECT_EQ(FSUtilBase::ScaleSize(unit, c.bytes), c.number) << c.bytes << " in unit " << c.unit;
    EXPECT_EQ(unit, c.unitAfter) << c.bytes << " in unit " << c.unit;
  }
}

TEST(FSUtilBase, DiskTexts) {
  FreshMachine m(nlohmann::json{
      {"drives", nlohmann::json::array({{{"letter", "C"}, {"host", "drive_c"}, {"total_bytes", 256ull << 30},
                                         {"free_bytes", 3ull << 29}},
                                        {{"letter", "D"}, {"host", "drive_c"}, {"total_bytes", 0},
                                         {"free_bytes", 0}}})}});
  uint32_t unit = FSUtilBase::Auto;
  EXPECT_EQ(FSUtilBase::GetDiskFreeSpaceText(L"C:\\Program Files", unit), L"2");  // 1.5 GiB
  EXPECT_EQ(unit, static_cast<uint32_t>(FSUtilBase::GB));
  unit = FSUtilBase::Auto;
  EXPECT_EQ(FSUtilBase::GetDiskTotalSpaceText(L"C:\\", unit), L"256");
  EXPECT_EQ(unit, static_cast<uint32_t>(FSUtilBase::GB));

  unit = FSUtilBase::Auto;
  EXPECT_EQ(FSUtilBase::GetDiskFreeSpaceText(L"D:\\", unit), L"");  // a full disk
  EXPECT_EQ(FSUtilBase::GetDiskTotalSpaceText(L"D:\\", unit), L"0");
  EXPECT_EQ(unit, static_cast<uint32_t>(FSUtilBase::Auto));

  unit = FSUtilBase::MB;
  EXPECT_EQ(FSUtilBase::GetDiskTotalSpaceText(L"Q:\\", unit), L"");  // no such drive
  EXPECT_EQ(unit, static_cast<uint32_t>(FSUtilBase::MB));
  unit = 7;
  EXPECT_EQ(FSUtilBase::GetDiskTotalSpaceText(L"C:\\", unit), L"0");
}

TEST(FSUtilBase, ShellFoldersOfThe32BitInstaller) {
  FreshMachine m;
  winsim::SetImageBitness(32);
  std::wstring user = winsim::UserName();
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_PROGRAM_FILES), L"C:\\Program Files (x86)");
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_APPDATA), L"C:\\ProgramData");
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_APPDATA), L"C:\\Users\\" + user + L"\\AppData\\Roaming");
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY), L"C:\\Users\\Public\\Desktop");
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS),
            L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(0x7F), L"");
  winsim::SetImageBitness(64);
  EXPECT_EQ(FSUtilBase::GetSpecialFolderPath(CSIDL_PROGRAM_FILES), L"C:\\Program Files");

  // A folder that is missing is an error unless the caller asks for it to be made.
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\Users\\Public\\Desktop"));
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_TRUE(PathIsDirectoryW(L"C:\\Users\\Public\\Desktop"));
}

TEST(FSUtilBase, TempDirAndModulePath) {
  FreshMachine m;
  std::wstring temp = FSUtilBase::GetTempDir();
  EXPECT_EQ(temp, L"C:\\Users\\" + winsim::UserName() + L"\\AppData\\Local\\Temp\\");
  std::wstring self = FSUtilBase::GetModuleFilePath();
  EXPECT_NE(self.find(L"utilities_tests"), std::wstring::npos) << std::string(self.begin(), self.end());
}

namespace {

bool IsGuidShape(const std::wstring& g) {
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (g[i] != L'-') return false;
    } else if (!std::iswxdigit(g[i]) || std::iswlower(g[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(GuidUtil, GeneratedGuidsAreRandomVersion4Texts) {
  FreshMachine m;
  std::wstring a = GuidUtil::GenerateGuid(false), b = GuidUtil::GenerateGuid(false);
  EXPECT_NE(a, b);
  for (const auto& g : {a, b}) {
    ASSERT_TRUE(IsGuidShape(g));
    EXPECT_EQ(g[14], L'4');
    EXPECT_NE(std::wstring(L"89AB").find(g[19]), std::wstring::npos);
  }
  // The machine stamp: the Windows folder's creation time in hex, at index 24.
  std::wstring stamp = GuidUtil::GetWindowsFolderStamp();
  ASSERT_EQ(stamp.size(), 8u);
  std::wstring stamped = GuidUtil::GenerateGuid(true);
  ASSERT_TRUE(IsGuidShape(stamped));
  EXPECT_EQ(stamped.substr(24, 8), stamp);
}

TEST(GuidUtil, FallbacksAndStamps) {
  using GuidUtil::detail::FormatGeneratedGuid;
  auto drawn = boost::uuids::string_generator()("0b1c2d3e-4f50-4a6b-9c7d-8e9fa0b1c2d3");
  EXPECT_EQ(FormatGeneratedGuid(drawn, false, L""), L"0B1C2D3E-4F50-4A6B-9C7D-8E9FA0B1C2D3");
  EXPECT_EQ(FormatGeneratedGuid(drawn, true, L"5E0BE100"), L"0B1C2D3E-4F50-4A6B-9C7D-5E0BE100C2D3");
  EXPECT_EQ(FormatGeneratedGuid(drawn, true, L""), L"0B1C2D3E-4F50-4A6B-9C7D-000000000000");
  EXPECT_EQ(FormatGeneratedGuid(drawn, true, L"FFFFFFFF80000000"), L"0B1C2D3E-4F50-4A6B-9C7D-000000000000");
  EXPECT_EQ(FormatGeneratedGuid(boost::uuids::nil_uuid(), false, L""), L"10000000-0000-0000-0000-000000000000");
}

TEST(GuidUtil, GuidToString) {
  EXPECT_EQ(GuidUtil::GuidToString(GUID{}), L"{00000000-0000-0000-0000-000000000000}");
  GUID g = {0x1a2b3c4d, 0x5e6f, 0x7a8b, {0x9c, 0xad, 0xbe, 0xcf, 0xd0, 0xe1, 0xf2, 0x03}};
  EXPECT_EQ(GuidUtil::GuidToString(g), L"{1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F203}");
}

namespace {

// An error information object with a fixed description.
class Info : public IErrorInfo {
 public:
  explicit Info(const wchar_t* text, UINT length) : text_(text), length_(length) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* d) override {
    *d = text_ ? SysAllocStringLen(text_, length_) : nullptr;
    return S_OK;
  }

 private:
  const wchar_t* text_;
  UINT length_;
  ULONG refs_ = 1;
};

}  // namespace

TEST(ComErrorText, DescriptionElseTheMessageOfTheCode) {
  std::wstring text = L"untouched";
  EXPECT_TRUE(ComErrorTextW(_com_error(E_ACCESSDENIED, new Info(L"Task folder is locked", 21)), text));
  EXPECT_EQ(text, L"Task folder is locked");
  EXPECT_TRUE(ComErrorTextW(_com_error(E_ACCESSDENIED, new Info(L"\0", 1)), text));
  EXPECT_EQ(text, L"Access is denied.");
  EXPECT_TRUE(ComErrorTextW(_com_error(E_ACCESSDENIED), text));
  EXPECT_EQ(text, L"Access is denied.");
  EXPECT_TRUE(ComErrorTextW(_com_error(static_cast<HRESULT>(0x80041234)), text));
  EXPECT_EQ(text, L"Unknown error 0x80041234");
  EXPECT_EQ(ComErrorTextUtf8(_com_error(E_FAIL, new Info(L"Pr\u00fcfung", 7))), "Pr\xc3\xbc" "fung");
}
