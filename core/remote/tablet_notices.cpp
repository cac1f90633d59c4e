/*
 * Turns what happens to paired tablets into desktop notifications and fresh "tablets" status for
 * the app's own pages. The host's two broadcasts, events and screen notices, are each forwarded
 * into one queue, where timers for delayed paired notices also report. A single loop drains that
 * queue one item at a time, so its pending list needs no lock. Pairing requests skip the queue:
 * their callback emits and notifies directly. The forwarders, timers and loop each race their wait
 * against the host's closing cell, so closing the host ends them.
 */
#include "core/remote/tablet_notices.hpp"

#include "base/ascii.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/remote/tablets.hpp"
#include "remote/queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

// How long a newly paired screen has to register and supply its name before the notice appears
// with the name known at pairing.
constexpr auto paired_notice_delay = std::chrono::seconds(15);

// The paired notice of a screen falls due.
struct NoticeDue {
  std::string screen;
  // Ties the timer to one pairing, since the same screen can pair again while an older timer still
  // runs.
  std::uint64_t serial = 0;
};
// A receiver lost events: only the status is refreshed.
struct Missed {};
using LoopItem = std::variant<HostEvent, ScreenNotice, NoticeDue, Missed>;
using LoopSender = remote::QueueSender<LoopItem>;

// A pairing not yet announced. There is at most one per screen, because an older entry is dropped
// before a new one is added.
struct PendingNotice {
  std::string screen;
  std::string name;
  std::string platform;
  std::uint64_t serial = 0;
};

// The title is picked here, but the body must already be in the current language.
void notify(Core& core, std::string_view title_zh, std::string_view title_en, std::string body) {
  core.desktop->notify(language_is_english() ? title_en : title_zh, body);
}

void show_paired(Core& core, const PendingNotice& notice) {
  notify(core, "平板已配对", "Tablet paired", drive_notice_text(notice.name, notice.platform));
}

bool ending(bool closing) {
  return closing;
}

// Boxed, so that racing it against the host's end keeps the received variant in one piece.
template <typename T> struct NextOf { base::Received<T> received; };

template <typename T> asio::awaitable<NextOf<T>> next_of(base::BroadcastReceiver<T>& receiver) {
  auto received = co_await receiver.receive();
  co_return NextOf<T>{std::move(received)};
}

// Until the host closes or its broadcast does.
template <typename T>
asio::awaitable<void> forward(base::BroadcastReceiver<T> receiver, base::WatchCell<bool> closing,
                              LoopSender sender) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto next = next_of(receiver);
    auto closed = closing.wait_until(ending);
    // Index 0 is a received item, index 1 the host closing. Both awaitables are consumed by the
    // race, so each round builds new ones.
    auto first = co_await (std::move(next) || std::move(closed));
    if (first.index() == 1) {
      co_return;
    }
    auto received = std::get<0>(std::move(first)).received;
    if (std::holds_alternative<base::Closed>(received)) {
      co_return;
    }
    // Whatever is neither the end of the broadcast nor a value stays Missed, so a gap still leads
    // to a status refresh.
    LoopItem item = Missed{};
    if (auto* value = std::get_if<std::shared_ptr<const T>>(&received)) {
      item = **value;
    }
    if (sender.send(std::move(item))) {
      co_return;
    }
  }
}

// The parameters are taken by value because the coroutine outlives the call that spawns it. If the
// host closes first, nothing is queued.
asio::awaitable<void> notice_due_after(base::WatchCell<bool> closing, LoopSender sender,
                                       NoticeDue due) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, paired_notice_delay);
  auto first = co_await (timer.async_wait(asio::use_awaitable) || closing.wait_until(ending));
  if (first.index() == 0) {
    (void)sender.send(std::move(due));
  }
}

class EventLoop {
public:
  EventLoop(std::weak_ptr<Core> core, RemoteHost& host, LoopSender sender)
      : core_(std::move(core)), host_(host.self), closing_(host.closing),
        sender_(std::move(sender)) {}

  // Until the host closes: the loop holds a sender of its own queue (for the paired notices that
  // fall due), so the queue never ends by itself.
  asio::awaitable<void> run(remote::QueueReceiver<LoopItem> items) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
      auto next = items.next();
      auto closed = closing_.wait_until(ending);
      auto first = co_await (std::move(next) || std::move(closed));
      if (first.index() == 1 || !std::get<0>(first)) {
        co_return;
      }
      // Locked after the wait and released at the end of the round, so an idle loop doesn't keep
      // the core alive.
      auto core = core_.lock();
      if (!core) {
        co_return;
      }
      if (handle(*core, *std::get<0>(first))) {
        core->events->emit_unscoped("tablets", tablets_status(*core));
      }
    }
  }

