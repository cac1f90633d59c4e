// The relay socket against a scripted server: the upgrade's headers and subprotocols, its
// refusals, messages both ways, close frames, the size cap and the rules on plain ws.
#include "remote/tests/ws_peer.hpp"
#include "remote/ws_client.hpp"
#include "testing/harness/test_ca.hpp"
#include "testing/peers/tls_front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

namespace lanternix::remote {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using test::PeerScript;
using test::PeerSocket;
using test::WsPeer;

// Runs the coroutine on a runtime of its own to its end.
template <typename T> T run(asio::awaitable<T> work) {
  // run() returns only when no work is left, so a coroutine that never ends would hang the test
  // here. After it the future is ready, and get() gives the result or throws what the coroutine
  // threw.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// The scripted peer speaks plain ws on this computer, which the client refuses unless
// allow_plain_loopback is set.
WsOptions development(std::vector<std::string> subprotocols = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  WsOptions options;
  options.allow_plain_loopback = true;
  options.subprotocols = std::move(subprotocols);
  options.headers = std::move(headers);
  return options;
}

// Connects, then reads every incoming message up to the end, after sending `outgoing`.
struct Session {
  // Empty when the socket opened. A connection that breaks later does not set it; it shows only in
  // what was received.
  std::string error;
  std::vector<WsMessage> received;
};

// With `echo` the sender stays until the relay has ended the socket and sends back every text
// that arrives; else it goes after sending.
asio::awaitable<Session> talk(std::string url, WsOptions options, std::vector<WsMessage> outgoing,
                              bool echo = false) {
  Session session;
  auto connected = co_await ws_connect(std::move(url), std::move(options));
  if (!connected) {
    session.error = connected.error();
    co_return session;
  }
  // Held in an optional so that it can be dropped halfway: the client closes the socket once its
  // last sender is gone.
  std::optional<WsSender> sender(std::move(connected->outgoing));
  for (auto& message : outgoing) {
    (void)sender->send(std::move(message));
  }
  if (!echo) {
    sender.reset();
  }
  // The relay's close frame arrives as a message too, so it ends up in `received`; the loop stops
  // when the queue itself ends.
  while (auto message = co_await connected->incoming.next()) {
    if (const auto* text = std::get_if<WsText>(&*message); text && sender) {
      (void)sender->send(*text);
    }
    // Moved only after the echo, because `text` points into this message.
    session.received.push_back(std::move(*message));
  }
  sender.reset();
  // The sender goes first, so that no task is left waiting for more to send. Then the connection's
  // tasks run to their end before the session is handed back.
  co_await connected->tasks->finished();
  co_return session;
}

Session talk_to(WsPeer& peer, WsOptions options, std::vector<WsMessage> outgoing = {},
                bool echo = false) {
  return run(talk(peer.url(), std::move(options), std::move(outgoing), echo));
}

// A peer that reads until the client's close frame or the end and keeps the close reason it got.
PeerScript reason_reader(websocket::close_reason& seen) {
  // `seen` is written while the peer's script runs, so a test has to end the peer before reading
  // it. The read is expected to fail at the close, hence the form that fills an error code and
  // does not throw.
  return PeerScript{std::nullopt, std::nullopt, [&seen](PeerSocket& ws) {
                      boost::beast::flat_buffer buffer;
                      boost::system::error_code error;
                      ws.read(buffer, error);
                      seen = ws.reason();
                    }};
}

TEST(WsClient, HandshakeSubprotocolsAndRefusals) {
  const std::vector<std::string> two = {"lanternix.v1", "ticket.abc"};
  // `answered` is the subprotocol the server names and `refuse` the status it sends in place of
  // the upgrade. When something was offered, naming nothing is as wrong as naming something else.
  const struct {
    const char* why;
    std::vector<std::string> offered;
    std::optional<std::string> answered;
    std::optional<unsigned> refuse;
    std::string error; // empty: the socket opens
  } table[] = {
      {"none offered, none named", {}, std::nullopt, std::nullopt, ""},
      {"none offered, one named",
       {},
       "lanternix.v1",
       std::nullopt,
       "the relay chose a subprotocol that was not offered"},
      {"the first chosen", two, "lanternix.v1", std::nullopt, ""},
      {"the second chosen", two, "ticket.abc", std::nullopt, ""},
      {"none chosen", two, std::nullopt, std::nullopt, "the relay chose no subprotocol"},
      {"a third name", two, "other", std::nullopt,
       "the relay chose a subprotocol that was not offered"},
      {"refused", two, std::nullopt, 403u, "Unexpected server response: 403"},
  };
  for (const auto& row : table) {
    // The script closes at once, since only the handshake matters here.
    WsPeer peer(PeerScript{row.refuse, row.answered, [](PeerSocket& ws) { ws.close({}); }});
    const Session session = talk_to(peer, development(row.offered));
    EXPECT_EQ(session.error, row.error) << row.why;
    const auto request = peer.request();
    if (row.offered.empty()) {
      // With nothing offered the header must be absent, not present and empty.
      EXPECT_EQ(request.count(http::field::sec_websocket_protocol), 0u) << row.why;
    } else {
      // All names go into one header, in the order they were offered.
      EXPECT_EQ(request[http::field::sec_websocket_protocol], "lanternix.v1, ticket.abc")
          << row.why;
    }
    EXPECT_EQ(request.count(http::field::origin), 0u);
  }
}

TEST(WsClient, HeadersAreCheckedAndReplaceTheGeneratedOnes) {
  // No server is started for these. The error expected is about the header and not about
  // connecting, so the check has to come before the connection.
  const struct {
    std::pair<std::string, std::string> header;
    std::string error;
  } refused[] = {
      {{"X Bad", "v"}, "invalid HTTP header name"},
      {{"X-Remote-Host-Secret", "a\nb"}, "failed to parse header value"},
  };
  for (const auto& row : refused) {
    const Session session = run(talk("ws://127.0.0.1:9/x", development({}, {row.header}), {}));
    EXPECT_EQ(session.error, row.error);
  }
  // A subprotocol ends up in a header as well, so a line break in it is refused with the same
  // words as one in a header value.
  EXPECT_EQ(run(talk("ws://127.0.0.1:9/x", development({"a\rb"}), {})).error,
            "failed to parse header value");

  WsPeer peer(PeerScript{std::nullopt, std::nullopt, [](PeerSocket& ws) { ws.close({}); }});
  (void)talk_to(peer,
                development({}, {{"X-Remote-Host-Secret", "s3cret"}, {"Host", "relay.test"}}));
  const auto request = peer.request();
  EXPECT_EQ(request["X-Remote-Host-Secret"], "s3cret");
  // The caller's Host takes the place of the one made from the URL, which would name 127.0.0.1.
  EXPECT_EQ(request[http::field::host], "relay.test");
  EXPECT_EQ(request.target(), "/hosts/h1/connect?role=host");
}

TEST(WsClient, MessagesPingsAndTheRelaysClose) {
  // These outlive the peer, whose script writes to them through references. They are read only
  // after the peer is reset.
  bool pong_seen = false;
  std::vector<std::string> echoed;
  std::optional<WsPeer> peer;
  peer.emplace(PeerScript{std::nullopt, std::nullopt, [&](PeerSocket& ws) {
                            // Beast calls this only while a read is running, so the pong is
                            // noticed inside the read loop below.
                            ws.control_callback([&](websocket::frame_type kind, auto) {
                              pong_seen = pong_seen || kind == websocket::frame_type::pong;
                            });
                            ws.text(true);
                            // The temporary string lives until the end of the statement, which is
                            // enough because this write returns only when it is done.
                            ws.write(asio::buffer(std::string("hello")));
                            ws.ping({});
                            const unsigned char bytes[] = {1, 2, 3};
                            ws.binary(true);
                            ws.write(asio::buffer(bytes));
                            ws.text(true);
                            ws.write(asio::buffer(std::string("last")));
                            // The client answers the ping as it reads it, so the pong comes
                            // before the echo of the text sent after the ping.
                            while (echoed.empty() || echoed.back() != "last") {
                              boost::beast::flat_buffer buffer;
                              ws.read(buffer);
                              echoed.push_back(boost::beast::buffers_to_string(buffer.data()));
                            }
                            ws.close({});
                          }});
  const Session session = talk_to(*peer, development(), {WsText{"from host"}}, true);
  peer.reset(); // the script has ended
  ASSERT_EQ(session.error, "");
  // The two texts, the binary message and the close. The ping is answered by the client and not
  // handed on as a message.
  ASSERT_EQ(session.received.size(), 4u);
  EXPECT_EQ(std::get<WsText>(session.received[0]).text, "hello");
  EXPECT_EQ(std::get<WsBinary>(session.received[1]).bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(std::get<WsText>(session.received[2]).text, "last");
  const auto& close = std::get<WsClose>(session.received[3]);
  // The server closed with an empty body, so the client reports no code; it does not make one up.
  EXPECT_FALSE(close.code.has_value());
  EXPECT_EQ(close.reason, "");
  // "from host" was queued before the client read anything, so it comes first. The binary message
  // is missing because only texts are sent back.
  EXPECT_EQ(echoed, (std::vector<std::string>{"from host", "hello", "last"}));
  EXPECT_TRUE(pong_seen);
}

TEST(WsClient, CloseFramesCarryTrimmedReasons) {
  const std::string eacute = "\xC3\xA9";
  // Reasons are cut to 120 bytes, never inside a character. 119 letters and a two-byte é make 121,
  // so the é goes whole and 119 remain; 118 and the é make exactly 120 and stay. Without a code
  // the reason is not sent at all.
  const struct {
    WsClose close;
    std::optional<std::uint16_t> code;
    std::string reason;
  } table[] = {
      {{4001, std::string(300, 'a')}, 4001, std::string(120, 'a')},
      {{4001, std::string(119, 'b') + eacute}, 4001, std::string(119, 'b')},
      {{4001, std::string(118, 'c') + eacute}, 4001, std::string(118, 'c') + eacute},
      {{std::nullopt, "dropped"}, std::nullopt, ""},
  };
  for (const auto& row : table) {
    websocket::close_reason seen;
    std::optional<WsPeer> peer;
    peer.emplace(reason_reader(seen));
    (void)talk_to(*peer, development(), {row.close, WsText{"never sent"}});
    peer.reset(); // the script has ended
    // Beast gives close_code::none for a close frame without a body; it is turned into an empty
    // optional to compare with the row.
    EXPECT_EQ(seen.code == websocket::close_code::none ? std::optional<std::uint16_t>()
                                                       : std::optional<std::uint16_t>(seen.code),
              row.code);
    EXPECT_EQ(std::string(seen.reason.c_str()), row.reason);
  }
}

TEST(WsClient, DroppingEverySenderClosesWithoutABody) {
  // Starts from a code that the test does not expect, so finding `none` at the end proves that the
  // peer's script wrote it.
  websocket::close_reason seen{4999};
  std::optional<WsPeer> peer;
  peer.emplace(reason_reader(seen));
  (void)talk_to(*peer, development());
  peer.reset(); // the script has ended
  EXPECT_EQ(seen.code, websocket::close_code::none);
}

TEST(WsClient, AMessageOverTheCapEndsTheQueueWithoutClose) {
  WsPeer peer(PeerScript{std::nullopt, std::nullopt, [](PeerSocket& ws) {
                           ws.binary(true);
                           // One byte over the limit, the smallest message that has to be refused.
                           ws.write(asio::buffer(std::string(relay_message_limit + 1, 'x')));
                           // The peer stays in this read until the client ends the connection, so
                           // the end comes from the client's side.
                           boost::beast::flat_buffer buffer;
                           boost::system::error_code error;
                           ws.read(buffer, error);
                         }});
  const Session session = talk_to(peer, development());
  EXPECT_EQ(session.error, "");
  // Neither a cut message nor a close is reported; the queue just ends. The error above is empty
  // because the handshake had gone well.
  EXPECT_TRUE(session.received.empty());
}

TEST(WsClient, PlainWsOnlyToThisComputerInADevelopmentRun) {
  const std::string refused = "plain ws is only for this computer in a development run";
  // Both conditions are needed: here the run is a development one but the host is another
  // computer, and in the next line it is the other way round.
  EXPECT_EQ(run(talk("ws://relay.example/x", development(), {})).error, refused);
  EXPECT_EQ(run(talk("ws://127.0.0.1:9/x", WsOptions{}, {})).error, refused);
  EXPECT_EQ(run(talk("http://127.0.0.1:9/x", development(), {})).error,
            "the relay address is not a ws or wss URL");
}

TEST(WsClient, WssTrustsOnlyTheBuiltInRoots) {
  auto ca = lanternix::testing::TestCa::create();
  ASSERT_TRUE(ca.has_value());
  auto cert = ca->issue_server_cert();
  ASSERT_TRUE(cert.has_value());
  WsPeer peer(PeerScript{});
  // Puts TLS before the plain peer, with a certificate from an authority made in this test, which
  // the client has no reason to know.
  lanternix::testing::TlsFront front(peer.port(), {*cert});
  const Session session =
      run(talk("wss://127.0.0.1:" + std::to_string(front.port()) + "/x", WsOptions{}, {}));
  // The wording comes from the TLS library, so only the presence of an error is checked.
  EXPECT_NE(session.error, "");
  EXPECT_TRUE(session.received.empty());
}

TEST(WsClient, AConnectThatNeverAnswersHitsTheLimit) {
  asio::io_context io;
  // Port 0 lets the system choose a free one. The socket listens but nothing accepts, so the TCP
  // connection can still open while the upgrade gets no answer.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  WsOptions options = development();
  // Short, so that the test does not have to wait out the usual limit.
  options.connect_limit = std::chrono::milliseconds(200);
  const Session session = run(
      talk("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x", options, {}));
  EXPECT_EQ(session.error, "the relay did not answer in time");
}

TEST(WsClient, SendsFailOnceTheWriterHasEnded) {
  WsPeer peer(PeerScript{std::nullopt, std::nullopt, [](PeerSocket& ws) { ws.close({}); }});
  // The URL is a parameter taken by value, so the coroutine keeps its own copy while it is
  // suspended.
  auto outcome = run([](std::string url) -> asio::awaitable<std::optional<WsMessage>> {
    auto connected = co_await ws_connect(url, development());
    (void)connected->outgoing.send(WsClose{1000, "bye"});
    // Reads the queue to its end and ignores what comes, so that the connection can wind down.
    while (co_await connected->incoming.next()) {
    }
    // Only after this is the writer surely gone; a send before it could still be taken into the
    // queue.
    co_await connected->tasks->finished();
    co_return connected->outgoing.send(WsText{"late"});
  }(peer.url()));
  // A send gives back the message it could not deliver, and nothing when it was taken. A value
  // here therefore means failure, and the caller still has the text.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<WsText>(*outcome).text, "late");
}

} // namespace
} // namespace lanternix::remote
