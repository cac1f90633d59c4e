/*
 * Sends push requests to the relay and brings each answer back to the coroutine that waits for it.
 * The waiting side stores the sending end of a queue in the link's request table under a new
 * reference; on_push_result takes it out again and sends the answer through it. The two spawning
 * functions pick the recipients first and then run the request as a task of the host. The request
 * table is used under link_mutex and the screens under state_mutex, and neither lock is held
 * across a co_await.
 */
#include "core/remote/relay_push.hpp"

#include "base/json_text.hpp"
#include "core/remote/screen_views.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Screens without a push registration are left out, so the array can be shorter than the input, or
// empty.
json::array push_targets(const std::vector<Screen>& screens) {
  json::array targets;
  for (const auto& screen : screens) {
    if (screen.push) {
      targets.push_back(json::object{{"screen", screen.id},
                                     {"platform", screen.push->platform},
                                     {"token", screen.push->token},
                                     {"sandbox", screen.push->sandbox}});
    }
  }
  return targets;
}

std::string reason_text(const json::object& result) {
  const json::value* reason = result.if_contains("reason");
  if (reason == nullptr) {
    return "failed";
  }
  return reason->is_string() ? std::string(reason->get_string()) : base::to_json_text(*reason);
}

// An answer without a "results" array gives an empty outcome, not an error. "gone" and "ok" are
// read independently: {"screen":"a","gone":true,"ok":false} puts "a" into gone and also into
// failed, with the reason "failed".
PushOutcome outcome_of(const json::value& answer) {
  PushOutcome outcome;
  const json::object* object = answer.if_object();
  const json::value* results = object ? object->if_contains("results") : nullptr;
  if (results == nullptr || !results->is_array()) {
    return outcome;
  }
  for (const auto& element : results->get_array()) {
    const json::object* result = element.if_object();
    if (result == nullptr) {
      // An element that is not an object still counts as a failure, under an empty id, so sent and
      // failed together always add up to the number of results.
      outcome.failed.emplace_back("", "failed");
      continue;
    }
    const json::value* screen = result->if_contains("screen");
    const std::string id = screen && screen->is_string() ? std::string(screen->get_string()) : "";
    const json::value* gone = result->if_contains("gone");
    if (gone && gone->is_bool() && gone->get_bool()) {
      outcome.gone.push_back(id);
    }
    const json::value* ok = result->if_contains("ok");
    if (ok && ok->is_bool() && ok->get_bool()) {
      outcome.sent.push_back(id);
    } else {
      outcome.failed.emplace_back(id, reason_text(*result));
    }
  }
  return outcome;
}

void forget_gone(RemoteHost& host, const std::vector<std::string>& gone) {
  {
    std::lock_guard lock(host.state_mutex);
    for (auto& screen : host.state.screens) {
      if (screen.push && screen.push->platform != "relay" &&
          std::find(gone.begin(), gone.end(), screen.id) != gone.end()) {
        screen.push.reset();
      }
    }
  }
  save_host_state(host);
}

std::vector<Screen> push_recipients(RemoteHost& host, PushTarget target, const std::string& id) {
  std::lock_guard lock(host.state_mutex);
  std::vector<Screen> out;
  for (const auto& screen : host.state.screens) {
    // Comparing the two booleans covers both remaining targets. With screens a and b and the id
    // "a", `only` selects a, `except` selects b, and `all` selects both whatever the id.
    if (target == PushTarget::all || (target == PushTarget::only) == (screen.id == id)) {
      out.push_back(screen);
    }
  }
  return out;
}

} // namespace

