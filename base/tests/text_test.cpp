/*
 * Checks url_encode on kept, escaped, non-ASCII and empty input.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace lanternix::base {
namespace {

TEST(UrlEncode, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(url_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(url_encode("\xC3\xBC"), "%C3%BC");
  EXPECT_EQ(url_encode(""), "");
  // "/" is not among the extra kept bytes, so it is still escaped.
  EXPECT_EQ(url_encode("logs-*,web/x", "*,"), "logs-*,web%2Fx");
}

} // namespace
} // namespace lanternix::base
