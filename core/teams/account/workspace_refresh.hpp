// What the interface is told after the signed-in account changed: the screens that showed the
// workspaces of the previous state move to the Personal workspace of the new one, team records
// leave memory (the next use reloads them for whoever is signed in), and the events go out in
// the order the interface expects: "account", then (after the workspace list is reconciled with
// the cloud) "workspace" (and "tree") for the Personal
// workspace, then "workspaces".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

struct AccountSwitch {
  std::vector<std::string> left;  // the workspace ids whose screens move
  std::string shown;              // where they move to
  bool with_tree = false;         // also emit "tree" for it
};

boost::asio::awaitable<void> show_account_workspaces(std::shared_ptr<Core> core,
                                                     AccountSwitch change);

} // namespace lanternix::core
