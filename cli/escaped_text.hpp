// A JSON string's characters out of its bytes as sent, the bytes arriving in pieces that may end
// inside an escape: such an escape waits for the next piece.
#pragma once

#include <string>
#include <string_view>

namespace lanternix::cli {

class EscapedText {
public:
  // For the next string.
  void restart() { pending_.clear(); }
  // The characters of the next bytes of the string (between its quotes, escapes and all),
  // appended to `out`.
  void write(std::string_view bytes, std::string& out);
  // The string has ended: a high surrogate held for the pair that did not come is appended as
  // U+FFFD.
  void end(std::string& out);

private:
  // An escape begun at the end of a piece, at most the twelve bytes of a surrogate pair.
  std::string pending_;
};

} // namespace lanternix::cli
