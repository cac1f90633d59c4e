// The verdicts of the call checks folded into a batch (internal to the SQL engines).
#pragma once

#include "engines/result.hpp"
#include "engines/sql/call_check.hpp"

#include <string_view>
#include <vector>

namespace lanternix::engines {

// "calls {}()" for the function as the server names it.
std::string calls_reason(std::string_view function);

// The batch with each statement whose reason is given made a write; those reasons follow the
// batch's own, in statement order.
StatementBatch with_call_reasons(StatementBatch batch, const std::vector<CallReason>& reasons);

} // namespace lanternix::engines
