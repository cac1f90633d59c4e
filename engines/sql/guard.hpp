// Keeping a read-only session read-only.
//
// A read-only run executes on a session opened read-only, and statements that classify as
// reads could still switch that off, reset it, change the session user or leave a transaction
// open on a pooled connection. `read_only_guard` refuses the first three kinds with a fixed
// English text; `needs_session_reset` marks the last so that the run cleans the session before
// it goes back to the pool. Both read only the statement's tokens and text, as the server of
// `dialect` reads them; where the dialect leaves the reading open, any reading that needs a
// refusal or a reset gets it.
#pragma once

#include "engines/sql/dialect.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// Nothing when the statement may run on a read-only session, else the refusal text.
std::optional<std::string> read_only_guard(std::string_view statement, SqlDialect dialect);
inline std::optional<std::string> read_only_guard(std::string_view statement, bool is_postgres) {
  return read_only_guard(statement, sql_dialect(is_postgres));
}

bool needs_session_reset(std::string_view statement, SqlDialect dialect);
inline bool needs_session_reset(std::string_view statement, bool is_postgres) {
  return needs_session_reset(statement, sql_dialect(is_postgres));
}

} // namespace lanternix::engines
