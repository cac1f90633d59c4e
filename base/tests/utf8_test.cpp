// The UTF-8 check: a fault is found wherever it falls, inside a long run of ASCII or after it.
#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <string>

namespace lanternix::base {
namespace {

// `bytes` with `before` ASCII letters ahead of them and `after` behind.
std::string amid_ascii(std::size_t before, std::string_view bytes, std::size_t after = 0) {
  std::string text(before, 'a');
  text.append(bytes);
  text.append(after, 'b');
  return text;
}

TEST(Utf8, WellFormedOrNotWhereverTheFaultFalls) {
  const struct {
    std::string bytes;
    bool well_formed;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
      {amid_ascii(16, "\xC3\xA9", 7), true},
      {"\xC3", false},                             // cut short
      {amid_ascii(13, "\xC3"), false},             // cut short after a run
      {amid_ascii(13, "\xFF", 8), false},          // never a lead byte
      {amid_ascii(8, "\xC0\xAF"), false},          // overlong
      {amid_ascii(9, "\xED\xA0\x80"), false},      // a surrogate
      {amid_ascii(24, "\xF4\x90\x80\x80"), false}, // above U+10FFFF
      {amid_ascii(7, "\xC3(", 8), false},          // no continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.well_formed) << c.bytes.size() << " bytes";
  }
}

} // namespace
} // namespace lanternix::base
