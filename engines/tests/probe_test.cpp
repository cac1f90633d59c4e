// The probe over a socket, against one-shot servers on loopback that answer what a test needs:
// the answers that mean "no TLS", and a server that asks for TLS and then breaks the handshake.
#include "engines/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace lanternix::engines {
namespace {

namespace asio = boost::asio;

// Accepts one connection, reads `expect` bytes, writes `answer` and closes.
class OneShotServer {
public:
  OneShotServer(std::size_t expect, std::string answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, expect, answer = std::move(answer)] {
      boost::system::error_code error;
      auto socket = acceptor_.accept(error);
      if (error) {
        return;
      }
      std::string request(expect, '\0');
      asio::read(socket, asio::buffer(request), error);
      asio::write(socket, asio::buffer(answer), error);
    });
  }
  ~OneShotServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

EngineResult<std::optional<TlsPeer>> probe(std::uint16_t port, TlsMode mode, TlsWire wire,
                                           std::uint64_t timeout_ms = 3000) {
  ConnParams params;
  params.host = "127.0.0.1";
  params.port = port;
  params.tls_mode = mode;
  params.timeout_ms = timeout_ms;
  asio::io_context io;
  auto future = asio::co_spawn(io, tls_probe(params, wire), asio::use_future);
  io.run();
  return future.get();
}

TEST(TlsProbe, DisableTouchesNothing) {
  ConnParams params;
  params.host = "no-such-host.invalid";
  params.tls_mode = TlsMode::Disable;
  asio::io_context io;
  auto future = asio::co_spawn(io, tls_probe(params, TlsWire::SslRequest), asio::use_future);
  io.run();
  EXPECT_EQ(future.get().value(), std::nullopt);
}

TEST(TlsProbe, PostgresWithoutTls) {
  OneShotServer prefer(8, "N");
  EXPECT_EQ(probe(prefer.port(), TlsMode::Prefer, TlsWire::SslRequest).value(), std::nullopt);
  OneShotServer require(8, "N");
  EXPECT_EQ(probe(require.port(), TlsMode::Require, TlsWire::SslRequest).error().kind,
            EngineErrorKind::TlsRequired);
}

// The server said yes to TLS and then failed the handshake: no plain-text fallback under Prefer.
TEST(TlsProbe, BrokenHandshakeAfterYesIsAnError) {
  OneShotServer postgres(8, "S");
  const auto after_s = probe(postgres.port(), TlsMode::Prefer, TlsWire::SslRequest);
  ASSERT_FALSE(after_s.has_value());
  EXPECT_EQ(after_s.error().kind, EngineErrorKind::Connect);
  EXPECT_TRUE(after_s.error().text.starts_with("TLS handshake failed: ")) << after_s.error().text;

  // A MySQL greeting with CLIENT_SSL, then nothing but a closed socket after the SSL request.
  std::vector<unsigned char> packet = {22, 0, 0, 0, 0x0A, '1', '0', '.', '1', '1', 0};
  packet.insert(packet.end(), 13, 0x11); // connection id, auth data, filler
  packet.push_back(0xFF);                // capabilities: CLIENT_SSL (0x0800) set
  packet.push_back(0x08);
  OneShotServer mysql(0, std::string(packet.begin(), packet.end()));
  const auto after_flag = probe(mysql.port(), TlsMode::Prefer, TlsWire::MysqlHandshake);
  ASSERT_FALSE(after_flag.has_value());
  EXPECT_EQ(after_flag.error().kind, EngineErrorKind::Connect);
}

TEST(TlsProbe, PlainTextRedisIsNoTls) {
  OneShotServer redis(6, "+PONG\r\n");
  EXPECT_EQ(probe(redis.port(), TlsMode::Prefer, TlsWire::RedisPing).value(), std::nullopt);
}

// A server without TLS that reads the client hello as the start of a message of its own and
// waits for the rest of it: without TLS long before the minute the connect may take.
TEST(TlsProbe, SilenceAfterTheHelloIsNoTls) {
  constexpr std::uint64_t minute_ms = 60000;
  struct Case {
    TlsMode mode;
    bool peerless; // else TlsRequired
  };
  for (const Case& c : {Case{TlsMode::Prefer, true}, Case{TlsMode::Require, false}}) {
    OneShotServer silent(std::size_t{1} << 20, "");
    const auto started = std::chrono::steady_clock::now();
    const auto probed = probe(silent.port(), c.mode, TlsWire::Direct, minute_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(minute_ms / 2));
    if (c.peerless) {
      ASSERT_TRUE(probed.has_value()) << engine_error_text(probed.error());
      EXPECT_EQ(*probed, std::nullopt);
    } else {
      ASSERT_FALSE(probed.has_value());
      EXPECT_EQ(probed.error().kind, EngineErrorKind::TlsRequired);
    }
  }
}

} // namespace
} // namespace lanternix::engines
