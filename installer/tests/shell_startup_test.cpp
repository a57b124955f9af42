// The log level from the registry, the log rotation size, and the order of the shutdown routine.
#include "LoggingSetup.h"
#include "ShutdownRoutine.h"

#include "fresh_machine.h"

#include <winsim/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using winsim::testing::FreshMachine;

namespace {

// The value is read in the native view, whichever that is for this test program: both get it.
void SetValue(DWORD type, const void* data, DWORD size) {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    // The failing assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", 0, nullptr, 0, KEY_WRITE | view,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"installer_log_level", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// The size is in bytes and counts the terminating null: L"Info" takes 5 * sizeof(wchar_t). An
// empty text therefore still creates a value, which is not the same as an absent one.
void SetLevelValue(const std::wstring& text) {
  SetValue(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// Names are matched with their case: "Debug" gives 1, but "debug", unknown names and an empty
// value give 4. Level 1 has the larger rotation size, 104857600 bytes, and the others share
// 20971520.
TEST(LoggingSetup, LevelAndRotationFromTheRegistryValue) {
  FreshMachine m;
  // Has to come before the loop, which creates the value.
  EXPECT_EQ(VeldInstaller::ReadLogLevel(), 2);  // absent: Info
  struct Case {
    const wchar_t* text;
    int level;
    uint32_t rotation;
  } cases[] = {
      {L"Trace", 0, 20971520}, {L"Debug", 1, 104857600}, {L"Info", 2, 20971520},   {L"Warning", 3, 20971520},
      {L"Error", 4, 20971520}, {L"Fatal", 5, 20971520},  {L"debug", 4, 20971520},  {L"verbose", 4, 20971520},
      {L"", 4, 20971520},
  };
  for (const auto& c : cases) {
    SetLevelValue(c.text);
    int level = VeldInstaller::ReadLogLevel();
    EXPECT_EQ(level, c.level) << "'" << std::string(c.text, c.text + wcslen(c.text)) << "'";
    EXPECT_EQ(VeldInstaller::LogRotationSize(level), c.rotation);
  }
}

// Each step records its name, so comparing the list checks order and presence together. One flag
// answers for both options and statistics; when it is false those two are skipped, while views,
// background work and HTTP cleanup still run.
TEST(ShutdownRoutine, ReleasesInOrderAndOnlyWhatIsAlive) {
  for (bool alive : {true, false}) {
    std::vector<std::string> calls;
    VeldInstaller::ShutdownRoutine::Steps steps;
    steps.releaseViews = [&] { calls.push_back("views"); };
    steps.endBackgroundWork = [&] { calls.push_back("background"); };
    steps.optionsAlive = [&] { return alive; };
    steps.cleanupOptions = [&] { calls.push_back("options"); };
    steps.takeStatisticsAlive = [&] { return alive; };
    steps.destroyStatistics = [&] { calls.push_back("statistics"); };
    steps.cleanupHttp = [&] { calls.push_back("http"); };
    const bool serviceRun = false;
    VeldInstaller::ShutdownRoutine(serviceRun, steps)();
    if (alive)
      EXPECT_EQ(calls, (std::vector<std::string>{"views", "background", "options", "statistics", "http"}));
    else
      EXPECT_EQ(calls, (std::vector<std::string>{"views", "background", "http"}));
  }
}
