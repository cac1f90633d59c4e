// The verdicts of the call checks folded into a batch (internal to the SQL engines).
#pragma once

#include "engines/result.hpp"
#include "engines/sql/call_check.hpp"
#include "engines/sql/sql_error.hpp"

#include <string_view>
#include <vector>

namespace lanternix::engines {

// "calls {}()" for the function as the server names it.
std::string calls_reason(std::string_view function);

// The batch with each statement whose reason is given made a write; those reasons follow the
// batch's own, in statement order.
StatementBatch with_call_reasons(StatementBatch batch, const std::vector<CallReason>& reasons);

// The check's lease once it is done, and its answer: the lease goes back to its pool after the
// server's answers or its refusal (which leaves the session ready), and is closed after anything
// else.
template <typename Lease>
EngineResult<std::vector<CallReason>> settled_check(Lease& lease,
                                                    SqlResult<std::vector<CallReason>> reasons) {
  lease.cancel_target.reset();
  lease.reusable = reasons || reasons.error().kind == SqlErrorKind::Database;
  if (!reasons) {
    return std::unexpected(sql_engine_error(reasons.error()));
  }
  return std::move(*reasons);
}

} // namespace lanternix::engines
