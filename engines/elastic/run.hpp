// The request-line run of an Elasticsearch or OpenSearch tab: the requests of one console text
// sent one after another, each reply turned into a result.
//
// A search's hits become a table (index, id, score and the fields of the source documents), the
// whole reply stays as the result's one document, the hit total is kept, and writes report the
// documents they touched. Searches ask for at most one hit more than the row cap, so a cut
// table is known to be cut. The whole text is read first; a read-only run refuses every write
// before anything is sent; one deadline covers the whole run.
#pragma once

#include "engines/elastic/client.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
es_run(EsClient client, std::string text, RunOptions options);

// Pieces of the run, apart for their tests

// The body a request is sent with: a _search body (not a scroll) asking for more than
// `row_cap` hits asks for `row_cap` + 1; every other body unchanged.
EsBody es_capped_body(const EsRequest& request, std::uint64_t row_cap);

// The result of a reply that passed the status check (or of any HEAD).
StatementResult es_request_result(const EsRequest& request, bool write, const EsResponse& response,
                                  std::uint64_t row_cap, std::uint64_t elapsed_ms);

// The documents a write reply touched: bulk items, deleted/updated/created counts, or the
// result word; none when the reply says nothing of them.
std::optional<std::uint64_t> es_affected(const boost::json::value& reply);

} // namespace lanternix::engines
