#include "base/async/task.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <fmt/format.h>

namespace lanternix::base::task_detail {

std::atomic<std::uint64_t> Control::next_id_{1};

Control::Control(boost::asio::any_io_executor executor)
    : id_(next_id_.fetch_add(1)), strand_(std::move(executor)) {}

void Control::abort() {
  {
    std::lock_guard lock(mutex);
    if (ended_ || aborted_) {
      return;
    }
    aborted_ = true;
  }
  // The signal belongs to the strand the body runs on; emitting there keeps it from racing the
  // body's own use of its cancellation slot.
  auto self = std::static_pointer_cast<Control>(shared_from_this());
  boost::asio::post(strand_, [self] {
    {
      std::lock_guard lock(self->mutex);
      if (self->ended_) {
        return;
      }
    }
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool Control::ended() const {
  std::lock_guard lock(mutex);
  return ended_;
}

TaskFailed Control::failure(const std::exception_ptr& error) const {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    if (*thrown.what() != '\0') {
      return {fmt::format("task {} panicked with message {}", id_, thrown.what())};
    }
  } catch (...) {
  }
  return {fmt::format("task {} panicked", id_)};
}

} // namespace lanternix::base::task_detail
