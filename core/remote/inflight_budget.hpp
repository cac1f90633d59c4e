// What one tablet may make the host hold of its messages in flight, counted across all its
// channels: a message may come in up to 4,096 parts of 192 KiB on each channel, and a tablet may
// open several, so without a share per tablet one paired tablet could tie up gigabytes. A message
// that does not fit is refused with an answer (oversized_message.hpp); the channel goes on.
//
// A channel keeps its parts' bytes in an `InflightHold` drawn from the host's budget under the
// device id. A whole request takes its message's hold along into its handling, so the many
// requests a tablet can start without waiting draw on the same share; the hold goes back when the
// request's handling ends, the parts are dropped or, for parts still coming, the channel ends.
// The budget's lock is taken alone, innermost (after a channel's own).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lanternix::core {

// The share holds the largest agent message a tablet may send, its attachments' limit in base64
// (4 bytes for every 3), with room to spare for its prompt and the tablet's other requests
// (asserted beside the budget's code, which keeps the agent's limits out of this header).
inline constexpr std::size_t tablet_inflight_limit = std::size_t{56} << 20;

class InflightBudget {
public:
  explicit InflightBudget(std::size_t limit = tablet_inflight_limit) : limit_(limit) {}

  // Adds `bytes` to the device's share; false, and nothing added, when that passes the limit.
  bool take(const std::string& device, std::size_t bytes);
  void give_back(const std::string& device, std::size_t bytes);
  // What the device holds now.
  std::size_t held(const std::string& device);

private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> held_; // devices holding nothing are left out
};

// One channel's share of its device's budget; given back on destruction.
class InflightHold {
public:
  InflightHold() = default;
  InflightHold(const InflightHold&) = delete;
  InflightHold& operator=(const InflightHold&) = delete;
  // The moved-from hold is left holding nothing.
  InflightHold(InflightHold&& other) noexcept;
  InflightHold& operator=(InflightHold&& other) noexcept;
  ~InflightHold() { release(); }

  // Adds `bytes` from `budget` under `device`; false when the device's share would pass it.
  bool grow(const std::shared_ptr<InflightBudget>& budget, const std::string& device,
            std::size_t bytes);
  void release();
  std::size_t bytes() const { return bytes_; }

private:
  std::shared_ptr<InflightBudget> budget_;
  std::string device_;
  std::size_t bytes_ = 0;
};

} // namespace lanternix::core
