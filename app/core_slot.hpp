// `CoreSlot`: the shell's boot slot of the core. It holds `Booting` until a boot ends, then
// `Ready` with the shared core (final) or `Failed` with the failure's text; a request that finds
// it failed puts it back to `Booting` and starts a new boot. `Closed` is what waiting requests
// see when the program exits before a core was ready.
//
// Replacements happen under one lock, so of several requests that find the same failure only
// the first restarts the boot; readers and waiters go through the watch cell and never hold a
// lock across a wait.
#pragma once

#include "base/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace lanternix::core {
struct Core;
}

namespace lanternix::app {

struct Booting {};
struct Ready {
  std::shared_ptr<core::Core> core;
};
struct Failed {
  std::string text;
};
struct Closed {};

using SlotValue = std::variant<Booting, Ready, Failed, Closed>;

class CoreSlot {
public:
  SlotValue get() const { return cell_.get().value; }

  // The core when the slot is ready; none while booting, after a failure or once closed.
  std::shared_ptr<core::Core> ready() const;

  // `Failed` becomes `Booting`; true when this call made the change (and must start the boot).
  bool restart_if_failed();

  // The boot's outcome. A `Ready` or `Closed` slot is never replaced.
  void set_ready(std::shared_ptr<core::Core> core);
  void set_failed(std::string text);

  // At exit: a slot without a core becomes `Closed`, waking every waiter.
  void close();
  // At exit, after `close`: the slot lets go of its core (it becomes `Closed`) and hands the
  // reference to the caller, so the core can be destroyed before the process ends.
  std::shared_ptr<core::Core> release_core();

  // Suspends while the slot is `Booting`; answers the first other value.
  boost::asio::awaitable<SlotValue> settled() const;

private:
  void replace_unless_ready(SlotValue value);

  std::mutex replace_mutex_;
  base::WatchCell<SlotValue> cell_{SlotValue(Booting{})};
};

} // namespace lanternix::app
