// A TLS front for a plain-text stand-in: it accepts TLS on loopback and relays the decrypted
// bytes to the stand-in's port, so a client sees a TLS server without the stand-in knowing TLS.
//
// Connection number i (from 0) is served with the certificate `certs[min(i, n - 1)]`: a test can
// show one certificate to a client's first connection (its TLS probe) and another to the ones
// after it, as someone between a forward and the server could.
#pragma once

#include "testing/harness/test_ca.hpp"
#include "testing/peers/thread_listener.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace lanternix::testing {

class TlsFront {
public:
  // Listens on 127.0.0.1 at a free port at once; `certs` is not empty.
  TlsFront(std::uint16_t upstream_port, std::vector<CertifiedKey> certs);
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  ~TlsFront();

  std::uint16_t port() const { return listener_->port(); }

private:
  void serve(ThreadListener& listener, int fd);

  std::uint16_t upstream_port_;
  std::vector<CertifiedKey> certs_;
  std::atomic<std::size_t> accepted_{0};
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the rest goes
};

} // namespace lanternix::testing
