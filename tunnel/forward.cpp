#include "tunnel/forward.hpp"

#include "tunnel/host_key.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tunnel_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace lanternix::tunnel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> forward_connection(std::shared_ptr<Tunnel> tunnel, Tcp::socket socket,
                                         std::string host, std::uint16_t port, StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_set()) {
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  std::uint16_t client_port = socket.remote_endpoint(ignored).port();
  auto opened = co_await (tunnel->open_channel(host, port, client_port) || stop.changed());
  if (opened.index() == 1) {
    co_return;
  }
  auto& channel = std::get<0>(opened);
  if (!channel) {
    tunnel_log(spdlog::level::warn, fmt::format("SSH forward: {}", channel.error().text()),
               {{"host", host}, {"port", std::to_string(port)}});
    co_return;
  }
  co_await pump_connection(std::move(socket), std::move(*channel), host, port, stop);
}

} // namespace

asio::awaitable<std::expected<std::uint16_t, TunnelError>>
start_forward(std::shared_ptr<Tunnel> tunnel, std::string host, std::uint16_t port) {
  std::string target = strip_brackets(host);
  if (target.empty()) {
    co_return std::unexpected(TunnelError::forward("no target host given"));
  }
  if (port == 0) {
    co_return std::unexpected(TunnelError::forward("no target port given"));
  }
  auto started = co_await tunnel->start_lock().lock();
  if (auto open = tunnel->ensure_open(); !open) {
    co_return std::unexpected(open.error());
  }
  if (auto session = co_await tunnel->reconnect_session(); !session) {
    co_return std::unexpected(session.error());
  }
  if (auto existing = tunnel->existing_forward(target, port)) {
    co_return *existing;
  }
  auto acceptor = listen_on_loopback(tunnel->executor());
  if (!acceptor) {
    co_return std::unexpected(acceptor.error());
  }
  boost::system::error_code ignored;
  std::uint16_t local_port = acceptor->local_endpoint(ignored).port();
  StopSender stop;
  StopReceiver listening = stop.subscribe();
  tunnel->add_forward(local_port, ForwardEntry{target, port, std::move(stop)});
  tunnel_log(spdlog::level::info, "SSH forward started",
             {{"local_port", std::to_string(local_port)},
              {"remote_host", target},
              {"remote_port", std::to_string(port)}});
  ConnectionStarter starter = [executor = tunnel->executor(), target,
                               port](std::shared_ptr<Tunnel> strong, Tcp::socket socket,
                                     StopReceiver connection_stop) {
    asio::co_spawn(asio::make_strand(executor),
                   forward_connection(std::move(strong), std::move(socket), target, port,
                                      std::move(connection_stop)),
                   asio::detached);
  };
  ListenerTexts texts{"SSH forward accept failed: {}", "SSH forward listener stopped"};
  asio::co_spawn(
      asio::make_strand(tunnel->executor()),
      listen_loop(std::move(*acceptor), std::move(listening), tunnel, std::move(starter), texts),
      asio::detached);
  co_return local_port;
}

} // namespace lanternix::tunnel
