// Pushes to paired screens through the relay: the one request the host makes of the relay and
// waits for ("push" out, "push-result" back under the same reference), the host's own pushes
// after a screen change, and the core's push of a write that waits for a person's approval.
//
// A request waits at most 20 s; a link that goes down drops every waiting request, and its waiter
// hears "the relay connection closed". Screens the push service reports as gone lose their push
// registration, unless the relay itself delivers theirs.
#pragma once

#include "core/remote/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::core {

struct PushOutcome {
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, std::string>> failed; // screen id, reason
  std::vector<std::string> gone;
};

inline constexpr std::chrono::seconds push_answer_limit{20};

// The outcome, or "not connected to the relay", "the relay did not answer", "the relay
// connection closed" or the relay's own error text.
boost::asio::awaitable<std::expected<PushOutcome, std::string>>
push_to_screens(std::shared_ptr<RemoteHost> host, std::string kind, std::string id,
                std::vector<Screen> screens);

// "push-result": hands the whole message to the request waiting under its "ref".
void on_push_result(RemoteHost& host, const boost::json::object& message);

enum class PushTarget { all, only, except };

// Starts a push to the screens the target selects and returns at once; the outcome is dropped.
void spawn_push(RemoteHost& host, std::string kind, std::string subject, PushTarget target,
                std::string screen = {});

// The core's push of a waiting approval to every paired screen; the outcome goes to the log.
void push_to_tablets(std::shared_ptr<RemoteHost> host, std::string kind, std::string subject);

} // namespace lanternix::core
