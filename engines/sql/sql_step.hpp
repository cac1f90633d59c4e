// What one step of a streamed SQL text delivers, the same for both SQL connections.
#pragma once

#include <cstdint>

namespace lanternix::engines {

enum class SqlStep : std::uint8_t {
  Row,      // a row of the current row set: the connection's `columns` and `row_cells`
  Affected, // a statement's result ended: the connection's `columns` and `affected`
  End,      // the text is done and the connection ready for the next one
};

} // namespace lanternix::engines
