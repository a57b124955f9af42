// The removal of the product's registration at the end of an uninstallation, in a new machine:
// the uninstall entry, the installation key and the data folder's files go; at Debug the logs are
// kept in an archive beside the folder until the next restart, at Info nothing is kept.
#include "InstallerCopyServices.h"
#include "Log.h"
#include "ProgramsAndFeaturesManager.h"
#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

using winsim::testing::FreshMachine;

namespace {

const std::wstring kRoot = L"C:\\ProgramData\\Tarn PDF Desktop 14";
const std::wstring kArchive = L"C:\\ProgramData\\TarnPDFDesktop14.exe.logs.zip";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";
const wchar_t kInstallationKey[] = L"Software\\Tarn PDF Desktop 14\\Installation";

bool KeyExists(const wchar_t* key) {
  HKEY handle = nullptr;
  const LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle);
  if (handle) RegCloseKey(handle);
  return status == ERROR_SUCCESS;
}

void SetValue(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

std::set<std::string> ArchiveEntries(const std::string& hostPath) {
  std::set<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(hostPath.c_str(), ZIP_RDONLY, &error);
  if (!archive) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.insert(zip_get_name(archive, i, 0));
  zip_discard(archive);
  return names;
}

class RemoveApplicationTest : public ::testing::TestWithParam<Log::Level::Enum> {
 protected:
  void SetUp() override {
    SetValue(kUninstallKey, L"DisplayName", L"Tarn PDF Desktop 14");
    SetValue(kInstallationKey, L"Updated", L"1");
    winsim::filesystem::create_directories(kRoot + L"\\Installation\\logs\\old");
    std::ofstream(machine_.Host(kRoot + L"\\Installation\\logs\\earlier.txt")) << "an earlier run\n";
    std::ofstream(machine_.Host(kRoot + L"\\Installation\\app-config.json")) << "{}";
    Log::LoggerInstance() =
        std::make_shared<Log::Logger>(kRoot + L"\\Installation\\logs", GetParam(), 20971520, 50);
    LOG_RECORD(Log::Level::Info, L"inst") << "uninstalling";
  }
  void TearDown() override { Log::LoggerInstance().reset(); }

  FreshMachine machine_;
};

TEST_P(RemoveApplicationTest, TheRegistrationGoesAndTheLogsAreArchivedOnlyAtDebug) {
  const std::string logFile = winsim::ToUtf8(Log::LoggerInstance()->GetCurrentFileName());
  ProgramsAndFeaturesManager::RemoveApplication();
  EXPECT_FALSE(KeyExists(kUninstallKey));
  EXPECT_FALSE(KeyExists(kInstallationKey));
  EXPECT_EQ(Log::LoggerInstance(), nullptr);
  EXPECT_FALSE(winsim::filesystem::exists(kRoot + L"\\Installation\\app-config.json"));
  // The log file closed with its logger goes with the folder, at once.
  EXPECT_FALSE(winsim::filesystem::exists(kRoot));

  const std::string archive = machine_.Host(kArchive);
  if (GetParam() == Log::Level::Debug) {
    // The files of the log folder, not its sub-folders, under their own names.
    const std::string current = logFile.substr(logFile.find_last_of('\\') + 1);
    EXPECT_EQ(ArchiveEntries(archive), (std::set<std::string>{"earlier.txt", current}));
  } else {
    EXPECT_FALSE(winsim::filesystem::exists(kArchive));
  }
  // The archive goes at the next restart.
  const std::string reboot = winsim::testing::BinDir() + "/winsim reboot >/dev/null 2>&1";
  ASSERT_EQ(std::system(reboot.c_str()), 0);
  EXPECT_FALSE(winsim::filesystem::exists(kArchive));
}

INSTANTIATE_TEST_SUITE_P(Levels, RemoveApplicationTest, ::testing::Values(Log::Level::Debug, Log::Level::Info),
                         [](const ::testing::TestParamInfo<Log::Level::Enum>& info) {
                           return std::string(info.param == Log::Level::Debug ? "Debug" : "Info");
                         });

}  // namespace
