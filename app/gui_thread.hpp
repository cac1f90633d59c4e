// Work handed to the GUI thread, the one thread that may touch GTK and the web view: posted
// without waiting, or run there while the calling thread waits for its result. On the GUI thread
// itself the work runs at once.
#pragma once

#include <functional>
#include <future>
#include <stdexcept>
#include <type_traits>

namespace lanternix::app {

bool on_gui_thread();

// Queues the work on the GUI thread's main loop; returns at once. False, and the work is dropped
// where it was posted, once the loop has ended.
bool post_to_gui(std::function<void()> work);

// On the GUI thread: runs the work at the main loop's next turn, never at once, for work that
// must not run inside the signal or callback that asks for it.
void run_on_next_turn(std::function<void()> work);

// At the GUI loop's end, on the GUI thread: later posts fail, and the work still waiting is
// dropped (its waiters fail).
void close_gui_queue();

// Thrown by `run_on_gui` when the GUI loop has ended or ends before the work ran.
struct GuiClosed : std::runtime_error {
  GuiClosed() : std::runtime_error("the window has closed") {}
};

// Runs the work on the GUI thread and waits for its value.
template <typename Work> auto run_on_gui(Work work) -> std::invoke_result_t<Work&> {
  using Value = std::invoke_result_t<Work&>;
  if (on_gui_thread()) {
    return work();
  }
  // Only the queued job holds the promise, so a job dropped at the loop's end breaks it and the
  // wait below ends.
  auto done = std::make_shared<std::promise<Value>>();
  auto result = done->get_future();
  const bool posted = post_to_gui([done = std::move(done), work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<Value>) {
      work();
      done->set_value();
    } else {
      done->set_value(work());
    }
  });
  if (!posted) {
    throw GuiClosed();
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw GuiClosed(); // dropped at the loop's end
  }
}

} // namespace lanternix::app
