// A scripted RESP server on loopback for what a real Redis cannot be made to send: broken
// replies, RESP3 types, old or unusual version answers, a reply far larger than memory should
// hold.
//
// Each command a client sends (a RESP array of bulk strings, or an inline line such as the TLS
// probe's "PING") is recorded and answered by the handler registered for its upper-case name,
// or by a default that makes the stand-in pass for a Redis 7 server: PING, INFO, SELECT,
// COMMAND (no flags known), DISCARD. A handler answers with raw bytes, with a run of filler
// bytes streamed in chunks (never held in memory), or by closing the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::testing {

// What the stand-in does for one command, in order.
class RespAnswer {
public:
  // Bytes exactly as given.
  RespAnswer& send(std::string bytes);
  // `count` bytes of `filler`, written 64 KiB at a time.
  RespAnswer& stream(std::uint64_t count, char filler = 'x');
  // Ends the connection after what came before.
  RespAnswer& close();

  struct Step {
    std::string bytes;
    std::uint64_t filler_count = 0;
    char filler = 'x';
    bool close = false;
  };
  const std::vector<Step>& steps() const { return steps_; }

private:
  std::vector<Step> steps_;
};

using RespCommand = std::vector<std::string>;
using RespHandler = std::function<void(const RespCommand& command, RespAnswer& answer)>;

class RespStandIn {
public:
  // Listens on 127.0.0.1 at a free port at once.
  RespStandIn();
  RespStandIn(const RespStandIn&) = delete;
  RespStandIn& operator=(const RespStandIn&) = delete;
  ~RespStandIn();

  std::uint16_t port() const;

  // Replaces the answer to one command name (upper case).
  void on(const std::string& name, RespHandler handler);
  // The same answer bytes every time.
  void reply(const std::string& name, std::string bytes);

  // Every command received so far, in order, over all connections.
  std::vector<RespCommand> received() const;
  // The commands received with this upper-case name.
  std::size_t count(const std::string& name) const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace lanternix::testing
