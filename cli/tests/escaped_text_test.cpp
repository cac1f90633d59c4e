// A JSON string's characters read from its bytes in pieces: the same characters wherever the
// pieces end, an escape split between them included.
#include "cli/escaped_text.hpp"
#include "cli/row_cells.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <string>

namespace lanternix::cli {
namespace {

// The bytes fed in pieces of `step` bytes (all at once for 0).
std::string read_in_pieces(std::string_view bytes, std::size_t step) {
  EscapedText text;
  std::string out;
  const std::size_t size = step == 0 ? bytes.size() : step;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    text.write(bytes.substr(at, size), out);
  }
  text.end(out);
  return out;
}

TEST(LanxEscapedText, TheSameCharactersWhereverThePiecesEnd) {
  struct Case {
    std::string_view escaped;
    bool valid; // JSON's own: no half of a surrogate pair alone
  };
  const Case cases[] = {
      {R"(plain text)", true},
      {R"(a\"b\\c\/d\b\f\n\r\te)", true},
      {R"(é😀\u00e9\u20ac)", true},
      {R"(\ud83d\ude00 a pair, \ud83d\ude00\ud83d\ude00 two)", true},
      {R"(\\\\\"\\)", true},
      {R"(ends in a pair \ud83d\ude00)", true},
      {R"(\ud83d alone, \ud83d\n, \ud83d\u00e9, \ud83d\"x and \ude00 alone)", false},
      {R"(ends unpaired \ud83d)", false},
  };
  for (const auto& each : cases) {
    // The whole string read at once: its half pairs are U+FFFD, as the rows' cells read them.
    std::string whole;
    append_unescaped(whole, each.escaped);
    if (each.valid) {
      EXPECT_EQ(whole, boost::json::parse("\"" + std::string(each.escaped) + "\"").as_string());
    }
    for (const std::size_t step : {0, 1, 2, 3, 5, 7, 11, 13}) {
      EXPECT_EQ(read_in_pieces(each.escaped, step), whole) << each.escaped << ", step " << step;
    }
  }
}

TEST(LanxEscapedText, AnEscapeHeldWhenAStringIsDroppedIsNotTheNextStrings) {
  EscapedText text;
  std::string out;
  text.write(R"(ab\u00)", out);
  EXPECT_EQ(out, "ab");
  text.restart();
  text.write("cd", out);
  text.end(out);
  EXPECT_EQ(out, "abcd");
}

} // namespace
} // namespace lanternix::cli
