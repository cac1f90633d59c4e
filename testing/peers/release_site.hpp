// A stand-in for Lanternix's download site on loopback: HTTPS only, with the certificate the
// test gives it (one its own throwaway authority signed), serving the release feed and the
// packages from memory. Each file can be answered as a real site would, or broken the ways the
// updater must survive: another status, no Content-Length (chunked), a connection that ends
// before the announced length, or one that goes silent after some bytes.
#pragma once

#include "testing/peers/thread_listener.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing {

struct SiteFile {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool chunked = false;                // no Content-Length, the chunked coding instead
  std::optional<std::size_t> cut_at;   // the connection ends after this many body bytes
  std::optional<std::size_t> stall_at; // after this many body bytes nothing more is sent
  std::optional<std::string> location; // a Location header (for redirects)
};

class ReleaseSite {
public:
  // Listens on 127.0.0.1 at a free port at once, presenting this certificate chain and key.
  ReleaseSite(std::string cert_pem, std::string key_pem);
  ReleaseSite(const ReleaseSite&) = delete;
  ReleaseSite& operator=(const ReleaseSite&) = delete;
  ~ReleaseSite();

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;

  // Serves `file` at `path` from now on (other paths answer 404).
  void put(const std::string& path, SiteFile file);
  // The paths asked for, in order.
  std::vector<std::string> requests() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
