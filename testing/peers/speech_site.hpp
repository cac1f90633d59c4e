// A stand-in for the download site of the speech model sets, on loopback over plain HTTP: it
// serves the gzip parts from memory, answers range requests with 206, and can be told to break
// the ways the download must survive: a status of its own (404), a connection cut after some
// bytes (for a number of requests), a server that ignores Range, and redirects.
#pragma once

#include "testing/peers/http_connection.hpp"
#include "testing/peers/thread_listener.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing {

struct SpeechSiteFile {
  std::string body;
  unsigned status = 200;
  bool ranges = true;                  // false: a Range request gets the whole file with 200
  std::optional<std::size_t> cut_at;   // the connection ends after this byte of the file ...
  unsigned cuts = 1;                   // ... for this many requests
  std::optional<std::string> location; // answered as a 302 to this address
};

class SpeechSite {
public:
  SpeechSite();
  SpeechSite(const SpeechSite&) = delete;
  SpeechSite& operator=(const SpeechSite&) = delete;
  ~SpeechSite();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;

  // Serves `file` at `path` from now on (other paths answer 404).
  void put(const std::string& path, SpeechSiteFile file);
  // Every request, in order.
  std::vector<RecordedRequest> requests() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