asio::awaitable<std::expected<PushOutcome, std::string>>
push_to_screens(std::shared_ptr<RemoteHost> host, std::string kind, std::string id,
                std::vector<Screen> screens) {
  json::array targets = push_targets(screens);
  // This test comes before the look at the link, so a push that has nobody to reach succeeds with
  // an empty outcome even while the relay is not connected.
  if (targets.empty()) {
    co_return PushOutcome{};
  }
  auto [slot, answer] = remote::unbounded_queue<json::value>();
  std::uint64_t ref = 0;
  {
    std::lock_guard lock(host->link_mutex);
    auto& link = host->link;
    if (!link.relay || !link.ready) {
      co_return std::unexpected("not connected to the relay");
    }
    // Raised before use, so a counter that starts at 0 hands out 1 first; on_push_result turns an
    // unusable "ref" into 0.
    ref = ++link.last_request;
    // The waiter is stored before the message goes out and under the same lock, so even an
    // immediate answer finds its entry.
    link.requests.insert_or_assign(ref, std::move(slot));
    send_to_relay_locked(link, json::object{{"op", "push"},
                                            {"ref", ref},
                                            {"kind", kind},
                                            {"id", id},
                                            {"targets", std::move(targets)}});
  }
  using namespace asio::experimental::awaitable_operators;
  // The lock's block has ended before this first co_await: a std::mutex must be unlocked by the
  // thread that locked it, and a coroutine may resume on another.
  asio::steady_timer limit(co_await asio::this_coro::executor, push_answer_limit);
  // Whichever side finishes first cancels the other; index 0 is the answer and index 1 the timer.
  auto first = co_await (answer.next() || limit.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    std::lock_guard lock(host->link_mutex);
    // With the entry removed, an answer that arrives after the limit finds no waiter and is
    // dropped in on_push_result.
    host->link.requests.erase(ref);
    co_return std::unexpected("the relay did not answer");
  }
  auto& received = std::get<0>(first);
  if (!received) {
    co_return std::unexpected("the relay connection closed");
  }
  const json::object* object = received->if_object();
  const json::value* error = object ? object->if_contains("error") : nullptr;
  if (error && error->is_string()) {
    co_return std::unexpected(std::string(error->get_string()));
  }
  PushOutcome outcome = outcome_of(*received);
  if (!outcome.gone.empty()) {
    forget_gone(*host, outcome.gone);
  }
  co_return outcome;
}

void on_push_result(RemoteHost& host, const json::object& message) {
  const json::value* ref = message.if_contains("ref");
  // Boost.JSON parses an integer that fits as int64 and turns to uint64 above that range, so both
  // kinds are accepted: 7 arrives as int64. A missing, negative or fractional "ref" becomes 0.
  const std::uint64_t key = ref && ref->is_uint64()                          ? ref->get_uint64()
                            : ref && ref->is_int64() && ref->get_int64() > 0 ? ref->get_int64()
                                                                             : 0;
  std::optional<remote::QueueSender<json::value>> slot;
  {
    std::lock_guard lock(host.link_mutex);
    auto found = host.link.requests.find(key);
    if (found == host.link.requests.end()) {
      return;
    }
    // Taken out of the table under the lock and used after it is released. A second answer with
    // the same "ref" finds no entry and is ignored.
    slot.emplace(std::move(found->second));
    host.link.requests.erase(found);
  }
  (void)slot->send(json::value(message));
}

void spawn_push(RemoteHost& host, std::string kind, std::string subject, PushTarget target,
                std::string screen) {
  auto strong = host.self.lock();
  if (!strong) {
    return;
  }
  // Chosen at the time of the call, as copies: a change to the stored screens before the task runs
  // does not alter who is addressed.
  auto recipients = push_recipients(host, target, screen);
  // The lambda captures nothing and gets its data as parameters, because a coroutine keeps its
  // parameters in its own frame, while captures would go away with the temporary lambda at the end
  // of this statement.
  spawn_host_task(host,
                  [](std::shared_ptr<RemoteHost> owner, std::string what, std::string item,
                     std::vector<Screen> to) -> asio::awaitable<void> {
                    (void)co_await push_to_screens(std::move(owner), std::move(what),
                                                   std::move(item), std::move(to));
                  }(std::move(strong), std::move(kind), std::move(subject), std::move(recipients)));
}

void push_to_tablets(std::shared_ptr<RemoteHost> host, std::string kind, std::string subject) {
  auto recipients = push_recipients(*host, PushTarget::all, "");
  // Bound before `host` is moved into the coroutine's arguments below; the order in which
  // arguments are evaluated is not fixed, so `*host` in the same call could read a pointer already
  // moved from.
  RemoteHost& owned = *host;
  spawn_host_task(
      owned,
      [](std::shared_ptr<RemoteHost> owner, std::string what, std::string item,
         std::vector<Screen> to) -> asio::awaitable<void> {
        // `what` and `item` are passed as copies because the log lines below still need them.
        auto outcome = co_await push_to_screens(std::move(owner), what, item, std::move(to));
        if (outcome) {
          spdlog::info("push {} {}: sent {}, failed {}, gone {}", what, item, outcome->sent.size(),
                       outcome->failed.size(), outcome->gone.size());
        } else {
          spdlog::warn("push {} {}: {}", what, item, outcome.error());
        }
      }(std::move(host), std::move(kind), std::move(subject), std::move(recipients)));
}

} // namespace lanternix::core
