// What the computer shows of the host's work: the notification that a tablet waits for its
// pairing code to be checked (with the event "tablets.pairing", on which the shell raises its
// window), "Tablet paired" 15 s after an allowed pairing (at once when the screen registers
// first), "Tablet removed", and a fresh "tablets" status after every host event.
//
// Names and platforms come from tablets; the notification texts carry them as plain text.
#pragma once

#include "core/remote/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// The host's `on_pairing`: emits "tablets.pairing" and shows the code split after three digits.
std::function<void(const PairingView&)> pairing_notice_of(std::weak_ptr<Core> core);

// "{} can now drive Lanternix on this computer", with " ({platform})" when the platform says more
// than the name.
std::string drive_notice_text(std::string_view name, std::string_view platform);

// Runs until the core goes; spawned once per host start.
void spawn_host_event_loop(std::weak_ptr<Core> core, RemoteHost& host);

} // namespace lanternix::core
