// The app's answer to a stream a tablet opens: "/events" carries the core's events that the
// screen should see, as {"name", "payload"} texts, until either side ends it; every other path is
// refused with 4404 "No such stream.", and "/events" while the core shuts down (its host closing)
// or once it is gone with 4503 "Lanternix is shutting down.".
#pragma once

#include "core/remote/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

boost::asio::awaitable<StreamOpened> open_tablet_stream(std::weak_ptr<Core> core,
                                                        TabletCaller caller, std::string path);

} // namespace lanternix::core
