// The text copy of a tool's answer, cut short before lanx's JSON reader sees it.
//
// A tool's answer {"result": {"content": [{"type": "text", "text": …}], …}} carries the whole
// answer twice: as the object in "structuredContent" and as its escaped text in "content". lanx
// reads the object; of the text it needs only the start (an error's words), yet reading the rest
// through the JSON parser costs it about a third of its time on a large result, every quote in
// the copy being an escape. `ContentCut` stands in front of the parser and passes the message on
// unchanged, except that each result.content[i].text string ends after its first `kept_bytes`
// bytes (at the first place past them where a character and an escape end); the rest of the
// string is skipped with a scan for its closing quote. Once the "content" array has closed,
// everything is passed on as it comes, without a look at it.
//
// Given a rows reader (cli/row_cells.hpp), the cut also takes each statement result's rows out of
// the message: the bytes of result.structuredContent.results[i].rows go to the reader, which
// hands on the rows as their cells' text, and the parser sees an empty array in their place. The
// rest of the message, past the text copy, is then looked at too, for where the rows are.
//
// Given a reader of the text copy, the cut hands it every byte of the first content item's text
// as it comes. The server sends that copy while the tool still reads the rows, and the structured
// content only once the call has ended: read from the copy, the rows reach lanx as the database
// gives them. Once the copy has been read whole as the answer, the structured content is skipped
// with a scan for its end, and the parser sees null in its place.
//
// The same cut, placed in front of the copy's own parser, finds the rows at results[i].rows of
// the answer itself.
#pragma once

#include "cli/row_cells.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::cli {

// Where a statement's results sit: in a tool's answer message, or in the answer itself.
enum class ResultsAt { message, answer };

// Reads the text copy of a tool's answer as it arrives.
class TextCopy {
public:
  virtual ~TextCopy() = default;
  // The next bytes of the text as sent (escapes and all, without its quotes); false stops the
  // writing of the message (too much held).
  virtual bool write(std::string_view escaped) = 0;
  // The text has ended.
  virtual void end() = 0;
  // The text was read whole as an object: the structured content, its copy, need not be read.
  virtual bool whole() const = 0;
};

class ContentCut {
public:
  // Takes a piece to pass on; false stops the writing.
  using Pass = std::function<bool(std::string_view)>;

  explicit ContentCut(std::size_t kept_bytes, RowsReader* rows = nullptr,
                      ResultsAt results = ResultsAt::message, TextCopy* copy = nullptr)
      : kept_bytes_(kept_bytes), rows_(rows), results_(results), copy_(copy) {}

  // For the next message.
  void restart();
  // The next bytes of the message, passed on through `pass` in one or more pieces; false once
  // `pass` answered false.
  bool write(std::string_view bytes, const Pass& pass);

private:
  enum class State { structure, key, string, text, skip, rows, skip_value, done };

  // One open object or array.
  struct Level {
    bool object = false;
    bool awaiting_key = false; // in an object: the next string is a key
    std::string key;           // in an object: the start of the member's key
  };

  void structure_byte(char byte);
  // Inside a string: true when `byte` is its closing quote.
  bool string_ends(char byte);
  // Where the skipped rest of a text ends: past its closing quote, or the end of `bytes`.
  std::size_t skip_to_end(std::string_view bytes, std::size_t at);
  // Where the skipped structured content ends: past its last bracket, or the end of `bytes`.
  std::size_t skip_value(std::string_view bytes, std::size_t at);
  // The text copy's bytes from `from` up to `to`, then its end when the text has `ended`.
  bool copy_text(std::string_view bytes, std::size_t from, std::size_t to, bool ended);
  bool in_text() const;
  bool skips_structured_content() const;
  bool key_path(std::size_t depth, std::string_view key) const;
  bool at_content_text() const;
  bool at_rows() const;
  bool at_structured_content() const;
  bool closes_content() const;

  std::size_t kept_bytes_;
  RowsReader* rows_;
  ResultsAt results_;
  TextCopy* copy_;
  State state_ = State::structure;
  std::vector<Level> levels_;
  std::string key_;                // the start of the key being read
  bool escaped_ = false;           // the last byte was a backslash that escapes the next
  int hex_left_ = 0;               // of a \u escape, the hex digits still to come
  std::size_t text_bytes_ = 0;     // of the text being passed on
  bool in_skipped_string_ = false; // in the skipped structured content: inside a string
  bool copying_ = false;           // the text copy is being read
  bool copied_ = false;            // it has been read, or is read no more
  std::size_t skip_depth_ = 0;     // of the skipped structured content, its brackets still open
};

} // namespace lanternix::cli
