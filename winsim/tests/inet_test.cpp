#include "fresh_machine.h"

#include "winsim/trusted_roots.h"
#include "winsim/urlescape.h"
#include "winsim/winerror.h"

#include <gtest/gtest.h>

using winsim::testing::FreshMachine;

TEST(UrlEscape, SpacesOnlyAndTheBufferLimit) {
  char out[32] = {};
  DWORD length = sizeof(out);
  ASSERT_EQ(UrlEscapeA("http://h/a b?c d#e%", out, &length, URL_ESCAPE_SPACES_ONLY), S_OK);
  EXPECT_STREQ(out, "http://h/a%20b?c%20d#e%");
  EXPECT_EQ(length, 23u);

  char small[8] = {};
  length = sizeof(small);
  EXPECT_EQ(UrlEscapeA("http://a b", small, &length, URL_ESCAPE_SPACES_ONLY), E_POINTER);
  EXPECT_EQ(length, 13u);  // what it needs, the null included
  EXPECT_EQ(UrlEscapeA(nullptr, small, &length, URL_ESCAPE_SPACES_ONLY), E_INVALIDARG);
}

TEST(TrustedRoots, KeptPerMachine) {
  {
    FreshMachine m;
    EXPECT_EQ(winsim::MachineTrustedRootsPem(), "");
    winsim::AddMachineTrustedRoot("-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
    winsim::AddMachineTrustedRoot("-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----");
    winsim::AddMachineTrustedRoot("-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");  // once only
    const std::string all = winsim::MachineTrustedRootsPem();
    EXPECT_EQ(all.size(), 2 * std::string("-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n").size());
    EXPECT_NE(all.find("\nB\n"), std::string::npos);
  }
  FreshMachine other;
  EXPECT_EQ(winsim::MachineTrustedRootsPem(), "");
}
