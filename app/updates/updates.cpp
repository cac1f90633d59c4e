/*
 * Turns updater results into the status document and the JSON answers of the actions. A check
 * stores the release it found in `pending_`; an install copies it from there and hands it to a new
 * updater, first to download and then to install. The state goes through "checking" to
 * "available", "current" or "failed", and during an install through "downloading" and "installing"
 * to "restarting", or to "failed". The coroutines pass `this` to blocking jobs, so the object must
 * outlive them.
 */
#include "app/updates/updates.hpp"

#include "base/async/blocking.hpp"
#include "core/language.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace json = boost::json;
using updates::update_error_text;
using updates::UpdateFailure;

namespace {

// Compared with `>`, so the smallest gap that passes is 86,400,000 ms, one full day.
constexpr std::int64_t day_ms = 86399999;

std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::object error_answer(std::string_view message) {
  return json::object{{"error", message}};
}

} // namespace

Updates::Updates(UpdatesOptions options) : options_(std::move(options)) {
  if (!options_.wall_clock) {
    options_.wall_clock = wall_now_ms;
  }
  // An absent notice function counts as no obstacle to installing. "installable" is settled here
  // once, while `install` asks for the notice again itself.
  const auto notice = options_.notice ? options_.notice() : std::nullopt;
  status_["supported"] = true;
  status_["state"] = "idle";
  status_["current"] = options_.version;
  status_["installable"] = !notice.has_value();
  status_["why"] = text_or_null(notice);
}

json::object Updates::status_snapshot() const {
  json::object snapshot;
  {
    std::lock_guard lock(status_mutex_);
    snapshot = status_;
  }
  snapshot["why"] = current_why();
  return snapshot;
}

// In the language the program speaks now: the page may have told the core its own since the
// status was made.
json::value Updates::current_why() const {
  return text_or_null(options_.notice ? options_.notice() : std::nullopt);
}

// Applies `edit` under the lock, then works out "why" and emits with the lock released, so the
// callbacks may read the status themselves. `edit` must not: the mutex is not recursive, and
// `status_snapshot` or `change` inside it would deadlock.
void Updates::change(const std::function<void(json::object&)>& edit) {
  json::object copy;
  {
    std::lock_guard lock(status_mutex_);
    edit(status_);
    copy = status_;
  }
  copy["why"] = current_why();
  if (options_.emit) {
    options_.emit(copy);
  }
}

json::object Updates::check(updates::UpdaterService& updater) {
  // During an install the status belongs to that install; a check would overwrite its state and
  // progress.
  if (installing_) {
    return status_snapshot();
  }
  change([](json::object& status) {
    status["state"] = "checking";
    status["error"] = nullptr;
  });
  auto found = updater.newest(options_.version);
  const std::int64_t now = options_.wall_clock();
  if (!found) {
    spdlog::warn("update check failed: {}", found.error().detail);
    // A failed check does not withdraw a release found earlier. The state returns to "available"
    // with the error beside it, and `install` can still use `pending_`. Without an earlier offer
    // the state is "failed".
    bool offered = false;
    {
      std::lock_guard lock(pending_mutex_);
      offered = pending_.has_value();
    }
    const auto message = update_error_text(found.error());
    change([&](json::object& status) {
      status["state"] = offered ? "available" : "failed";
      status["error"] = message;
      // A failed check is stamped too, so the daily rule waits a day after it as after a
      // successful one.
      status["checkedAt"] = now;
    });
  } else if (!*found) {
    {
      std::lock_guard lock(pending_mutex_);
      // Dropped so that `install` cannot take a release from an earlier check that the feed no
      // longer offers.
      pending_.reset();
    }
    change([&](json::object& status) {
      status["state"] = "current";
      status["checkedAt"] = now;
      status["version"] = nullptr;
      status["notes"] = nullptr;
      status["date"] = nullptr;
    });
  } else {
    const updates::OfferedRelease release = **found;
    {
      std::lock_guard lock(pending_mutex_);
      pending_ = release;
    }
    change([&](json::object& status) {
      status["state"] = "available";
      status["version"] = release.version;
      status["notes"] = text_or_null(release.notes);
      status["date"] = release.date;
      status["checkedAt"] = now;
    });
  }
  return status_snapshot();
}

