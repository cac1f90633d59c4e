// The cells of an xlsx sheet past the rows a preview shows. There only the used range grows, so
// the expat parse of the sheet stops at the first row past the window and this scan reads the
// rest of the XML: it finds the tags with memchr, reads only the attributes "r" and "t" of rows
// and cells and whether a cell's value is empty, and never builds a text. It runs beside the
// parse from the start (the parse may hold back a partial tag, so where it stopped is not a byte
// position to start from), and reports only cells past the window, which the parse reports the
// same way while it runs, so nothing counts twice. Rows come in ascending order in a sheet's
// XML; a row inside the window that comes after one past it is counted, not shown.
#pragma once

#include "agent/attachments/sheet_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

// Where a sheet's cells sit, from the "r" attributes of <row> and <c> where they are given and
// else from the one before.
struct CellCursor {
  std::uint64_t row = 0, next_row = 0, column = 0, next_column = 0;

  void start_row(std::string_view r);
  void start_cell(std::string_view r);
};

// Whether a cell past the window counts towards the range: a text cell does, any other only with
// a value that is not empty.
bool counts_past_window(std::string_view type, bool value_empty);

class SheetScan {
public:
  explicit SheetScan(SheetCells& cells) : cells_(cells) {}

  void feed(std::string_view bytes);

private:
  enum class State {
    text,
    tag_open,
    name,
    attrs,
    attr_name,
    attr_eq,
    attr_quote,
    attr_value,
    self_close,
    end_name,
    bang,
    comment,
    cdata,
    pi,
    skip_tag
  };

  enum class Tag { other, row, c, v, is };
  static Tag tag_of(std::string_view name);
  void start_tag(Tag tag, std::string_view r, std::string_view t, bool self_closing);
  void end_tag(Tag tag);
  // A tag that lies whole in `bytes` from `at` (just after its "<"), read at once: the position
  // after it, or npos when it does not, or is not a plain start or end tag, which the states
  // then read.
  std::size_t whole_tag(std::string_view bytes, std::size_t at);
  // Reads from `at` in the current state; where the next step begins.
  std::size_t step(std::string_view bytes, std::size_t at);
  // The position of the last character of `close` ("-->", "]]>", "?>") ending the construct
  // being read; npos when it does not end in these bytes.
  std::size_t close_of(std::string_view bytes, std::size_t at, std::string_view close);

  SheetCells& cells_;
  CellCursor cursor_;
  State state_ = State::text;
  bool end_tag_ = false;
  std::string name_; // local name of the tag being read (capped)
  std::string attr_; // local name of the attribute being read (capped)
  char quote_ = '"';
  std::string r_, t_;                 // of the tag being read (capped)
  std::string* kept_value_ = nullptr; // r_ or t_ while its value is read
  std::string marker_;                // what follows "<!", until it shows a comment or CDATA
  std::string tail_; // of a comment, CDATA or instruction: the last characters seen
  std::uint64_t construct_bytes_ = 0; // read of it so far
  bool in_cell_ = false, in_value_ = false, has_value_ = false, value_text_ = false;
  bool text_type_ = false; // the cell is a text cell, which counts even when empty
};

} // namespace lanternix::agent::attachments
