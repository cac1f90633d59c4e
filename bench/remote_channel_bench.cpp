// Requests of a paired tablet through its encrypted channel, end to end inside the host: the
// tablet's side seals the request, the host opens the frame, the gateway checks the method and
// dispatches it, the answer is sealed in parts and the tablet's side opens them and parses the
// "res" part by part as they open. Measured beside the same requests over the page's bridge (the
// dispatcher's answer text, the anchor): "app.state" round trips on one channel, and a "run" whose
// answer is about 10 MB (10,000 rows of 1,000 characters from a local PostgreSQL).
//
// The relay's own hop (one WebSocket each way, which forwards frames without reading them) is
// not in the figures: the host's relay sender is a queue the tablet's side reads directly. Every
// side is warmed up once and the sides alternate (bench/alternate.hpp); figures are medians of
// wall time, request in to last byte out.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/core_bench_support.hpp"
#include "core/remote/channel_frames.hpp"
#include "core/remote/relay_messages.hpp"
#include "core/remote/tablet_gateway.hpp"
#include "remote/handshake.hpp"
#include "remote/labels.hpp"
#include "testing/harness/postgres_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <cstdio>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::uint32_t cid = 1;

[[noreturn]] void fail(const char* what) {
  exit_with("remote channel bench", what);
}

// The tablet's side of one keyed channel to an in-process host.
class BenchTablet {
public:
  BenchTablet(asio::thread_pool& workers, std::shared_ptr<core::Core> core) : workers_(workers) {
    core::HostConfig config;
    config.relay = "http://127.0.0.1:9";
    config.relay_ticket = []() -> asio::awaitable<core::TicketAnswer> {
      co_return core::TicketAnswer{};
    };
    config.store.save_state = [](const core::HostState&) {
      return std::expected<void, std::string>();
    };
    config.store.save_log = [](const std::vector<core::LogEntry>&) {
      return std::expected<void, std::string>();
    };
    config.store.load_state = []() -> std::expected<std::optional<core::HostState>, std::string> {
      return std::optional<core::HostState>();
    };
    config.store.load_log = []() -> std::expected<std::vector<core::LogEntry>, std::string> {
      return std::vector<core::LogEntry>();
    };
    config.request = [core](core::TabletCaller caller, core::TabletRequest request) {
      return core::handle_tablet_request(core, std::move(caller), std::move(request));
    };
    auto started = core::start_host(workers.get_executor(), std::move(config));
    if (!started) {
      fail("the host did not start");
    }
    host = *started;
    device_ = remote::generate_key_pair();
    {
      std::lock_guard lock(host->state_mutex);
      host->state.screens.push_back(core::Screen{
          "kbench", "Bench", "ios", remote::b64url(device_.public_key), {}, 0, {}, {}});
    }
    auto [sender, receiver] = remote::unbounded_queue<remote::WsMessage>();
    from_host_.emplace(std::move(receiver));
    {
      std::lock_guard lock(host->link_mutex);
      host->link.relay = std::move(sender);
      host->link.ready = true;
    }
    handshake();
  }

  ~BenchTablet() { run_on(workers_, core::shut_down_host(host)); }

  // One request through the channel; the answer's body text, valid until the next request.
  std::string_view request(const std::string& body) {
    const json::object req{
        {"t", "req"}, {"id", ++next_id_}, {"m", "POST"}, {"p", "/rpc"}, {"b", body}};
    for (const auto& plain : remote::message_plaintexts(json::serialize(req))) {
      core::receive_frame(*host, remote::prefix_channel_id(cid, send_->seal(plain)));
    }
    while (true) {
      const json::value& message = next_message();
      if (message.at("t") == "res") {
        return message.at("b").as_string();
      }
    }
  }

  std::shared_ptr<core::RemoteHost> host;

private:
  // The next binary message; a text one is kept in `last_text_` and answers no bytes.
  remote::Bytes next_binary() {
    auto item = run_on(workers_, from_host_->next());
    if (!item) {
      fail("the host's sender ended");
    }
    if (auto* binary = std::get_if<remote::WsBinary>(&*item)) {
      return std::move(binary->bytes);
    }
    if (auto* text = std::get_if<remote::WsText>(&*item)) {
      last_text_ = text->text;
    }
    return {};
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
      while (auto item = co_await from_host_->next()) {
        auto* binary = std::get_if<remote::WsBinary>(&*item);
        if (binary == nullptr) {
          continue;
        }
        auto plain = receive_->open(remote::ByteView(binary->bytes).subspan(4));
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
      fail("the host's sender ended");
    };
    run_on(workers_, reading());
    return *message_;
  }

