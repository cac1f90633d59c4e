// The text of a raw answer {results, account, summary} sent in pieces while its run still reads:
// the first result set's rows go out as the engine reads them, and once the run is over the rest
// is written after them, so that the pieces and the rest together are `answer_text_with_results`
// of the answer, byte for byte.
#pragma once

#include "engines/result.hpp"

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

class StreamedAnswerText {
public:
  using Put = std::function<void(std::string)>;

  // `fields`: the answer's members in their order, "results" among them; those before it must
  // hold their final values already.
  StreamedAnswerText(Put put, boost::json::object fields)
      : put_(std::move(put)), fields_(std::move(fields)) {}

  // The first result set as read so far: the rows not yet sent go out, the first time with the
  // text before them.
  void rows_seen(const std::vector<engines::Column>& columns, const engines::RowTable& rows);

  // The text after what went out, for the answer's final fields and results; none when the
  // results do not continue what was sent (the first result lacks rows that went out).
  std::optional<std::string> rest(const boost::json::object& fields,
                                  const std::vector<engines::StatementResult>& results) const;

private:
  Put put_;
  boost::json::object fields_;
  std::size_t rows_out_ = 0;
  bool started_ = false;
};

} // namespace lanternix::core
