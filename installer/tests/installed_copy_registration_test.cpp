// The installed copy's COM registration in a new machine: the signed installer already lies in
// the data folder, and the running (unsigned) test program leaves it there. However the caller
// asks for the registration, the class names the copy once the caller, or Windows Installer's
// next operation, has waited for it.
#include "COM_Installer.h"
#include "GuidUtil.h"
#include "InstallerCopyServices.h"
#include "MsiInstaller.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

using winsim::testing::FreshMachine;

namespace {

const std::wstring kCopy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";

// The program that HKCR\CLSID\{installer class}\LocalServer32 starts; "" when none is registered.
std::wstring RegisteredServer() {
  const std::wstring key = L"CLSID\\" + GuidUtil::GuidToString(VeldInstaller::CLSID_Installer) + L"\\LocalServer32";
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  const LONG status = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY,
                                   nullptr, data, &size);
  if (status != ERROR_SUCCESS) return L"";
  return data;
}

struct Road {
  const char* name;
  std::function<void()> registerCopy;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class CopyInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::filesystem::create_directories(winsim::filesystem::path(kCopy).parent_path());
    ASSERT_TRUE(CopyFileW(winsim::WindowsPathOfHost(INSTALLER_EXE).c_str(), kCopy.c_str(), FALSE)) << GetLastError();
  }
  void TearDown() override { VeldInstaller::WaitForInstallerRegistration(); }

  FreshMachine machine_;
};

class InstalledCopyRegistrationTest : public CopyInPlace, public ::testing::WithParamInterface<Road> {};

TEST_P(InstalledCopyRegistrationTest, TheClassNamesTheCopyOnceTheRegistrationIsWaitedFor) {
  ASSERT_EQ(RegisteredServer(), L"");
  GetParam().registerCopy();
  EXPECT_NE(RegisteredServer().find(kCopy), std::wstring::npos) << winsim::ToUtf8(RegisteredServer());
}

const Road kRoads[] = {
    {"WaitedForAtOnce", [] { VeldInstaller::CopyRegApplication(); }},
    {"LeftRunningThenWaitedFor",
     [] {
       VeldInstaller::CopyRegApplication(false);
       VeldInstaller::WaitForInstallerRegistration();
     }},
    {"LeftRunningUntilWindowsInstallerStarts",
     [] {
       VeldInstaller::CopyRegApplication(false);
       VeldInstaller::MsiInstaller installer([](int32_t) {});
       installer.UnInstallByUpgradeCode(L"{5E7A1C00-0000-4000-8000-00000000F00D}", L"");
     }},
};

INSTANTIATE_TEST_SUITE_P(Roads, InstalledCopyRegistrationTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Two threads wait at once (an operation of Windows Installer and the end of the run, say): the
// one that comes second must not return while the first still waits for the registering copy.
TEST_F(CopyInPlace, EveryWaiterReturnsOnlyOnceTheCopyIsRegistered) {
  VeldInstaller::CopyRegApplication(false);
  std::wstring seen[2];
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i)
    waiters[i] = std::thread([&seen, i] {
      VeldInstaller::WaitForInstallerRegistration();
      seen[i] = RegisteredServer();
    });
  for (std::thread& waiter : waiters) waiter.join();
  for (const std::wstring& server : seen) EXPECT_NE(server.find(kCopy), std::wstring::npos) << winsim::ToUtf8(server);
}

}  // namespace
