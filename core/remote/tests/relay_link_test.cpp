// The relay link on its own: the ticket's owner, the socket address, and the back-off of a relay
// that cannot be reached, seen through an injected wait instead of waited for.
#include "base/base64.hpp"
#include "core/remote/host.hpp"
#include "core/remote/relay_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

namespace asio = boost::asio;

std::string jwt_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::base64url_encode(payload) + ".sig";
}

TEST(RelayLink, TicketOwner) {
  const std::string whose = "The ticket does not say whose it is.";
  const struct {
    std::string ticket;
    std::string owner; // empty: refused
  } table[] = {
      {jwt_with_payload(R"({"sub":"u1","exp":1})"), "u1"},
      {"no-dots", ""},
      {jwt_with_payload(R"({"sub":7})"), ""},
      {jwt_with_payload("not json"), ""},
      {"h." + base::base64url_encode(R"({"sub":"u1"})") + "==.s", ""},
      {"h.*.s", ""},
  };
  for (const auto& row : table) {
    auto owner = ticket_owner(row.ticket);
    EXPECT_EQ(owner ? *owner : "", row.owner) << row.ticket;
    if (!owner) {
      EXPECT_EQ(owner.error(), whose);
    }
  }
}

TEST(RelayLink, HostSocketAddress) {
  EXPECT_EQ(host_socket_url("https://relay.example/v1/remote", "h1"),
            "wss://relay.example/v1/remote/hosts/h1/connect?role=host");
  EXPECT_EQ(host_socket_url("http://127.0.0.1:9/v1/remote", "h2"),
            "ws://127.0.0.1:9/v1/remote/hosts/h2/connect?role=host");
}

// A host whose storage is memory and whose relay refuses every connection.
struct UnreachableRelay : ::testing::Test {
  HostConfig config() {
    HostConfig made;
    made.relay = "http://127.0.0.1:1/v1/remote";
    made.name = "box";
    made.start_disabled = false;
    made.development = true;
    made.relay_ticket = []() -> asio::awaitable<TicketAnswer> {
      co_return TicketAnswer{jwt_with_payload(R"({"sub":"u1"})"), std::nullopt};
    };
    made.store.load_state = [this]() -> std::expected<std::optional<HostState>, std::string> {
      std::lock_guard lock(mutex);
      return saved;
    };
    made.store.save_state = [this](const HostState& state) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      saved = state;
      return {};
    };
    made.store.load_log = []() -> std::expected<std::vector<LogEntry>, std::string> { return {}; };
    made.store.save_log = [](const std::vector<LogEntry>&) -> std::expected<void, std::string> {
      return {};
    };
    made.link_wait = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      std::shared_ptr<RemoteHost> host;
      {
        std::lock_guard lock(mutex);
        waits.push_back(wait.count());
        if (waits.size() == 7) {
          seven.set_value();
        }
        host = started;
      }
      if (waits.size() >= 7 && host) {
        // Enough seen: the link rests here until the host shuts down.
        base::WatchCell<bool> closing = host->closing;
        host.reset();
        co_await closing.wait_until([](bool ending) { return ending; });
      }
    };
    return made;
  }

  // Never destroyed: the blocking-pool thread that finished the host's last relay request may
  // still be letting go of its copy of this pool's executor after the host has shut down.
  asio::thread_pool& pool = *new asio::thread_pool(2);
  std::mutex mutex;
  std::optional<HostState> saved;
  std::vector<std::int64_t> waits;
  std::shared_ptr<RemoteHost> started;
  std::promise<void> seven;
};

TEST_F(UnreachableRelay, BacksOffUpToThirtySecondsAndSaysWhy) {
  std::future<void> seen = seven.get_future();
  auto host = start_host(pool.get_executor(), config());
  ASSERT_TRUE(host.has_value()) << host.error();
  {
    std::lock_guard lock(mutex);
    started = *host;
  }
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  }
  const HostSnapshot snapshot = remote_host_snapshot(**host);
  ASSERT_TRUE(snapshot.last_failure.has_value());
  EXPECT_TRUE(snapshot.last_failure->starts_with("The relay cannot be reached ("))
      << *snapshot.last_failure;
  EXPECT_FALSE(snapshot.ready);
  EXPECT_EQ(snapshot.fingerprint_digits.size(), 12u);
  // The first start saved the key it made.
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->key.at("pub"), boost::json::value(remote::b64url((*host)->key.public_key)));
  {
    std::lock_guard lock(mutex);
    started.reset();
  }
  asio::co_spawn(pool, shut_down_host(*host), asio::use_future).get();
}

} // namespace
} // namespace lanternix::core
