// The scoped COM apartment of a thread.
#include "ComInitializer.h"

#include "fresh_machine.h"

#include <winsim/com.h>

#include <gtest/gtest.h>

#include <thread>

using WinCommon::ComInitializer;
using winsim::testing::FreshMachine;

TEST(ComInitializer, NestedHoldersBothOwnAndBothUninitialise) {
  FreshMachine m;
  std::thread([] {
    {
      ComInitializer outer(COINIT_APARTMENTTHREADED);
      ComInitializer inner(COINIT_APARTMENTTHREADED);
      EXPECT_TRUE(outer.OwnsApartment());
      EXPECT_TRUE(inner.OwnsApartment());
    }
    // Fully balanced: the thread is free to enter the other model now.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(ComInitializer, ThreadInTheMultithreadedApartmentKeepsIt) {
  FreshMachine m;
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ComInitializer holder(COINIT_APARTMENTTHREADED);
      EXPECT_FALSE(holder.OwnsApartment());
    }
    // The thread's own initialisation is untouched: a second call in its model is S_FALSE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST(ComInitializer, OtherFailuresThrow) {
  FreshMachine m(nlohmann::json{{"faults", {{"co_initialize", static_cast<int64_t>(static_cast<uint32_t>(E_OUTOFMEMORY))}}}});
  try {
    ComInitializer holder(COINIT_APARTMENTTHREADED);
    FAIL() << "no throw";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
  }
}
