// A stream a tablet opened on its channel (a long-lived exchange such as the core's events), from
// the app's answer to the last close: the app's messages go to the tablet as "text" messages and
// kind-2 data frames, the tablet's to the app unchanged.
//
// The stream table entry decides what the tablet still hears: "opened" and "close" go out only
// while the entry under the stream id carries this session's serial, so a tablet that reused the
// id never gets a stale message for it. A dropped entry (the tablet closed, or the channel ended)
// tells the app Close 1001; the app's end tells the tablet "close" 1000.
#pragma once

#include "core/remote/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

boost::asio::awaitable<void> run_stream_session(std::shared_ptr<RemoteHost> host,
                                                std::shared_ptr<Channel> channel, std::uint32_t sid,
                                                std::uint64_t serial, Screen screen,
                                                std::string path, StreamReceiver incoming);

} // namespace lanternix::core
