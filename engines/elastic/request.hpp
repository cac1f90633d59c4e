// The request-line console of an Elasticsearch or OpenSearch tab: the text read into requests,
// each request judged a read or a write, and the path functions the other operations share.
//
// A request is a line "METHOD /path" with an optional JSON body on the same line or on the lines
// below it (NDJSON lines for _bulk and _msearch). Bodies are read as strict JSON first and as
// relaxed shell literals second, and always leave here as strict JSON. The path of every request
// is normalised once, when it is read (percent-escapes decoded, "." and ".." segments resolved,
// empty segments dropped, every segment encoded again), so the path that is classified is the
// path that is sent: "POST /logs/_search/../_doc" is the write it becomes on the server. Whether
// a request reads is the table of read routes' decision (read_routes.hpp). Nothing here touches
// the network.
#pragma once

#include "engines/error.hpp"
#include "engines/mongo/relaxed.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::engines {

// Requests

// One compact JSON value per line, every line ended by a line feed.
struct NdjsonText {
  std::string text;

  bool operator==(const NdjsonText&) const = default;
};

// None (no body, or a blank one), one JSON value, or NDJSON text.
using EsBody = std::variant<std::monostate, boost::json::value, NdjsonText>;

struct EsRequest {
  std::string method; // GET, POST, PUT, DELETE, HEAD or PATCH
  std::string path;   // normalised, starts with "/", query string kept as typed
  std::string text;   // "{method} {path}", then a line feed and the trimmed body text
  EsBody body;
};

// The request being collected while the text is read.
struct PendingRequest {
  std::string method;
  std::string path;
  std::string line;                    // the request-line text "{method} {path}"
  std::vector<std::string> body_lines; // as read, not trimmed
};

// Reading console text

// The requests in text order; Parse "expected `METHOD /path`, found {}" for a stray line before
// the first request, or the error of the first body that does not read.
EngineResult<std::vector<EsRequest>> parse_es_requests(std::string_view text);

// Closes a pending request; Parse "{method} {path}: {error}" for a body that does not read.
EngineResult<EsRequest> finish_es_request(PendingRequest pending);

// A body value of the relaxed reader as strict JSON: regular expressions become their pattern,
// constructor calls fail with "{}() is not valid in a JSON body", NaN and infinities with
// "NaN / Infinity are not JSON".
EngineResult<boost::json::value> json_body_rules(const RelaxedValue& value);

// Classifying

struct StatementVerdict {
  std::string label; // "{method} {endpoint}"
  bool write = false;
  std::optional<std::string> reason; // set for writes only
};

class EsOpenedIds;

// A read when the table of read routes (read_routes.hpp) reads the request as the server will
// route it, and every search context it continues is one `opened` holds (none: nothing is
// known as this connection's); every other request writes, with the reason.
StatementVerdict classify_es(const EsRequest& request, const EsOpenedIds* opened);

// Paths

// "/" followed by the segments of the path decoded, "." and ".." resolved, empty ones dropped,
// each encoded again with `es_path_encode`; the query string follows unchanged.
std::string es_normalize_path(std::string_view path);

// The text before the first "?".
std::string_view strip_query(std::string_view path);
// The non-empty pieces of `strip_query(path)` between "/" characters.
std::vector<std::string_view> es_path_segments(std::string_view path);
// The first segment that starts with "_".
std::optional<std::string_view> es_endpoint(std::string_view path);
// The first segment, when there is one and it does not start with "_".
std::optional<std::string_view> es_target(std::string_view path);

// Every byte other than ASCII letters, digits and "-._~*," as "%XX" (upper-case hex), so index
// patterns and comma lists keep working inside one path segment.
std::string es_path_encode(std::string_view text);

// Lines

// The lines of a text: split at line feeds, one carriage return dropped from the end of each; a
// final line feed opens no further line.
std::vector<std::string_view> es_split_lines(std::string_view text);

// Bulk bodies

// The lines of an NDJSON text that are an object with exactly one member named index, create,
// update or delete.
std::uint64_t count_bulk_actions(std::string_view ndjson);

} // namespace lanternix::engines
