/*
 * Checks URL escaping limited to spaces, and the length reported on success and when the buffer is
 * too small.
 */
#include "fresh_machine.h"

#include "winsim/urlescape.h"
#include "winsim/winerror.h"

#include <gtest/gtest.h>

using winsim::testing::FreshMachine;

TEST(UrlEscape, SpacesOnlyAndTheBufferLimit) {
  char out[32] = {};
  DWORD length = sizeof(out);
  ASSERT_EQ(UrlEscapeA("http://h/a b?c d#e%", out, &length, URL_ESCAPE_SPACES_ONLY), S_OK);
  EXPECT_STREQ(out, "http://h/a%20b?c%20d#e%");
  // The 19 characters gain two for each of two spaces; success leaves the null uncounted.
  EXPECT_EQ(length, 23u);

  char small[8] = {};
  length = sizeof(small);
  EXPECT_EQ(UrlEscapeA("http://a b", small, &length, URL_ESCAPE_SPACES_ONLY), E_POINTER);
  EXPECT_EQ(length, 13u);  // what it needs, the null included
  EXPECT_EQ(UrlEscapeA(nullptr, small, &length, URL_ESCAPE_SPACES_ONLY), E_INVALIDARG);
}

