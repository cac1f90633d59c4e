/*
 * Holds connections of clients without a grant until the user answers, the hold time runs out or
 * the request is dropped. await_consent enlists a waiter in the map shared through core.oauth,
 * guarded by consent_mutex, and races it against a timer. An answer arrives from outside: the
 * caller takes the entry with take_consent, records the decision and calls answer_waiters. Whoever
 * lets go of an entry's last reference without answering refuses its waiters through the
 * destructor.
 */
#include "core/mcp/oauth/consent.hpp"

#include "core/core.hpp"
#include "core/language.hpp"
#include "core/workspaces/links.hpp"
#include "core/workspaces/text.hpp"

#include "base/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Measured from the first request and checked only when sweep runs, as there is no timer: an entry
// raised at 100 s stays at 699 s and goes in a sweep at 700 s.
constexpr auto pending_for = 600s;

// The colon matters: "personal:ab" is personal, "personality" is not.
bool is_personal(std::string_view id) {
  return id == "personal" || id.starts_with("personal:");
}

// The names in the notice come from the client; notification servers may read markup.
std::string markup_escaped(std::string_view text) {
  // One pass over the source, so the ampersand that begins an inserted entity is not escaped a
  // second time.
  std::string escaped;
  for (char c : text) {
    switch (c) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    case '\'':
      escaped += "&#39;";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

// Under the consent mutex. The entries swept go out of scope after the lock is released.
std::vector<std::shared_ptr<PendingConsent>> sweep(OAuthState& state) {
  std::vector<std::shared_ptr<PendingConsent>> expired;
  const auto now = state.clock();
  for (auto it = state.consents.begin(); it != state.consents.end();) {
    if (now - it->second->since >= pending_for) {
      // Moved out before the erase, so that the entry's destructor, which answers waiters, does
      // not run under the lock.
      expired.push_back(std::move(it->second));
      it = state.consents.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

// The fresh id is what take_consent searches for later; clientName and email are copied from here
// into the grant by answer_consent.
json::object consent_request(const ConsentAsk& ask) {
  return json::object{
      {"id", new_id()},
      {"clientId", ask.client_id},
      {"clientName", ask.client_name},
      {"workspace",
       json::object{{"id", ask.workspace_id},
                    {"name", ask.workspace_name},
                    {"kind", is_personal(ask.workspace_id) ? "personal" : "team"}}},
      {"email", ask.email ? json::value(*ask.email) : json::value(nullptr)},
      {"createdAt", base::rfc3339_now()},
  };
}

// Called by enlist with consent_mutex held. The event carries the names unescaped as JSON; only
// the notice text is escaped. Without a desktop the event alone goes out.
void announce(Core& core, const ConsentAsk& ask, const json::object& request) {
  core.events->send_event("mcp.consent", request, std::nullopt);
  const std::string body = fmt::format(fmt::runtime(pick_text("「{}」想使用 {}", "{} wants to use {}")),
                                       markup_escaped(ask.client_name),
                                       markup_escaped(ask.workspace_name));
  if (!core.desktop) {
    return;
  }
  core.desktop->notify(pick_text("Lanternix：有应用想连接", "Lanternix: an app wants to connect"),
                       body);
}

// Joins or raises the request and answers the waiter to wait on.
ConsentWaiter enlist(Core& core, const ConsentAsk& ask) {
  OAuthState& state = core.oauth;
  ConsentWaiter waiter(std::nullopt);
  // Has to stay above the lock: locals are destroyed in reverse order, so the expired entries
  // refuse their waiters after the mutex is free.
  std::vector<std::shared_ptr<PendingConsent>> expired;
  std::lock_guard lock(state.consent_mutex);
  expired = sweep(state);
  // Client "c1" and workspace "w2" give "c1|w2", so the same client asking for another workspace
  // raises a request of its own.
  const std::string key = fmt::format("{}|{}", ask.client_id, ask.workspace_id);
  // Joining neither announces again nor touches since, so a client that keeps reconnecting cannot
  // prolong its request or repeat the notice.
  if (auto found = state.consents.find(key); found != state.consents.end()) {
    found->second->waiters.push_back(waiter);
    return waiter;
  }
  auto entry = std::make_shared<PendingConsent>();
  entry->client_id = ask.client_id;
  entry->workspace_id = ask.workspace_id;
  entry->waiters.push_back(waiter);
  entry->request = consent_request(ask);
  entry->since = state.clock();
  // Comes before the entry is moved into the map, but under the same lock: an answer that arrives
  // at once waits in take_consent and then finds the entry.
  announce(core, ask, entry->request);
  state.consents.emplace(key, std::move(entry));
  return waiter;
}

} // namespace

// Covers entries that were swept, or taken but not answered because the grant could not be stored.
// Waiters already answered keep their answer.
PendingConsent::~PendingConsent() {
  answer_waiters(*this, false);
}

// The first answer stands: after an allow, the destructor's later refusal changes nothing.
void answer_waiters(PendingConsent& entry, bool allowed) {
  for (auto& waiter : entry.waiters) {
    if (!waiter.get().value) {
      waiter.set(allowed);
    }
  }
}

asio::awaitable<ConsentOutcome> await_consent(Core& core, ConsentAsk ask) {
  using namespace asio::experimental::awaitable_operators;
  // enlist is a plain function, so its lock is released before the first suspension here.
  ConsentWaiter waiter = enlist(core, ask);
  asio::steady_timer timer(co_await asio::this_coro::executor, core.oauth.consent_hold);
  auto answered = [](const std::optional<bool>& value) { return value.has_value(); };
  auto answer = waiter.wait_until(answered);
  // The first side to finish cancels the other; index 0 is the answer, index 1 the timer. On a
  // timeout the entry stays in the map, so the user can still allow the client and its next
  // connection finds the grant.
  auto outcome = co_await (std::move(answer) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return ConsentOutcome::timed_out;
  }
  co_return std::get<0>(outcome).value_or(false) ? ConsentOutcome::allowed
                                                 : ConsentOutcome::refused;
}

std::vector<json::object> pending_consent_requests(Core& core) {
  OAuthState& state = core.oauth;
  std::vector<std::shared_ptr<PendingConsent>> expired;
  std::vector<json::object> requests;
  std::lock_guard lock(state.consent_mutex);
  expired = sweep(state);
  for (const auto& [key, entry] : state.consents) {
    requests.push_back(entry->request);
  }
  return requests;
}

// A linear search, since the map is keyed by client and workspace, not by request id. Taking the
// entry out makes a second answer to the same id find nothing.
std::shared_ptr<PendingConsent> take_consent(Core& core, std::string_view request_id) {
  OAuthState& state = core.oauth;
  std::lock_guard lock(state.consent_mutex);
  for (auto it = state.consents.begin(); it != state.consents.end(); ++it) {
    const auto* id = it->second->request.if_contains("id");
    if (id != nullptr && id->is_string() && id->get_string() == request_id) {
      auto entry = std::move(it->second);
      state.consents.erase(it);
      return entry;
    }
  }
  return nullptr;
}

void refuse_workspace_consents(Core& core, std::string_view workspace_id) {
  // Entries are collected under the lock, then answered and announced after it is released, so
  // woken waiters and event listeners do not run into a held mutex.
  std::vector<std::shared_ptr<PendingConsent>> removed;
  {
    std::lock_guard lock(core.oauth.consent_mutex);
    auto& consents = core.oauth.consents;
    for (auto it = consents.begin(); it != consents.end();) {
      if (it->second->workspace_id == workspace_id) {
        removed.push_back(std::move(it->second));
        it = consents.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : removed) {
    answer_waiters(*entry, false);
    core.events->send_event("mcp.consent.resolved",
                            json::object{{"id", entry->request.at("id")}, {"allowed", false}},
                            std::nullopt);
  }
}

void attach_consent_links(WorkspaceLinks& links) {
  links.refuse_consents.set([](Core& core, const RemovedWorkspace& removed) {
    refuse_workspace_consents(core, removed.id);
  });
}

} // namespace lanternix::core
