// Waiting write approvals pushed to the paired tablets, so that a person away from the computer
// hears of them. The push is a courtesy: the approval neither waits for it nor depends on it,
// and only a running host with remote access switched on and at least one paired screen sends.
//
// The push itself travels through the host's own path to the tablets (relay_push.hpp); this
// module only decides whether to send and hands over the notification's kind and the approval's
// id.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;
class RemoteHost;

inline constexpr std::string_view approval_push_kind = "lanternix.approval";

// Starts one notification of a kind about a subject id to every paired screen of the host, and
// returns at once.
using TabletPushSender =
    std::function<void(std::shared_ptr<RemoteHost> host, std::string kind, std::string id)>;

// Fills the approvals' push slot: each waiting approval is handed to `send` when the host runs,
// kv `remote_enabled` is on and a screen is paired.
void attach_approval_push(Core& core, TabletPushSender send);

} // namespace lanternix::core
