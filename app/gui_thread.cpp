#include "app/gui_thread.hpp"

#include <deque>
#include <glib.h>
#include <mutex>

namespace lanternix::app {

namespace {

// The work waiting for the GUI loop, run in the order posted. Once the loop has ended nothing
// more is taken, and what was waiting is dropped, so no thread waits for a loop that is gone.
struct GuiQueue {
  std::mutex mutex;
  bool closed = false;
  std::deque<std::function<void()>> jobs;
};

GuiQueue& gui_queue() {
  static GuiQueue* queue = new GuiQueue(); // lives to the process's end
  return *queue;
}

gboolean run_next(gpointer) {
  std::function<void()> job;
  {
    auto& queue = gui_queue();
    std::lock_guard lock(queue.mutex);
    if (queue.jobs.empty()) {
      return G_SOURCE_REMOVE;
    }
    job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
  }
  job();
  return G_SOURCE_REMOVE;
}

} // namespace

bool on_gui_thread() {
  return g_main_context_is_owner(g_main_context_default()) != 0;
}

bool post_to_gui(std::function<void()> work) {
  {
    auto& queue = gui_queue();
    std::lock_guard lock(queue.mutex);
    if (queue.closed) {
      return false;
    }
    queue.jobs.push_back(std::move(work));
  }
  // One run per job posted; on the GUI thread itself the job runs at once.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_next, nullptr, nullptr);
  return true;
}

void run_on_next_turn(std::function<void()> work) {
  using Work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

void close_gui_queue() {
  std::deque<std::function<void()>> dropped;
  {
    auto& queue = gui_queue();
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    dropped.swap(queue.jobs);
  }
  // Dropping a job waited for breaks its promise: the waiter fails at once.
  dropped.clear();
}

} // namespace lanternix::app
