/*
 * Counts bytes per device under one lock, and ties each count to an owner that returns it.
 * InflightHold::grow records only what InflightBudget::take granted, so release gives back exactly
 * that amount.
 */
#include "core/remote/inflight_budget.hpp"

#include "agent/attachments/attachments.hpp"

#include <utility>

namespace lanternix::core {

// With 8 MiB set aside from the 56, base64 may fill 48 MiB, which is 36 MiB of raw attachments.
static_assert((agent::attachments::max_message_attachment_bytes + 2) / 3 * 4 +
                  (std::size_t{8} << 20) <=
              tablet_inflight_limit);

bool InflightBudget::take(const std::string& device, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  std::size_t& held = held_[device];
  // Subtracting from the limit avoids the overflow that held + bytes could have, and cannot wrap
  // since held never passes the limit. With a limit of 100 and 70 held, 30 fits and 31 does not.
  if (bytes > limit_ - held) {
    // The lookup above created the entry, so a refused first take must remove it again.
    if (held == 0) {
      held_.erase(device);
    }
    return false;
  }
  held += bytes;
  return true;
}

void InflightBudget::give_back(const std::string& device, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(device);
  if (found == held_.end()) {
    return;
  }
  found->second -= std::min(bytes, found->second);
  if (found->second == 0) {
    held_.erase(found);
  }
}

std::size_t InflightBudget::held(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(device);
  return found == held_.end() ? 0 : found->second;
}

bool InflightHold::grow(const std::shared_ptr<InflightBudget>& budget, const std::string& device,
                        std::size_t bytes) {
  // A hold can owe only one device in one budget, so a change of either first returns the old
  // bytes.
  if (budget_ && (budget_ != budget || device_ != device)) {
    release();
  }
  if (!budget->take(device, bytes)) {
    return false;
  }
  budget_ = budget;
  device_ = device;
  bytes_ += bytes;
  return true;
}

InflightHold::InflightHold(InflightHold&& other) noexcept
    : budget_(std::move(other.budget_)), device_(std::move(other.device_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

InflightHold& InflightHold::operator=(InflightHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    device_ = std::move(other.device_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void InflightHold::release() {
  if (budget_ && bytes_ > 0) {
    budget_->give_back(device_, bytes_);
  }
  bytes_ = 0;
}

} // namespace lanternix::core
