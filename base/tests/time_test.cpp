/*
 * Checks that RFC 3339 texts are read, converted to UTC and written back, and that malformed ones
 * give nothing.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

using namespace lanternix::base;

TEST(Rfc3339, WritesUtcWithOffsetAndReadsBack) {
    auto at = parse_rfc3339("2026-12-15T19:22:39Z");
    ASSERT_TRUE(at);
    EXPECT_EQ(rfc3339(*at), "2026-12-15T19:22:39+00:00");
    EXPECT_EQ(unix_millis(*at), 1797362559000);

    auto shifted = parse_rfc3339("2026-12-15T21:22:39.5+02:00");
    ASSERT_TRUE(shifted);
    // 21:22:39.5 less the two-hour offset is 19:22:39.5, and a fraction is written with six
    // digits.
    EXPECT_EQ(rfc3339(*shifted), "2026-12-15T19:22:39.500000+00:00");
}

TEST(Rfc3339, RejectsMalformedTexts) {
    for (const char* text : {"", "2026-13-01T00:00:00Z", "2026-12-15 19:22", "2026-12-15T19:22:39",
                             "2026-12-15T19:22:39Zjunk", "2026-02-30T00:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}
