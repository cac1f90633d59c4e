// Requests of a paired tablet through its encrypted channel to the core host program, the way a
// tablet reaches the computer: its WebSocket to the relay (the cloud stand-in's relay, on loopback
// in this process), the relay's hop to the host's relay link, the frames opened, the gateway's
// checks of the method, the dispatch, the answer sealed in parts, and on the tablet's side each
// part opened and parsed as it comes. Measured beside the same requests over the page's bridge of
// the same host (the anchor): "app.state" round trips on one channel, and a "run" whose answer is
// about 10 MB (10,000 rows of 1,000 characters from a local PostgreSQL).
//
// The tablet is paired before the host starts, by writing its screen into the remote host's state
// of the core that prepared the folder. Every side is warmed up once and the sides alternate
// (bench/alternate.hpp); figures are medians of wall time, request out to the answer's last byte
// read, with the host's CPU time a turn.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/core_host.hpp"
#include "core/remote/host.hpp"
#include "core/remote/tablets.hpp"
#include "core/teams/account/session.hpp"
#include "remote/b64url.hpp"
#include "remote/frames.hpp"
#include "remote/handshake.hpp"
#include "remote/labels.hpp"
#include "remote/p256.hpp"
#include "remote/ws_client.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto device_id = "kbench";

[[noreturn]] void fail(const std::string& what) {
  exit_with("remote channel bench", what);
}

