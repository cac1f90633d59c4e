/*
 * Runs one thread that accepts loopback connections and starts another thread for each of them.
 * The lists of threads and open sockets are shared under one mutex, which connection threads also
 * take through track and untrack. The destructor depends on its order: end accepting, wake the
 * blocked connections, then join them.
 */
#include "testing/peers/thread_listener.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lanternix::testing {

// The caller owns the returned descriptor and has to close it.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct ThreadListener::State {
  Serve serve;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex mutex; // the two below
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> connections;
  std::vector<int> sockets;
};

ThreadListener::ThreadListener(Serve serve) : state_(std::make_unique<State>()) {
  state_->serve = std::move(serve);
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(state_->listener, 64);
  // The port was left at 0, so the system chose one; the address is read back to learn which.
  socklen_t size = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  state_->port = ntohs(address.sin_port);
  // Started last, because the thread uses the listening socket and serve function set up above.
  state_->acceptor = std::thread([this] {
    while (!state_->stopping) {
      const int fd = ::accept(state_->listener, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes a blocked accept fail, which ends
      // this thread.
      if (fd < 0) {
        return;
      }
      std::lock_guard lock(state_->mutex);
      // Listed before its thread starts, so that the thread's untrack has an entry to remove.
      state_->sockets.push_back(fd);
      state_->connections.emplace_back([this, fd] {
        state_->serve(*this, fd);
        // Untracked first, so stopping never shuts down a number the system has reused.
        untrack(fd);
        ::close(fd);
      });
    }
  });
}

ThreadListener::~ThreadListener() {
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  ::close(state_->listener);
  // Once the acceptor has ended, no connection can be added, so the lists read below are complete.
  state_->acceptor.join();
  // The threads are moved out and joined without the lock: each one takes the same mutex in
  // untrack before it ends, so joining while holding it would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (const int fd : state_->sockets) {
      ::shutdown(fd, SHUT_RDWR);
    }
    threads = std::move(state_->connections);
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

std::uint16_t ThreadListener::port() const {
  return state_->port;
}

void ThreadListener::track(int fd) {
  std::lock_guard lock(state_->mutex);
  state_->sockets.push_back(fd);
}

void ThreadListener::untrack(int fd) {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->sockets, fd);
}

} // namespace lanternix::testing
