// What a tablet's request carries about the tablet that sent it, for checks that need more than
// the screen's id: the copy of its screen record, the host it came through and the state of its
// channel. The gateway builds one per request and puts it into the request's `ScreenContext`;
// the check of signed decisions (decisions.hpp) is its one reader.
//
// The channel state outlives the host's records on purpose: a tablet whose screen record went
// away mid-request (the host stopped, the state was reloaded) still has its decisions checked
// against the key it pinned, and a nonce it used on this channel stays used.
#pragma once

#include "core/remote/host_records.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lanternix::core {

class RemoteHost;

// The most decisions one channel remembers when the host's own list cannot be used.
inline constexpr std::size_t channel_nonce_capacity = 10000;

struct ChannelDecisions {
  std::string product; // the host's product word when the channel opened
  std::string host_id; // the host's id then, empty when it had none
  std::mutex mutex;
  std::vector<Seen> used; // under `mutex`: the nonces of this channel's accepted decisions
};

struct TabletCaller {
  Screen screen;                             // as it was when the request arrived
  std::weak_ptr<RemoteHost> host;            // gone once the host is
  std::shared_ptr<ChannelDecisions> channel; // never null for a request that came on a channel
};

} // namespace lanternix::core
