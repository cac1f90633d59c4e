#include "core/remote/approval_push.hpp"

#include "core/core.hpp"
#include "core/remote/host.hpp"
#include "core/remote/tablets.hpp"

#include <mutex>

namespace lanternix::core {

namespace {

bool host_running(RemoteHost& host) {
  std::lock_guard lock(host.link_mutex);
  return !host.link.stopping && !host.link.shut_down;
}

bool has_paired_screen(RemoteHost& host) {
  std::lock_guard lock(host.state_mutex);
  return !host.state.screens.empty();
}

} // namespace

void attach_approval_push(Core& core, TabletPushSender send) {
  core.approvals.tablet_push.set([send = std::move(send)](std::shared_ptr<Core> waiting,
                                                          std::string approval_id) {
    auto host = current_remote_host(*waiting);
    if (!host || !host_running(*host) || !remote_wanted(*waiting) || !has_paired_screen(*host)) {
      return;
    }
    send(std::move(host), std::string(approval_push_kind), std::move(approval_id));
  });
}

} // namespace lanternix::core
