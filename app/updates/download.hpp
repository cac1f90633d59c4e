// The updater's HTTPS client (libcurl): the feed request and the package download. Both refuse
// anything but HTTPS (redirects included) and verify the server's certificate and name, against
// the system's authorities or the updater's CA file when one is set.
//
// The feed must be answered within the request limit. A download has no limit on its time, only
// on silence (it fails as stalled when no data arrived for the stall limit) and on its size: a
// package larger than the size limit, announced or as it arrives, fails before the disk fills.
#pragma once

#include "app/updates/update_failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lanternix::app::updates {

struct HttpSettings {
  std::string ca_file; // PEM authorities to trust instead of the system's; empty: the system's
  std::chrono::seconds request_limit{120};
  std::chrono::seconds stall_limit{120};
  std::uint64_t max_download_bytes = 1ull << 30; // far above any package of this program
};

// The feed's body, or none when the site answers 204 (nothing to offer). A 404 means no feed
// for this system; other failures are the HTTP client's.
std::expected<std::optional<std::string>, UpdateFailure> fetch_feed(const std::string& url,
                                                                    const HttpSettings& settings);

// Called for every chunk received: its size and the download's size when the answer gave one.
using OnChunk = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;

// Writes the answer's body into `into`, a new file (mode 0600) that must not exist yet. Fails
// with "Download request failed with status: {}" outside 200..299, when fewer bytes arrive
// than the answer announced, and with "the download is larger than {} bytes" past the limit.
std::expected<void, UpdateFailure> download_file(const std::string& url,
                                                 const HttpSettings& settings,
                                                 const std::filesystem::path& into,
                                                 const OnChunk& on_chunk);

// When a download reports its progress: at the last byte of a known size, and whenever the
// bytes since the last report reach the step (a fiftieth of a known size, at least one byte;
// 1 MiB when the size is unknown).
class ProgressSteps {
public:
  explicit ProgressSteps(std::optional<std::uint64_t> total);

  // Counts a chunk; true when this is a moment to report `done()`.
  bool add(std::uint64_t bytes);
  std::uint64_t done() const { return done_; }
  std::optional<std::uint64_t> total() const { return total_; }

private:
  std::optional<std::uint64_t> total_;
  std::uint64_t step_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
};

} // namespace lanternix::app::updates
