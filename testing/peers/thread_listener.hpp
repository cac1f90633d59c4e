// A loopback TCP listener for the blocking stand-ins: every accepted connection is served on a
// thread of its own and closed when its serve function returns.
//
// Stopping (the destructor) closes the listening socket, shuts down every socket it tracks so a
// serving thread blocked in a read returns, and joins every thread, so nothing serves after the
// owner's state is gone. Keep the listener as the owner's last member for that reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace lanternix::testing {

// A blocking TCP connection to 127.0.0.1 at `port` (a stand-in's upstream); -1 when refused.
int connect_loopback(std::uint16_t port);

class ThreadListener {
public:
  using Serve = std::function<void(ThreadListener& listener, int fd)>;

  // Listens on 127.0.0.1 at a free port at once.
  explicit ThreadListener(Serve serve);
  ThreadListener(const ThreadListener&) = delete;
  ThreadListener& operator=(const ThreadListener&) = delete;
  ~ThreadListener();

  std::uint16_t port() const;

  // A socket a connection opened itself (an upstream), shut down with the rest when stopping.
  void track(int fd);
  void untrack(int fd);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace lanternix::testing
