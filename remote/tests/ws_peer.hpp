// A scripted WebSocket server for the relay socket's tests: it accepts one connection on
// 127.0.0.1, answers the upgrade as the test says (refused with a status, or accepted naming a
// subprotocol or none) and then runs the test's script on the open socket, on a thread of its
// own. What the upgrade request carried is kept for the test to read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace lanternix::remote::test {

using PeerSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

struct PeerScript {
  std::optional<unsigned> refuse_status;    // answer the upgrade with this status instead
  std::optional<std::string> subprotocol;   // the one the answer names
  std::function<void(PeerSocket&)> on_open; // runs once the socket is open
};

class WsPeer {
public:
  explicit WsPeer(PeerScript script) : script_(std::move(script)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;
  // A test whose client never came leaves the accept waiting: a connection of our own ends it.
  ~WsPeer() {
    boost::system::error_code ignored;
    {
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string url(std::string_view path = "/hosts/h1/connect?role=host") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // The upgrade request as it arrived; waits for it.
  boost::beast::http::request<boost::beast::http::string_body> request() { return seen_.get(); }

private:
  void serve() {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::system::error_code error;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) {
      seen_promise_.set_value({});
      return;
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    seen_promise_.set_value(request);
    if (error) {
      return;
    }
    if (script_.refuse_status) {
      http::response<http::string_body> refusal{static_cast<http::status>(*script_.refuse_status),
                                                11};
      refusal.body() = "refused";
      refusal.prepare_payload();
      http::write(socket, refusal, error);
      return;
    }
    PeerSocket ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& response) {
      if (script_.subprotocol) {
        response.set(http::field::sec_websocket_protocol, *script_.subprotocol);
      }
    }));
    ws.accept(request, error);
    if (!error && script_.on_open) {
      try {
        script_.on_open(ws);
      } catch (const std::exception&) {
        // The client went away first: the script's remaining steps have nothing to talk to.
      }
    }
  }

  PeerScript script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::promise<boost::beast::http::request<boost::beast::http::string_body>> seen_promise_;
  std::shared_future<boost::beast::http::request<boost::beast::http::string_body>> seen_ =
      seen_promise_.get_future().share();
  std::thread thread_;
};

} // namespace lanternix::remote::test
