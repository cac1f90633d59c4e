// `Updates`: the updater's state, one per process, created by the setup hook before the core
// boots. It holds the status document the page shows (`UpdateStatus`), the update the last
// check offered, and the flag of a running install, and it answers the three update actions of
// `Desktop`: "check", "install" and the status read. The check loop looks for an update 5 s
// after start and then at the first hourly wake-up more than a day after the last check.
//
// Checks and installs block on the network, so they run on the blocking pool; the mutexes are
// held only to read or write the documents, and every status change sends a complete copy to
// the page. The download site, the signature check and the installation are the updater
// service's (`UpdaterService`); a new one is built for every check and install.
#pragma once

#include "app/updates/release_feed.hpp"
#include "app/updates/updater_service.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::app {

struct UpdatesOptions {
  // Sends a copy of the status to the page.
  std::function<void(const boost::json::value& status)> emit;
  std::string version; // the running version
  // Why this copy cannot install updates itself, worked out anew for every snapshot.
  std::function<std::optional<std::string>()> notice;
  bool checks_on_its_own = false; // the check at start and once a day
  std::function<std::unique_ptr<updates::UpdaterService>()> build_updater;
  // Ends the program and starts the installed one; called after "restarting" was sent.
  std::function<void()> restart;
  // Wall-clock milliseconds since the epoch: "checkedAt" and the daily rule's clock.
  std::function<std::int64_t()> wall_clock;
};

// The check loop's times.
struct CheckTimes {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds period{3600000};
};

class Updates {
public:
  explicit Updates(UpdatesOptions options);

  // A copy of the status with "why" worked out again.
  boost::json::object status_snapshot() const;

  // `update_check` with this updater; yields the status snapshot. Blocks.
  boost::json::object check(updates::UpdaterService& updater);
  // `update_install`: {"error": text} when it does not start or fails, else null after the
  // restart was asked for. Blocks.
  boost::json::value install();

  // The `Desktop` update action: "check", "install", anything else the status.
  boost::asio::awaitable<boost::json::value> action(std::string name);

  // Whether the loop checks now: never checked, or the wall clock more than a day past the
  // status's "checkedAt". A clock set back counts as no time passed, so it holds the checks off
  // until it has caught up again.
  bool check_due() const;

  // The loop; runs until its executor stops.
  boost::asio::awaitable<void> check_task(CheckTimes times);

private:
  void change(const std::function<void(boost::json::object&)>& edit);
  boost::json::value current_why() const;
  boost::json::object checked(updates::UpdaterService& updater);

  UpdatesOptions options_;
  mutable std::mutex status_mutex_;
  boost::json::object status_;
  mutable std::mutex pending_mutex_;
  std::optional<updates::OfferedRelease> pending_;
  std::atomic<bool> installing_{false};
};

} // namespace lanternix::app