  void handshake() {
    core::handle_relay_message(*host, R"({"op":"open","cid":1,"device":"kbench"})");
    const auto ephemeral = remote::generate_key_pair();
    remote::HandshakeTranscript transcript;
    transcript.tablet_static = device_.public_key;
    transcript.host_static = host->key.public_key;
    transcript.tablet_ephemeral = ephemeral.public_key;
    transcript.tablet_nonce.fill(7);
    transcript.device_id = "kbench";
    core::handle_relay_message(
        *host, json::serialize(json::object{{"op", "hs1"},
                                            {"cid", cid},
                                            {"e", remote::b64url(ephemeral.public_key)},
                                            {"n", remote::b64url(transcript.tablet_nonce)}}));
    (void)next_binary();
    const json::value hs2 = json::parse(last_text_);
    transcript.host_ephemeral =
        *remote::parse_public_key(*remote::b64url_decode(hs2.at("e").as_string()));
    const auto nonce = *remote::b64url_decode(hs2.at("n").as_string());
    std::copy(nonce.begin(), nonce.end(), transcript.host_nonce.begin());
    auto keys = remote::tablet_channel_keys(device_.secret, ephemeral.secret, transcript);
    if (!keys) {
      fail("the handshake failed");
    }
    send_.emplace(keys->tablet_to_host, remote::client_to_host_label);
    receive_.emplace(keys->host_to_tablet, remote::host_to_client_label);
  }

  asio::thread_pool& workers_;
  remote::P256KeyPair device_;
  std::optional<remote::QueueReceiver<remote::WsMessage>> from_host_;
  std::optional<remote::FrameCipher> send_;
  std::optional<remote::FrameCipher> receive_;
  // Room for the largest answer, made once; each message is parsed into it afresh.
  std::vector<unsigned char> block_ = std::vector<unsigned char>(64 << 20);
  std::optional<json::monotonic_resource> arena_;
  json::stream_parser parser_;
  std::optional<json::value> message_;
  std::string last_text_;
  std::int64_t next_id_ = 0;
};

// `fetch` answers the text, or a view of it that stays valid until the next fetch.
template <typename Fetch> Sample timed(Fetch&& fetch, std::string_view expect) {
  const auto start = std::chrono::steady_clock::now();
  const auto answer = fetch();
  const std::string_view text(answer);
  Sample sample;
  sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.answer_kib = static_cast<double>(text.size()) / 1024;
  sample.ok = text.find(expect) != std::string::npos;
  return sample;
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  namespace json = boost::json;
  benchmark::Initialize(&argc, argv);
  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  BenchCore bench(2, 20000);
  const std::string pg_id = bench.add_connection(conn_body("pg", "postgres", postgres));
  BenchTablet tablet(bench.workers(), bench.core);

  const json::object run_params{
      {"tabId", "bench"},
      {"connId", pg_id},
      {"stmt", "select repeat('x', 1000) as c from generate_series(1, 10000)"},
      {"autoLimit", false}};
  const std::string run_body =
      json::serialize(json::object{{"method", "run"}, {"params", run_params}});
  const std::string state_body = R"({"method":"app.state"})";

  benchmark::RegisterBenchmark(
      "app.state x100",
      [&](benchmark::State& state) {
        alternate(state, "app.state x100",
                  {{"channel",
                    [&] {
                      return timed(
                          [&] {
                            std::string last;
                            for (int i = 0; i < 100; ++i) {
                              last = std::string(tablet.request(state_body));
                            }
                            return last;
                          },
                          "\"remote\":true");
                    }},
                   {"bridge", [&] {
                      return timed(
                          [&] {
                            std::string last;
                            for (int i = 0; i < 100; ++i) {
                              last = bench.call_text("app.state", json::object{});
                            }
                            return last;
                          },
                          "{");
                    }}});
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(5.0);
  benchmark::RegisterBenchmark(
      "run 10 MB",
      [&](benchmark::State& state) {
        alternate(
            state, "run 10 MB",
            {{"channel", [&] { return timed([&] { return tablet.request(run_body); }, "xxxx"); }},
             {"bridge",
              [&] { return timed([&] { return bench.call_text("run", run_params); }, "xxxx"); }}});
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(5.0);
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
