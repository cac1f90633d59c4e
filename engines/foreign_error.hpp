// Failures of other libraries and servers turned into engine errors.
//
// The MongoDB engine describes a driver failure as a `MongoDriverError` and gets its
// `EngineError` here; the Elasticsearch engine gets the message of a failed HTTP reply. Both
// conversions keep at least the driver's or the server's own text, never dropping a failure.
#pragma once

#include "engines/error.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// MongoDB driver failures
enum class MongoErrorKind : std::uint8_t {
  Authentication,  // the server refused the credentials
  Command,         // the server's error reply to a command
  Io,              // the transport failed
  ServerSelection, // no suitable server was found in time
  Other,
};

struct MongoDriverError {
  MongoErrorKind kind = MongoErrorKind::Other;
  std::string message;   // the driver's text (for Other, its full text of the error)
  std::int32_t code = 0; // Command: the server's numeric code
  std::string code_name; // Command: the server's code name
};

EngineError mongo_error_text(const MongoDriverError& error);

// The `Connect` text of a server-selection failure: one entry per server of the topology the
// driver describes, with the server's last failure, and the replica set when one is named.
std::string server_selection_summary(std::string_view message);

// Elasticsearch failed replies
struct EsErrorReply {
  std::uint16_t status = 0;
  std::string body;
  std::optional<boost::json::value> json; // the body, when it parsed as JSON
};

// "{type}: {reason} ({status})" from the reply's error object, else "HTTP {status}: {body}"
// with the trimmed body cut to 500 characters, else "HTTP {status} {reason phrase}".
std::string engine_error_detail(const EsErrorReply& reply);

} // namespace lanternix::engines
