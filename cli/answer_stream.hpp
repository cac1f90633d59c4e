// Reading the MCP server's answer as it arrives: plain JSON or an event stream, with every number
// as the core wrote it, and, for a statement's answer, its rows handed on one at a time instead
// of being held until the last byte.
//
// Numbers: the core prints a double in its shortest form that reads back as the same double, and
// lanx prints it the same way; that only gives back the core's digits if the text was read back
// to exactly that double. Boost.JSON's own parser of this Boost release rounds some of them to a
// neighbouring double (632/7.0 came out as 90.28571428571428 where the core sent
// 90.28571428571429), so the doubles here are read with std::from_chars, which is exact. Whole
// numbers stay 64-bit integers, as Boost.JSON reads them.
//
// Pieces: a tool's answer {"result": {"content": […], "structuredContent": {"results": […]}}}
// holds each statement result's "columns", "rows" and "docs". With a sink, each column list,
// row and document goes to the sink the moment it is complete, then the rest of its result
// (without its rows or documents); what the reader keeps is the message without those results,
// and of the text copy of the answer in "content" only its start, so what lanx holds stays
// small whatever the row count. Without a sink the whole message is kept.
//
// The server sends the text copy as the tool reads the rows, and the structured content only
// once the call has ended: with a sink, the pieces are read from the copy as it comes (its
// characters being the answer's JSON text), and the structured content, the same answer, is
// skipped; the message kept holds the answer read from the copy in its place. A copy that is not
// an object's text leaves the structured content to be read as before.
//
// With a row sink as well, the rows of a result are not read into JSON values at all: they go to
// the row sink as their cells' text (cli/row_cells.hpp), and the piece sink sees no row pieces.
#pragma once

#include "cli/row_cells.hpp"

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace lanternix::cli {

// What a sink is handed, in the order of the answer: a result's columns (the array of column
// objects), each of its rows or documents, then the result itself.
enum class Piece { columns, row, doc, result };
using PieceSink = std::function<void(Piece, boost::json::value&&)>;

// Where an answer's pieces go: without a row sink, rows go to `pieces` as values.
struct AnswerSinks {
  PieceSink pieces;
  RowsReader::Sink rows;
};

// One answer body, fed in the pieces the connection delivers.
class AnswerStream {
public:
  // `event_stream`: the body is text/event-stream, whose last "data" event is the message
  // (comments and other fields skipped); else the body is the message. At most `max_held`
  // bytes of it are held at once.
  AnswerStream(bool event_stream, std::size_t max_held, AnswerSinks sinks = {});
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;
  ~AnswerStream();

  // Reads more of the body; false once it would hold more than `max_held` bytes, after which
  // the rest is not read.
  bool write(std::string_view bytes);
  // The message once the body is complete; none when the body holds no message.
  std::optional<boost::json::value> finish();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace lanternix::cli
