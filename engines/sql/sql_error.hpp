// Failures of the SQL drivers as one record, and the engine error each one becomes.
//
// The PostgreSQL and MySQL connections, their pools and the runs describe what went wrong as a
// `SqlDriverError` (the server's code and message, a broken transport, a refused certificate, a
// pool that gave no connection in time, a run deadline that passed); `sql_engine_error` is the
// one place that turns it into the `EngineError` callers see.
#pragma once

#include "engines/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace lanternix::engines {

enum class SqlErrorKind : std::uint8_t {
  Database,    // the server answered with an error; `code` is its SQLSTATE or error number
  Io,          // the connection broke or could not be opened
  Tls,         // the TLS handshake or the certificate check failed
  PoolTimeout, // the pool gave no connection within its acquire time-out
  Deadline,    // the caller's deadline passed while waiting for the server
  Other,       // anything else the driver reported
};

struct SqlDriverError {
  SqlErrorKind kind = SqlErrorKind::Other;
  std::string code;    // Database: SQLSTATE (5 characters) or MySQL error number; may be empty
  std::string message; // the server's or the driver's text, trimmed
  // Database: the character (from 1, in code points) of the statement where the server found
  // the fault, when it names one
  std::optional<std::size_t> position;
  // Database: the server's hint on how to mend the fault (PostgreSQL's HINT), when it gives one
  std::string hint;
};

template <typename T> using SqlResult = std::expected<T, SqlDriverError>;
using SqlStatus = std::expected<void, SqlDriverError>;

// Auth for "1045", "1044", "28P01", "28000"; ReadOnly for "1792", "25006" and "HY000" with
// "READ ONLY transaction"; Timeout for "3024", "57014", pool time-outs and deadlines; Query
// "{message} ({code})" for other codes; Connect for I/O and "TLS: {}" for TLS failures.
EngineError sql_engine_error(const SqlDriverError& error);

} // namespace lanternix::engines