json::value Updates::install() {
  std::optional<updates::OfferedRelease> release;
  {
    std::lock_guard lock(pending_mutex_);
    // Works on a copy, so a check that finishes meanwhile cannot change the release between its
    // download and its installation.
    release = pending_;
  }
  if (!release) {
    return error_answer(
        core::pick_text("没有可安装的更新：再检查一次。", "No update to install: check again."));
  }
  if (auto notice = options_.notice ? options_.notice() : std::nullopt) {
    return error_answer(*notice);
  }
  // Testing and setting in one atomic step lets just one of two simultaneous calls through. The
  // refusals above come first, so they return without leaving the flag set. It is cleared again
  // only on failure; after success it stays set, which keeps further checks and installs out while
  // the restart is under way.
  if (installing_.exchange(true)) {
    return error_answer(core::pick_text("正在安装这个更新。", "The update is being installed."));
  }
  change([](json::object& status) {
    status["state"] = "downloading";
    status["error"] = nullptr;
    status["progress"] = json::object{{"done", 0}, {"total", nullptr}};
  });

  // Clears the flag before "failed" is sent, so a retry made as soon as the page shows the failure
  // is not refused. `pending_` is kept, so the retry needs no new check.
  auto fail = [this](const UpdateFailure& failed) {
    spdlog::warn("update install failed: {}", failed.detail);
    const auto message = update_error_text(failed);
    installing_ = false;
    change([&](json::object& status) {
      status["state"] = "failed";
      status["error"] = message;
      status["progress"] = nullptr;
    });
    return json::value(error_answer(message));
  };

  auto updater = options_.build_updater();
  std::optional<updates::ProgressSteps> steps;
  auto on_chunk = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    // The total size arrives with the first chunk, so the steps can only be set up here. It may be
    // absent, and "total" then stays null.
    if (!steps) {
      steps.emplace(total);
    }
    // A chunk changes the status only when `add` returns true, which keeps the page from getting a
    // complete copy for every chunk that does not.
    if (steps->add(bytes)) {
      json::object progress{{"done", steps->done()}, {"total", nullptr}};
      if (steps->total()) {
        progress["total"] = *steps->total();
      }
      change([&](json::object& status) { status["progress"] = progress; });
    }
  };
  if (auto downloaded = updater->download(*release, on_chunk); !downloaded) {
    return fail(downloaded.error());
  }
  change([](json::object& status) { status["state"] = "installing"; });
  if (auto installed = updater->install(*release); !installed) {
    return fail(installed.error());
  }
  // Sent before `restart` is called, since that ends the program and nothing could be sent
  // afterwards.
  change([](json::object& status) { status["state"] = "restarting"; });
  if (options_.restart) {
    options_.restart();
  }
  return nullptr;
}

// `name` is taken by value so that it lives in the coroutine's own frame across the suspensions.
boost::asio::awaitable<json::value> Updates::action(std::string name) {
  if (name == "check") {
    auto job = [this] {
      auto updater = options_.build_updater();
      return check(*updater);
    };
    auto checked = co_await base::run_blocking(std::move(job));
    // When the blocking job itself fails there is no snapshot from `check`, so the present status
    // is the answer.
    co_return checked ? json::value(*checked) : json::value(status_snapshot());
  }
  if (name == "install") {
    auto job = [this] { return install(); };
    auto installed = co_await base::run_blocking(std::move(job));
    if (!installed) {
      co_return json::value(error_answer(installed.error()));
    }
    co_return *installed;
  }
  co_return json::value(status_snapshot());
}

bool Updates::check_due() const {
  std::optional<std::int64_t> checked_at;
  {
    std::lock_guard lock(status_mutex_);
    const json::value* stored = status_.if_contains("checkedAt");
    // A missing, non-integer or negative "checkedAt" counts as never checked, so a check is due at
    // once.
    if (stored && stored->is_int64() && stored->get_int64() >= 0) {
      checked_at = stored->get_int64();
    }
  }
  if (!checked_at) {
    return true;
  }
  const std::int64_t now = options_.wall_clock();
  // With a last check at 5,000 and a clock set back to 3,000, the first test fails and nothing is
  // due. At 86,405,000 the gap is 86,400,000 and a check is due.
  return now > *checked_at && now - *checked_at > day_ms;
}

boost::asio::awaitable<void> Updates::check_task(CheckTimes times) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(times.first);
  co_await timer.async_wait(boost::asio::use_awaitable);
  while (true) {
    // Each wake-up only asks whether a check is due, so a manual check also puts off the next
    // automatic one.
    if (options_.checks_on_its_own && check_due()) {
      auto job = [this] {
        auto updater = options_.build_updater();
        return check(*updater);
      };
      // The result is not looked at: `check` has already put its outcome into the status, and the
      // loop goes on either way.
      co_await base::run_blocking(std::move(job));
    }
    timer.expires_after(times.period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

} // namespace lanternix::app
