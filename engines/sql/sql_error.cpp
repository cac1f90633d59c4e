/*
 * Sorts a driver failure by its kind first and, for an error the server answered, by its code as
 * well. The position and the hint are not carried into the result; they reach the user only when
 * handed to `statement_error` separately.
 */
#include "engines/sql/sql_error.hpp"

#include <string_view>

namespace lanternix::engines {
namespace {

EngineError database_error(const SqlDriverError& error) {
  const std::string_view code = error.code;
  if (code == "1045" || code == "1044" || code == "28P01" || code == "28000") {
    return auth_error(error.message);
  }
  // HY000 is a general code, so it counts as read-only only with this exact phrase in the message;
  // any other HY000 ends as a Query error with " (HY000)" behind its text.
  if (code == "1792" || code == "25006" ||
      (code == "HY000" && error.message.find("READ ONLY transaction") != std::string::npos)) {
    return read_only_error(error.message);
  }
  // MySQL's max_execution_time, MariaDB's max_statement_time, PostgreSQL's statement_timeout.
  if (code == "3024" || code == "1969" || code == "57014") {
    return timeout_error();
  }
  if (code.empty()) {
    return query_error(error.message);
  }
  return query_error(error.message + " (" + error.code + ")");
}

} // namespace

EngineError sql_engine_error(const SqlDriverError& error) {
  switch (error.kind) {
  case SqlErrorKind::Database:
    return database_error(error);
  case SqlErrorKind::Io:
    return connect_error(error.message);
  case SqlErrorKind::Tls:
    return connect_error("TLS: " + error.message);
  case SqlErrorKind::PoolTimeout:
  case SqlErrorKind::Deadline:
    return timeout_error();
  case SqlErrorKind::Other:
    break;
  }
  return query_error(error.message);
}

} // namespace lanternix::engines
