// The search form of the Elasticsearch index browser as a request: its parameters read into an
// `EsSearchRequest`, and the one-line summary the query history shows for the search.
//
// The form never fails: a malformed filter list is dropped as a whole (one bad pair drops them
// all, so a half-read form never narrows a search the person did not ask for), a malformed sort
// gives the score order, and a size outside 1..maxRows is pulled into it.
#pragma once

#include "engines/elastic/browse.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace lanternix::core {

inline constexpr std::uint64_t es_search_default_size = 20;

// index (non-empty text, "*"), text (""), filters ([[field, value], ...] of texts), sort
// ([field, descending] and anything after ignored), size (20, then into 1..max_rows), from (0).
engines::EsSearchRequest es_search_form(const boost::json::value& params, std::uint64_t max_rows);

// "GET /{index}/_search  q={text}" (or "*" for an empty text) followed by " {field}={value}"
// for each filter.
std::string es_search_summary(const engines::EsSearchRequest& request);

} // namespace lanternix::core
