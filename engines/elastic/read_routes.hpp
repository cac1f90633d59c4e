// What a read path may send to an Elasticsearch or OpenSearch server: one table of the server's
// read routes in the exact shapes it routes them, the judgement of a request against it, and the
// one door through which read paths send.
//
// The server routes a request by its whole path, segment by segment, and by its method: a path
// that merely starts with a read endpoint's name goes wherever the rest of it leads (its first
// segment taken as an index name), and a GET reaches a write as easily as a POST. So a request
// reads only when its path, decoded and with "." and ".." resolved as it will be sent, and its
// method match one row of the table; the query string holds no parameter that makes the read act,
// and every line of a multi-search is a search the same table allows. Anything else is a write,
// whatever its method. HEAD is routed to the GET handler, so it reads exactly where GET reads.
// Route segments compare case-sensitively, as the server's router does.
#pragma once

#include "engines/elastic/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// Judging

// The path's segments as the server routes them: split at "/", each percent-decoded, empty and
// "." segments dropped, ".." taking the segment before it away. The query string is left out.
std::vector<std::string> es_route_segments(std::string_view path);

// "{method} {endpoint}": the first segment starting with "_", else "index" when the path names
// one, else "/".
std::string es_request_label(std::string_view method, std::string_view path);

// None when the table reads the request; otherwise why it counts as a write. A request that
// continues a search context (a scroll, a point in time, an async search, an SQL cursor) reads
// only when `opened` holds its id; without `opened` every such id is another client's.
std::optional<std::string> es_write_reason(std::string_view method, std::string_view path,
                                           const EsBody& body, const EsOpenedIds* opened = nullptr);

// Sending on a read path

// The call sent through `es_send` with its path normalised, when the table reads it; ReadOnly
// with the reason otherwise, and nothing sent.
boost::asio::awaitable<EngineResult<EsResponse>>
es_read(EsClient client, EsCall call, std::optional<SteadyTime> deadline = std::nullopt);

// The table, apart for its tests

struct EsReadRoute {
  std::string_view shape; // "/_cat/{names}": literal segments, {name}, {id} and a last {names}
  bool get = false;       // HEAD as well
  bool post = false;
};

// Every row, in the table's order.
std::vector<EsReadRoute> es_read_routes();

} // namespace lanternix::engines
