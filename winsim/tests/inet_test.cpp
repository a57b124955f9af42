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
  const std::string a = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n";
  const std::string b = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----";
  {
    FreshMachine m;
    const std::string before = winsim::MachineTrustedRootsPem();  // a new machine may come with roots
    winsim::AddMachineTrustedRoot(a);
    winsim::AddMachineTrustedRoot(b);
    winsim::AddMachineTrustedRoot(a);  // once only
    const std::string all = winsim::MachineTrustedRootsPem();
    EXPECT_EQ(all.rfind(before, 0), 0u);
    EXPECT_EQ(all.size(), before.size() + a.size() + b.size() + 1);
    EXPECT_EQ(all.find(a), all.rfind(a));
    EXPECT_NE(all.find(b), std::string::npos);
  }
  FreshMachine other;
  EXPECT_EQ(winsim::MachineTrustedRootsPem().find(a), std::string::npos);
}
