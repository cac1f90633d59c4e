#include "app/core_slot.hpp"

namespace lanternix::app {

std::shared_ptr<core::Core> CoreSlot::ready() const {
  auto value = get();
  auto* ready = std::get_if<Ready>(&value);
  return ready ? ready->core : nullptr;
}

bool CoreSlot::restart_if_failed() {
  std::lock_guard lock(replace_mutex_);
  if (!std::holds_alternative<Failed>(cell_.get().value)) {
    return false;
  }
  cell_.set(Booting{});
  return true;
}

void CoreSlot::replace_unless_ready(SlotValue value) {
  std::lock_guard lock(replace_mutex_);
  const auto current = cell_.get().value;
  if (std::holds_alternative<Ready>(current) || std::holds_alternative<Closed>(current)) {
    return;
  }
  cell_.set(std::move(value));
}

void CoreSlot::set_ready(std::shared_ptr<core::Core> core) {
  replace_unless_ready(Ready{std::move(core)});
}

void CoreSlot::set_failed(std::string text) {
  replace_unless_ready(Failed{std::move(text)});
}

void CoreSlot::close() {
  replace_unless_ready(Closed{});
}

std::shared_ptr<core::Core> CoreSlot::release_core() {
  std::lock_guard lock(replace_mutex_);
  auto current = cell_.get().value;
  auto* ready = std::get_if<Ready>(&current);
  if (ready == nullptr) {
    return nullptr;
  }
  auto core = std::move(ready->core);
  cell_.set(Closed{});
  return core;
}

boost::asio::awaitable<SlotValue> CoreSlot::settled() const {
  co_return co_await cell_.wait_until(
      [](const SlotValue& value) { return !std::holds_alternative<Booting>(value); });
}

} // namespace lanternix::app