// The remote-access status (`tablets.status`) once `ready` accepts it; the end of the program
// when a minute passes first (the relay link comes up in the background).
json::value status_when(const std::function<json::value()>& status,
                        const std::function<bool(const json::value&)>& ready) {
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (true) {
    json::value seen = status();
    if (ready(seen)) {
      return seen;
    }
    if (Clock::now() > until) {
      fail("the relay link did not come up: " + json::serialize(seen));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool connected(const json::value& status) {
  const auto* object = status.if_object();
  return object && object->contains("connected") && object->at("connected") == true &&
         object->at("hostId").is_string();
}

// What the tablet pinned when it paired, and where the relay reaches the host.
struct Pairing {
  remote::P256KeyPair device;
  remote::PublicKeyBytes host_key{};
  std::string host_id;
  std::string address; // the tablet's relay WebSocket
};

// Remote access switched on in the prepared core, its host registered at the relay and the
// tablet's screen in its state, saved for the core host to find.
Pairing pair_tablet(BenchCore& bench) {
  bench.call("tablets.enable", json::object{{"on", true}});
  const json::value online =
      status_when([&] { return bench.call("tablets.status", json::object{}); }, connected);
  auto host = core::current_remote_host(*bench.core);
  Pairing pairing{remote::generate_key_pair(),
                  host->key.public_key,
                  std::string(online.at("hostId").as_string()),
                  {}};
  {
    std::lock_guard lock(host->state_mutex);
    host->state.screens.push_back(core::Screen{
        device_id, "Bench", "ios", remote::b64url(pairing.device.public_key), {}, 0, {}, {}});
  }
  core::save_host_state(*host);
  std::string relay(online.at("relay").as_string());
  relay.replace(0, 4, "ws"); // http → ws
  pairing.address =
      relay + "/hosts/" + pairing.host_id + "/connect?role=client&device=" + device_id;
  return pairing;
}

// The tablet's relay socket, or why it did not open (as a pair: what a coroutine hands back
// through a future must be default-constructible).
asio::awaitable<std::pair<std::optional<remote::WsConnection>, std::string>>
open_socket(std::string address) {
  remote::WsOptions options;
  options.subprotocols = {"lanternix.v1"};
  options.allow_plain_loopback = true;
  auto opened = co_await remote::ws_connect(std::move(address), std::move(options));
  if (!opened) {
    co_return std::pair{std::nullopt, std::move(opened.error())};
  }
  co_return std::pair{std::optional(std::move(*opened)), std::string()};
}

// The tablet's side of one keyed channel through the relay.
class RelayTablet {
public:
  RelayTablet(asio::thread_pool& workers, const Pairing& pairing) : workers_(workers) {
    auto [opened, failure] = run_on(workers_, open_socket(pairing.address));
    if (!opened) {
      fail("the tablet's relay socket: " + failure);
    }
    socket_.emplace(std::move(*opened));
    handshake(pairing);
  }

  ~RelayTablet() {
    // The writer waits for the queue, not the socket: the close is what ends it.
    socket_->outgoing.send(remote::WsClose{1000, "bye"});
    socket_->tasks->abort();
    run_on(workers_, socket_->tasks->finished());
  }
  RelayTablet(const RelayTablet&) = delete;
  RelayTablet& operator=(const RelayTablet&) = delete;

  // One request through the channel; the answer's body text, valid until the next request.
  std::string_view request(const std::string& body) {
    const json::object req{
        {"t", "req"}, {"id", ++next_id_}, {"m", "POST"}, {"p", "/rpc"}, {"b", body}};
    for (const auto& plain : remote::message_plaintexts(json::serialize(req))) {
      socket_->outgoing.send(remote::WsBinary{send_->seal(plain)});
    }
    while (true) {
      const json::value& message = next_message();
      if (message.at("t") == "res") {
        return message.at("b").as_string();
      }
    }
  }

private:
  // The next text message of the relay, parsed.
  json::value next_text() {
    auto reading = [this]() -> asio::awaitable<std::optional<std::string>> {
      while (auto item = co_await socket_->incoming.next()) {
        if (auto* text = std::get_if<remote::WsText>(&*item)) {
          co_return std::move(text->text);
        }
      }
      co_return std::nullopt;
    };
    auto text = run_on(workers_, reading());
    if (!text) {
      fail("the tablet's relay socket ended");
    }
    return json::parse(*text);
  }

  // The next whole channel message, read and opened in one task on the workers, each part handed
  // to the parser as it opens; valid until the next one. A page's script engine parses into a
  // heap that is already warm: the parser here keeps its stack and its block from one message to
  // the next for the same reason, so the figures are the channel's and not this side's
  // allocator's.
  const json::value& next_message() {
    auto reading = [this]() -> asio::awaitable<void> {
      message_.reset(); // before the block it lives in is taken afresh
      arena_.emplace(block_.data(), block_.size());
      parser_.reset(json::storage_ptr(&*arena_));
      while (auto item = co_await socket_->incoming.next()) {
        auto* binary = std::get_if<remote::WsBinary>(&*item);
        if (binary == nullptr) {
          continue;
        }
        auto plain = receive_->open(binary->bytes);
        if (!plain || plain->empty() || (*plain)[0] > remote::kind_more_parts) {
          fail("a host frame did not open as a message part");
        }
        const bool last = (*plain)[0] == remote::kind_last_part;
        boost::system::error_code error;
        parser_.write(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1, error);
        if (!error && last) {
          parser_.finish(error);
        }
        if (error) {
          fail("a host message is not JSON");
        }
        if (last) {
          message_.emplace(parser_.release());
          co_return;
        }
      }
      fail("the tablet's relay socket ended");
    };
    run_on(workers_, reading());
    return *message_;
  }

  void handshake(const Pairing& pairing) {
    if (next_text().at("op") != "ready") {
      fail("the relay did not say ready");
    }
    const auto ephemeral = remote::generate_key_pair();
    remote::HandshakeTranscript transcript;
    transcript.tablet_static = pairing.device.public_key;
    transcript.host_static = pairing.host_key;
    transcript.tablet_ephemeral = ephemeral.public_key;
    transcript.tablet_nonce.fill(7);
    transcript.host_id = pairing.host_id;
    transcript.device_id = device_id;
    socket_->outgoing.send(remote::WsText{
        json::serialize(json::object{{"op", "hs1"},
                                     {"e", remote::b64url(ephemeral.public_key)},
                                     {"n", remote::b64url(transcript.tablet_nonce)}})});
    const json::value hs2 = next_text();
    if (hs2.at("op") != "hs2") {
      fail("the host answered the handshake with " + json::serialize(hs2));
    }
    transcript.host_ephemeral =
        *remote::parse_public_key(*remote::b64url_decode(hs2.at("e").as_string()));
    const auto nonce = *remote::b64url_decode(hs2.at("n").as_string());
    std::copy(nonce.begin(), nonce.end(), transcript.host_nonce.begin());
    auto keys = remote::tablet_channel_keys(pairing.device.secret, ephemeral.secret, transcript);
    if (!keys) {
      fail("the handshake failed");
    }
    send_.emplace(keys->tablet_to_host, remote::client_to_host_label);
    receive_.emplace(keys->host_to_tablet, remote::host_to_client_label);
  }

  asio::thread_pool& workers_;
  std::optional<remote::WsConnection> socket_;
  std::optional<remote::FrameCipher> send_;
  std::optional<remote::FrameCipher> receive_;
  // Room for the largest answer, made once; each message is parsed into it afresh.
  std::vector<unsigned char> block_ = std::vector<unsigned char>(64 << 20);
  std::optional<json::monotonic_resource> arena_;
  json::stream_parser parser_;
  std::optional<json::value> message_;
  std::int64_t next_id_ = 0;
};

// `fetch` answers the text, or a view of it that stays valid until the next fetch.
template <typename Fetch>
Sample timed(const CoreHost& host, Fetch&& fetch, std::string_view expect) {
  const double cpu_before = host.cpu_seconds();
  const auto start = Clock::now();
  const auto answer = fetch();
  const std::string_view text(answer);
  Sample sample;
  sample.seconds = seconds_since(start);
  sample.cpu_seconds = host.cpu_seconds() - cpu_before;
  sample.answer_kib = static_cast<double>(text.size()) / 1024;
  sample.ok = text.find(expect) != std::string::npos;
  return sample;
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  lanternix::testing::CloudStandIn cloud;
  // The account the bench core signed in with; remote access finds the relay through it.
  cloud.add_account({"t", "u1", "B", "b@x", std::nullopt, json::array{}});
  setenv("LANTERNIX_CLOUD", cloud.base_url().c_str(), 1);
  setenv("LANTERNIX_SITE", cloud.base_url().c_str(), 1);
  // The tablet's socket runs here, with the relay's own threads beside it.
  asio::thread_pool tablet_workers(2);

  BenchCore bench(2, 20000);
  const std::string pg_id = bench.add_connection(conn_body("pg", "postgres", postgres));
  core::attach_cloud_links(bench.core->workspaces.links);
  const Pairing pairing = pair_tablet(bench);
  bench.close_core();
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench, {},
                {"LANTERNIX_CLOUD=" + cloud.base_url(), "LANTERNIX_SITE=" + cloud.base_url()});
  status_when([&] { return json::parse(host.call("tablets.status")).at("result"); }, connected);
  RelayTablet tablet(tablet_workers, pairing);

  const json::object run_params{
      {"tabId", "bench"},
      {"connId", pg_id},
      {"stmt", "select repeat('x', 1000) as c from generate_series(1, 10000)"},
      {"autoLimit", false}};
  const std::string run_body =
      json::serialize(json::object{{"method", "run"}, {"params", run_params}});
  const std::string run_text = json::serialize(run_params);
  const std::string state_body = R"({"method":"app.state"})";
  const auto hundred = [](const std::function<std::string()>& once) {
    std::string last;
    for (int i = 0; i < 100; ++i) {
      last = once();
    }
    return last;
  };

  register_alternating(
      "app.state x100",
      {{"channel",
        [&] {
          return timed(
              host,
              [&] { return hundred([&] { return std::string(tablet.request(state_body)); }); },
              "\"remote\":true");
        }},
       {"bridge",
        [&] {
          return timed(
              host, [&] { return hundred([&] { return host.call_text("app.state", "{}"); }); },
              "{");
        }}},
      5.0);
  register_alternating("run 10 MB",
                       {{"channel",
                         [&] {
                           return timed(
                               host, [&] { return tablet.request(run_body); }, "xxxx");
                         }},
                        {"bridge",
                         [&] {
                           return timed(
                               host, [&] { return host.call_text("run", run_text); }, "xxxx");
                         }}},
                       5.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