private:
  // Answers whether a fresh status follows.
  bool handle(Core& core, const LoopItem& item) {
    if (const auto* due = std::get_if<NoticeDue>(&item)) {
      // Both fields must match. If a screen pairs as serial 1 and again 10 seconds later as serial
      // 2, the first timer finds no serial 1 and shows nothing; the notice comes 15 seconds after
      // the second pairing.
      auto found = std::find_if(pending_.begin(), pending_.end(), [&](const PendingNotice& n) {
        return n.screen == due->screen && n.serial == due->serial;
      });
      if (found != pending_.end()) {
        show_paired(core, *found);
        pending_.erase(found);
      }
      return false;
    }
    if (const auto* notice = std::get_if<ScreenNotice>(&item)) {
      auto found = std::find_if(pending_.begin(), pending_.end(),
                                [&](const PendingNotice& n) { return n.screen == notice->screen; });
      if (notice->first_registration && found != pending_.end()) {
        // Copied before the erase, which invalidates the iterator. The registered name replaces
        // the one from pairing, while the platform is kept.
        PendingNotice shown = *found;
        shown.name = notice->name;
        pending_.erase(found);
        show_paired(core, shown);
      }
      return true;
    }
    if (const auto* event = std::get_if<HostEvent>(&item)) {
      if (const auto* removed = std::get_if<ScreenRemoved>(event)) {
        // Without this, a paired notice could still appear after the one about the removal.
        forget(removed->screen.id);
        const std::string& name = removed->screen.name;
        notify(core, "平板已移除", "Tablet removed",
               removed->remover ? localized_text("{} 被另一台平板移除了",
                                                 "{} was removed by another tablet", name)
                                : localized_text("{} 不能再连到这台电脑",
                                                 "{} can no longer reach this computer", name));
      } else if (const auto* paired = std::get_if<ScreenPaired>(event)) {
        forget(paired->screen.id);
        const std::uint64_t serial = ++serial_;
        pending_.push_back(
            {paired->screen.id, paired->screen.name, paired->screen.platform, serial});
        // With the host gone no timer starts, and the entry stays pending.
        if (auto host = host_.lock()) {
          spawn_host_task(*host, notice_due_after(closing_, sender_, {paired->screen.id, serial}));
        }
      }
    }
    // Missed items and host events without a notification of their own also end here and refresh
    // the status.
    return true;
  }

  // Running timers are not cancelled; their item later matches no entry and is ignored.
  void forget(const std::string& screen) {
    std::erase_if(pending_, [&](const PendingNotice& n) { return n.screen == screen; });
  }

  // The template is chosen at run time, so a placeholder without an argument throws instead of
  // failing to compile.
  static std::string localized_text(std::string_view zh, std::string_view en,
                                    const std::string& name) {
    return fmt::format(fmt::runtime(language_is_english() ? en : zh), name);
  }

  std::weak_ptr<Core> core_;
  std::weak_ptr<RemoteHost> host_;
  base::WatchCell<bool> closing_;
  LoopSender sender_;
  std::vector<PendingNotice> pending_;
  std::uint64_t serial_ = 0;
};

} // namespace

// The platform is left out when it is empty or repeats the name, ignoring ASCII case: "iPad" with
// "ipad" gives just "iPad", while "Kitchen" with "iPad" gives "Kitchen (iPad)".
std::string drive_notice_text(std::string_view name, std::string_view platform) {
  const bool short_form =
      platform.empty() || base::ascii_lower(platform) == base::ascii_lower(name);
  if (short_form) {
    return fmt::format(fmt::runtime(language_is_english()
                                        ? "{} can now drive Lanternix on this computer"
                                        : "{} 现在可以遥控这台电脑上的 Lanternix"),
                       name);
  }
  return fmt::format(fmt::runtime(language_is_english()
                                      ? "{} ({}) can now drive Lanternix on this computer"
                                      : "{}（{}）现在可以遥控这台电脑上的 Lanternix"),
                     name, platform);
}

// The callback holds the core weakly and does nothing once it is gone.
std::function<void(const PairingView&)> pairing_notice_of(std::weak_ptr<Core> weak) {
  return [weak](const PairingView& view) {
    auto core = weak.lock();
    if (!core) {
      return;
    }
    core->events->emit_unscoped("tablets.pairing", pairing_view_json(view));
    const std::string_view code = view.code;
    const std::string first(code.substr(0, std::min<std::size_t>(3, code.size())));
    // The code is shown in two groups, so "123456" reads "123 456". The size check matters because
    // substr throws when its start lies past the end, as with a two-character code.
    const std::string rest(code.size() > 3 ? code.substr(3) : std::string_view());
    notify(*core, "有平板请求配对", "A tablet wants to pair",
           fmt::format(fmt::runtime(language_is_english() ? "Check the code {} {} in Lanternix"
                                                          : "在 Lanternix 里核对配对码 {} {}"),
                       first, rest));
  };
}

void spawn_host_event_loop(std::weak_ptr<Core> core, RemoteHost& host) {
  auto [sender, receiver] = remote::unbounded_queue<LoopItem>();
  auto loop = std::make_shared<EventLoop>(std::move(core), host, sender);
  // Both subscriptions are made during this call, not when the tasks first run.
  spawn_host_task(host, forward(host.events.subscribe(), host.closing, sender));
  spawn_host_task(host, forward(host.notices.subscribe(), host.closing, sender));
  // The loop and receiver are passed as parameters, which the coroutine frame keeps; captures
  // would die with the temporary lambda.
  spawn_host_task(host,
                  [](std::shared_ptr<EventLoop> owned,
                     remote::QueueReceiver<LoopItem> items) -> asio::awaitable<void> {
                    co_await owned->run(std::move(items));
                  }(loop, std::move(receiver)));
}

} // namespace lanternix::core
