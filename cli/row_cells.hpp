// A statement result's "rows" array read straight from the bytes of the answer, a row at a time,
// without building JSON values: each cell is kept as the text the core sent (a string between its
// quotes with its escapes, a number digit for digit, a literal, or a nested value without its
// blanks), so that CSV and JSON output can copy it as it is. Numbers are never read into doubles:
// they print exactly as sent.
//
// The reader checks what it passes on: rows must be arrays, strings well formed (no raw control
// character, only JSON's escapes), numbers in JSON's grammar and literals spelled out; anything
// else fails the answer as the JSON parser would. Nested values are only checked for matching
// brackets and well-formed strings. A row is held until it is complete, and never more than the
// given number of bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::cli {

enum class CellKind {
  null,
  text,    // a string: `bytes` are what stood between its quotes
  number,  // the number's bytes as sent
  boolean, // "true" or "false"
  json,    // an object or an array, compact
};

// One complete row: its cells' bytes one after the other.
class CellRow {
public:
  std::size_t size() const { return cells_.size(); }
  CellKind kind(std::size_t i) const { return cells_[i].kind; }
  std::string_view bytes(std::size_t i) const {
    return std::string_view(bytes_).substr(cells_[i].from, cells_[i].size);
  }
  // The cell's string has an escape, so its bytes are not its characters.
  bool escaped(std::size_t i) const { return cells_[i].escaped; }

private:
  friend class RowsReader;
  struct Span {
    CellKind kind;
    std::size_t from;
    std::size_t size;
    bool escaped;
  };
  std::string bytes_;
  std::vector<Span> cells_;
};

// The characters of a string's bytes as sent (between its quotes) appended to `out`; a \u escape
// of half a surrogate pair, which no text of the core holds, comes out as U+FFFD.
void append_unescaped(std::string& out, std::string_view escaped);

class RowsReader {
public:
  using Sink = std::function<void(const CellRow&)>;

  RowsReader(Sink sink, std::size_t max_row_bytes)
      : sink_(std::move(sink)), max_row_bytes_(max_row_bytes) {}

  // For the next array, whose first byte is its '['.
  void restart();
  // Reads the array's bytes; answers how many were its own: all of `bytes` until it closes,
  // then up to and with its ']'. Stops at the first byte that is wrong, or once a row is larger
  // than allowed.
  std::size_t write(std::string_view bytes);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  bool too_large() const { return too_large_; }

private:
  enum class State {
    open,       // before the array's '['
    first_row,  // a row or the array's end
    after_row,  // a comma or the array's end
    row,        // a row's '['
    first_cell, // a cell or the row's end
    after_cell, // a comma or the row's end
    cell,       // a cell
    string,     // inside a string cell
    scalar,     // inside a number or a literal
    nested,     // inside an object or array cell
    done,
    failed,
  };

  std::size_t between(std::string_view bytes, std::size_t at);
  std::size_t in_string(std::string_view bytes, std::size_t at);
  std::size_t in_scalar(std::string_view bytes, std::size_t at);
  std::size_t in_nested(std::string_view bytes, std::size_t at);
  // A string's next byte after its opening quote: false when it is not allowed there.
  bool string_byte(char byte);
  void start_cell(CellKind kind);
  void end_cell();
  bool end_scalar();
  void fail() { state_ = State::failed; }
  bool room_for(std::size_t more);

  Sink sink_;
  std::size_t max_row_bytes_;
  State state_ = State::open;
  CellRow row_;
  bool too_large_ = false;
  bool escape_ = false;           // in a string: the last byte was an escaping backslash
  int hex_left_ = 0;              // of a \u escape, the hex digits still to come
  bool nested_string_ = false;    // in a nested value: inside one of its strings
  std::vector<char> nested_open_; // in a nested value: the brackets that still have to close
};

} // namespace lanternix::cli
