// Internal to the Elasticsearch transport: one blocking HTTP transfer on an easy handle of the
// client, as the blocking pool runs it.
#pragma once

#include "engines/elastic/client.hpp"

#include <atomic>
#include <string>

namespace lanternix::engines {

struct TransferInput {
  std::string url;
  std::string method;
  std::string body;         // sent when `content_type` is not empty
  std::string content_type; // empty: no body
};

// Blocking. Ends early with Timeout when `abandoned` becomes true; nobody reads the outcome then.
EngineResult<EsResponse> perform_transfer(const EsHttp& http, const TransferInput& input,
                                          const std::atomic<bool>& abandoned);

} // namespace lanternix::engines
