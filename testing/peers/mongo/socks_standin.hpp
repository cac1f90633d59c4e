// A SOCKS5 proxy on loopback for the MongoDB engine's tests, in the role of an SSH tunnel's front
// end: RFC 1928 with only the RFC 1929 user name and password method and only CONNECT. Every
// accepted CONNECT is recorded with its target and carried to one fixed local port, whatever the
// target names, so a test can send the driver to made-up host names.
#pragma once

#include "testing/peers/thread_listener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::testing {

class SocksStandIn {
public:
  // Listens on 127.0.0.1 at a free port at once.
  SocksStandIn(std::uint16_t forward_port, std::string user, std::string password);
  SocksStandIn(const SocksStandIn&) = delete;
  SocksStandIn& operator=(const SocksStandIn&) = delete;
  ~SocksStandIn();

  std::uint16_t port() const;

  // "host:port" of every CONNECT request that signed in, in order.
  std::vector<std::string> targets() const;
  // Sign-ins refused for wrong credentials.
  std::size_t refused() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
