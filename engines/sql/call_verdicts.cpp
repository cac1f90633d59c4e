/*
 * Words the reason for a call and merges such reasons into a batch, marking the statements
 * concerned.
 */
#include "engines/sql/call_verdicts.hpp"

#include <fmt/format.h>

namespace lanternix::engines {

std::string calls_reason(std::string_view function) {
  return fmt::format("calls {}()", function);
}

StatementBatch with_call_reasons(StatementBatch batch, const std::vector<CallReason>& reasons) {
  std::vector<std::string> all;
  if (batch.reason) {
    all.push_back(*batch.reason);
  }
  // Reasons pair with statements by position; the shorter list ends the loop.
  for (std::size_t i = 0; i < batch.statements.size() && i < reasons.size(); ++i) {
    if (reasons[i]) {
      batch.statements[i].write = true;
      all.push_back(*reasons[i]);
    }
  }
  return finish_batch(std::move(batch.statements), all);
}

} // namespace lanternix::engines
