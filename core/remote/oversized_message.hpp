// A message that would take a tablet past its share of what the host holds (inflight_budget.hpp)
// is not a broken channel: its parts are dropped as they come, only its first part is kept, and
// when its last part arrives the request it began is answered with why it was refused and the
// limits, so the tablet hears a size limit, not a failure of its channel, and goes on.
//
// The answer needs the request's "id", which the tablet writes before its body: the first part
// is read as the beginning of a JSON object for its top-level "t", "id" and "rb64". A message
// whose first part shows no request with an id is dropped without an answer.
#pragma once

#include "remote/b64url.hpp"

#include <cstddef>

namespace lanternix::core {

struct Channel;
class RemoteHost;

struct OversizedMessage {
  remote::Bytes head;    // the message's first part as it came, its kind byte first
  std::size_t bytes = 0; // the bytes of every part so far
};

// Answers the request `message` began, when its head shows one: status 413, code "too_large".
void refuse_oversized(RemoteHost& host, Channel& channel, const OversizedMessage& message);

} // namespace lanternix::core
