/*
 * Prepares a core for benchmarking by writing its workspace, keys and connections straight into
 * the store, then drives its methods from an ordinary blocking thread. The constructor fixes the
 * environment and the MCP port before it opens the core, and seeds the workspace only afterwards;
 * connections can then be added, each sealed under the workspace "bench". Failed set-up steps end
 * in `fail`, whereas reading the lanx profile reports a missing or malformed file as an empty
 * optional.
 */
#include "bench/bench_core.hpp"

#include "bench/bench_support.hpp"
#include "bench/core_bench_support.hpp"
#include "core/core_stop.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/text.hpp"
#include "testing/core_settings/own_mcp_port.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace lanternix::bench {
namespace {

namespace json = boost::json;

[[noreturn]] void fail(const std::string& what) {
  exit_with("bench core", what);
}

testing::TempDir made_dir() {
  auto dir = testing::TempDir::create("bench-core");
  if (!dir) {
    fail(dir.error());
  }
  return std::move(*dir);
}

// Takes the data folder before any core has opened it, so the leased port is already in the
// settings when the core starts. The caller must keep the lease for as long as the port is in use.
testing::PortLease own_mcp_port(const std::filesystem::path& data) {
  auto lease = testing::store_own_mcp_port(data);
  if (!lease) {
    fail(lease.error());
  }
  return std::move(*lease);
}

void add_team_workspace(core::Core& core, std::uint64_t max_rows) {
  if (!core::secret_write(core.store, core.vault_key.bytes(), "account",
                          R"({"token":"t","name":"B","email":"b@x","user_id":"u1"})")) {
    fail("account");
  }
  // Doubled braces are literal ones to fmt, and {0} appears twice, so `max_rows` sets both limits:
  // 100000 gives "maxRows":100000,"maxExport":100000. The userId "u1" has to match the user_id of
  // the account written above.
  const std::string document = fmt::format(
      R"({{"name":"Bench","me":{{"memberId":"m1","roleId":"dev","isAdmin":false,"email":"b@x",)"
      R"("userId":"u1"}},"roles":[{{"id":"dev","name":"Developer","access":{{"env":"write"}}}}],)"
      R"("members":[{{"id":"m1","email":"b@x","roleId":"dev","status":"active"}}],)"
      R"("settings":{{"audit":false,"retentionDays":90,"maxRows":{0},"maxExport":{0}}}}})",
      max_rows);
  if (!core.store.execute(
          "INSERT INTO workspaces (id, team, data, version) VALUES ('bench', 1, ?, 1)", document)) {
    fail("workspace row");
  }
  core::EnvRec env{"env", "env", false, false, "full", 1, 1};
  if (!core::upsert_env(core.store, "bench", env) ||
      !core::store_key(core, "bench", "", "team", 1, seal::SecretKey::random()) ||
      !core::set_active_workspace(core, std::nullopt, "bench")) {
    fail("environment");
  }
}

} // namespace

// Both variables are set for the whole process and replace earlier values; they must be in place
// before `open_core` runs.
std::shared_ptr<core::Core> open_quiet_core(const std::filesystem::path& folder) {
  setenv("LANTERNIX_VAULT", "file", 1);
  setenv("LANTERNIX_ALLOW_ENV", "1", 1);
  auto opened =
      core::open_core(folder, std::make_shared<SilentSink>(), std::make_shared<NoDesktop>());
  if (!opened) {
    fail(opened.error());
  }
  return std::move(*opened);
}

// The lease needs the folder's path, so `dir_` must stay declared before `mcp_lease_`. Pointing
// XDG_CONFIG_HOME into the folder puts the profile where `read_lanx_profile` looks for it.
BenchCore::BenchCore(std::size_t threads, std::uint64_t max_rows)
    : workers_(threads), dir_(made_dir()), mcp_lease_(own_mcp_port(dir_.path() / "data")),
      table_(core::standard_method_table()) {
  setenv("LANTERNIX_RUNTIME_FILE", (folder() / "runtime.json").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
  core = open_quiet_core(folder() / "data");
  add_team_workspace(*core, max_rows);
}

// The body runs before any member is destroyed, so the core ends while its workers and folder
// still exist.
BenchCore::~BenchCore() {
  core::end_core_on(workers_, core);
}

// One id and one epoch tie the object's keys, its sealed body and its row together; all three must
// agree.
std::string BenchCore::add_connection(const core::ConnBody& body) {
  const std::string id = core::new_id();
  auto epoch = core::create_object_keys(*core, "bench", id);
  if (!epoch) {
    fail(epoch.error().message);
  }
  auto sealed = core::seal_object_bodies(*core, "bench", id, "connection", id, *epoch,
                                         core::conn_body_json(body), std::nullopt);
  if (!sealed) {
    fail(sealed.error().message);
  }
  if (!core->store.execute("INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) "
                           "VALUES ('bench', ?, 'env', 'connection', ?, ?, ?)",
                           id, *epoch, sealed->read,
                           std::string(R"({"owner":"m1","shareAll":"read"})"))) {
    fail("object row");
  }
  // The row was inserted by direct SQL, so the workspace entry held in memory is dropped to keep
  // it from hiding the new connection.
  core->workspaces.evict("bench");
  return id;
}

// Blocks until the coroutine finishes, so it must not be called from one of the workers: with a
// single worker it would wait for itself.
json::value BenchCore::call(const char* method, json::value params) {
  auto answer = run_on(
      workers_, core::dispatch_in_scope(table_, core, std::nullopt, method, std::move(params)));
  if (!answer) {
    fail(std::string(method) + ": " + answer.error().message);
  }
  return std::move(*answer);
}

void BenchCore::close_core() {
  core::end_core_on(workers_, core);
}

std::optional<BenchCore::McpAddress> read_lanx_profile(const std::filesystem::path& folder) {
  std::ifstream file(folder / "config" / "lanternix" / "lanx.json");
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  const json::value profile = json::parse(text.str(), error);
  const auto* url = error ? nullptr : profile.find_pointer("/url", error);
  const auto* token = error ? nullptr : profile.find_pointer("/token", error);
  if (!url || !token || !url->is_string() || !token->is_string()) {
    return std::nullopt;
  }
  // "http://127.0.0.1:{port}{path}"
  const std::string_view address = url->get_string();
  const auto host_end = address.find('/', address.find("//") + 2);
  const auto colon = address.rfind(':', host_end);
  if (host_end == std::string_view::npos || colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto digits = address.substr(colon + 1, host_end - colon - 1);
  // Refuses a number above 65535, and also a URL without a port, where the colon found is the
  // scheme's and the text after it starts with "//".
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) {
    return std::nullopt;
  }
  return BenchCore::McpAddress{port, std::string(address.substr(host_end)),
                               std::string(token->get_string())};
}

} // namespace lanternix::bench
