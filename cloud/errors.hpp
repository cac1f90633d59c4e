// The errors of the cloud's calls, mapped once for every caller: an error reply of the workspace
// or site API (status and {error, message} body) and a failure of the transport itself.
//
// A `CloudError` has the shape of the core's request error (code, the user's text, optional data)
// so the core hands it on unchanged. Texts are chosen in the process's language at the moment of
// mapping; a reply's own `message` is used where the table allows it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::cloud {

struct CloudError {
  std::string code;
  std::string message;
  std::optional<boost::json::value> data; // a copy of the whole reply, for the codes that carry it
};

// What the transport reports when no status arrived.
struct TransportFailure {
  bool timed_out = false;
  std::string description; // the HTTP client's own words, never a header or a body
};

// An error reply (any status; 2xx too, when a caller maps one) to its error.
CloudError cloud_error_to_rpc(std::uint16_t status, const boost::json::value& body);

// An error reply of the vendor site's API (paths under /api/), whose texts name the site: the
// status table of the site's team service; every error carries {"site": true, "error": E}, E the
// reply's "error" text or the empty text.
CloudError site_error_to_rpc(std::uint16_t status, const boost::json::value& body,
                             std::string_view site_name);

// "timeout" "Network timeout", or "network" "Network error: {}".
CloudError transport_error_to_rpc(const TransportFailure& failure);

// The text of the process's language.
std::string pick(std::string_view zh, std::string_view en);

} // namespace lanternix::cloud
