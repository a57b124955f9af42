#include "MsiInstaller.h"
#include "OfficeDetection.h"
#include "ProcUtil.h"
#include "fresh_machine.h"
#include "msi_fixtures.h"

#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

using namespace WinCommon;

namespace {

class OfficeDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
  }
  void TearDown() override {
    winsim::SetImageBitness(64);
    ProcUtil::ForgetIs64BitWindows();
  }
  void InstallFixture(const std::string& name, const std::wstring& addLocal) {
    const std::wstring path = L"C:\\Downloads\\" + winsim::FromUtf8(name);
    winsim::testing::PlaceFixture(name, path);
    VeldInstaller::MsiInstaller installer(nullptr);
    ASSERT_TRUE(installer.Install(winsim::ToUtf8(path), {{L"ADDLOCAL", addLocal}}, false));
  }
  void RegisterClickToRun(const std::wstring& version, const std::wstring& app, const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    const std::wstring name = L"SOFTWARE\\Microsoft\\Office\\" + version + L"\\ClickToRunStore\\Applications";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, app.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  winsim::testing::FreshMachine machine_;
};

}  // namespace

TEST_F(OfficeDetectionTest, ProductsOfWindowsInstallerByVersionApplicationAndBitness) {
  InstallFixture("office-2010-suite-x64.msi", L"WORDFiles");
  InstallFixture("office-2003-outlook.msi", L"OUTLOOKFiles");
  EXPECT_TRUE(IsOfficeAppInstalled(Word, Office2010, 1));
  EXPECT_FALSE(IsOfficeAppInstalled(Word, Office2010, 0));
  // The suite holds Excel's feature but not installed.
  EXPECT_FALSE(IsOfficeAppInstalled(Excel, Office2010, 1));
  EXPECT_FALSE(IsOfficeAppInstalled(Word, Office2013, 1));
  EXPECT_TRUE(IsOfficeAppInstalled(Outlook, Office2003, 0));
  EXPECT_FALSE(IsOfficeAppInstalled(Outlook, Office2003, 1));
}

TEST_F(OfficeDetectionTest, ClickToRunNamesAnExistingApplication) {
  RegisterClickToRun(L"16.0", L"Publisher", L"C:\\Windows\\System32", KEY_WOW64_64KEY);
  RegisterClickToRun(L"15.0", L"Publisher", L"C:\\Windows\\System32", KEY_WOW64_64KEY);
  RegisterClickToRun(L"16.0", L"Word", L"C:\\Program Files\\Gone\\winword.exe", KEY_WOW64_64KEY);
  EXPECT_TRUE(IsOfficeAppInstalled(Publisher, Office2016, 1));
  EXPECT_FALSE(IsOfficeAppInstalled(Publisher, Office2016, 0));
  EXPECT_FALSE(IsOfficeAppInstalled(Publisher, Office2013, 1));
  EXPECT_FALSE(IsOfficeAppInstalled(Word, Office2016, 1));
  EXPECT_FALSE(IsClickToRunAppInstalled(L"Publisher", L"16.0", 2));
}
