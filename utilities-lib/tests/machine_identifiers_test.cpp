// Machine identifiers over WMI, from the board and product the machine declares.
#include "MachineIdentifiers.h"

#include "fresh_machine.h"
#include "log_capture.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <thread>

using winsim::testing::FreshMachine;

namespace {

// Describes a machine with one board and one product. The two identifiers are JSON values and not
// strings, so that a case can also declare a number or null.
nlohmann::json Board(const nlohmann::json& serial, const nlohmann::json& uuid) {
  return {{"wmi",
           {{"Win32_BaseBoard", {{{"SerialNumber", serial}, {"Product", "Board X"}}}},
            {"Win32_ComputerSystemProduct", {{{"UUID", uuid}}}}}}};
}

}  // namespace

TEST(MachineIdentifiers, AcceptedValues) {
  // Each row pairs declared values with the expected reads. Placeholder serials such as "None" in
  // either case read as empty, as do numbers and null. A UUID needs its hyphens and no leading
  // space, but the case of its letters is kept: "4c4c..." stays lower case.
  struct Case {
    nlohmann::json raw;
    const wchar_t* serial;
    nlohmann::json rawUuid;
    const wchar_t* uuid;
  } cases[] = {
      {"AB-12-cd", L"AB-12-cd", "4C4C4544-0042-3510-8051-B7C04F4B4E31", L"4C4C4544-0042-3510-8051-B7C04F4B4E31"},
      {"To be filled by O.E.M.", L"", "4c4c4544-0042-3510-8051-b7c04f4b4e31", L"4c4c4544-0042-3510-8051-b7c04f4b4e31"},
      {"None", L"", "4C4C454400423510" "8051B7C04F4B4E31", L""},
      {"NONE", L"", " 4C4C4544-0042-3510-8051-B7C04F4B4E31", L""},
      {"", L"", "", L""},
      {12345, L"", 7, L""},
      {nullptr, L"", nullptr, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump() + " " + c.rawUuid.dump());
    FreshMachine m(Board(c.raw, c.rawUuid));
    EXPECT_EQ(GetBaseBoardSerialNumber(), c.serial);
    EXPECT_EQ(GetComputerSystemProductUuid(), c.uuid);
    // The product is read from the same board, and a rejected serial number must not affect it.
    EXPECT_EQ(GetBaseBoardProduct(), L"Board X");
  }
}

TEST(MachineIdentifiers, DefaultMachineAndUnavailableWmi) {
  {
    FreshMachine m;
    EXPECT_EQ(GetBaseBoardSerialNumber(), L"WS2024000001");
    EXPECT_EQ(GetBaseBoardProduct(), L"WS-Z490");
    EXPECT_EQ(GetComputerSystemProductUuid(), L"4C4C4544-0042-3510-8051-B7C04F4B4E31");
  }
  for (const char* fault : {"unavailable", "access_denied"}) {
    SCOPED_TRACE(fault);
    FreshMachine m(nlohmann::json{{"faults", {{"wmi", fault}}}});
    LogCapture log;
    EXPECT_EQ(GetBaseBoardSerialNumber(), L"");
    EXPECT_EQ(GetComputerSystemProductUuid(), L"");
    // Unavailable WMI is an expected state: the reads give empty strings and write no record.
    EXPECT_EQ(log.Fresh(), "");
  }
  // The services are kept but not used when the blanket cannot be set.
  FreshMachine m(nlohmann::json{{"faults", {{"proxy_blanket", static_cast<int64_t>(static_cast<uint32_t>(E_ACCESSDENIED))}}}});
  WmiConnection connection;
  EXPECT_FALSE(connection.IsUsable());
  EXPECT_EQ(GetBaseBoardProduct(), L"");
}

TEST(MachineIdentifiers, ReadOnAThreadOfTheMultithreadedApartment) {
  FreshMachine m;
  // A new thread has no COM apartment yet, so the test can choose the multithreaded model before
  // the first read.
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(GetBaseBoardProduct(), L"WS-Z490");
    // Still the thread's own apartment, initialised once.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // Both successful initialisations, the S_FALSE one included, need their own CoUninitialize.
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST(MachineIdentifiers, QueryOfAnUnknownClassGivesAnEmptyVariant) {
  FreshMachine m;
  WmiConnection connection;
  ASSERT_TRUE(connection.IsUsable());
  VARIANT v = WmiQueryProperty(connection.GetServices(), "SELECT * FROM Win32_Nothing", L"X");
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Here the class exists and only the property is missing. The result is the same empty variant,
  // so a caller cannot tell the two cases apart.
  v = WmiQueryProperty(connection.GetServices(), "SELECT * FROM Win32_BaseBoard", L"NoSuchProperty");
  EXPECT_EQ(v.vt, VT_EMPTY);
}
