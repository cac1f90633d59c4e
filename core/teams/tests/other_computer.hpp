// A second computer for the team tests: its own data folder and core, the same account stored as
// if it had signed in, and requests dispatched as the interface sends them.
#pragma once

#include "base/json_text.hpp"
#include "core/teams/account.hpp"
#include "core/teams/session.hpp"
#include "core/tests/core_fixture.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core::test {

// A second computer: its own data folder, the same account stored as if it had signed in.
struct OtherComputer {
  explicit OtherComputer(const AccountRec& account) {
    auto opened = open_core(dir.path() / "data", sink, desktop);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    core = *opened;
    attach_cloud_links(core->workspaces.links);
    store_account(*core, account);
  }
  std::string call(std::string method, std::string params = "{}") {
    auto answer = boost::asio::co_spawn(
                      pool,
                      dispatch_in_scope(table, core, std::nullopt, std::move(method),
                                        boost::json::parse(params)),
                      boost::asio::use_future)
                      .get();
    if (!answer) {
      return base::to_json_text(boost::json::object{{"error", rpc_error_json(answer.error())}});
    }
    return base::to_json_text(boost::json::object{{"result", *answer}});
  }

  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core-b").value();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Core> core;
  MethodTable table = standard_method_table();
  boost::asio::thread_pool pool{2};
};

} // namespace lanternix::core::test
