/*
 * Starts the core host as a child process, learns its port and secret from its standard output and
 * then sends it bridge requests over HTTP. The constructor returns only once the address has been
 * read, so the later calls can rely on `port_` and `secret_`. `call` checks the reply and ends the
 * program when it holds no result, while `call_text` leaves the body unparsed for timing. CPU and
 * memory figures are read by the child's pid, which keeps the benchmark's own work out of them.
 */
#include "bench/core_host.hpp"

#include "bench/bench_support.hpp"
#include "testing/core_host/tests/host_client.hpp"
#include "testing/harness/loopback.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace lanternix::bench {
namespace {

namespace json = boost::json;

[[noreturn]] void host_failed(const std::string& what) {
  exit_with("core host", what);
}

base::ChildProcess spawn_host(const std::filesystem::path& program,
                              const std::filesystem::path& folder,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& environment) {
  base::Command command;
  const char* instead = std::getenv("LANTERNIX_BENCH_CORE_HOST");
  // A variable that is set but empty counts as unset, and `program` is started.
  command.program =
      instead != nullptr && *instead != '\0' ? std::string(instead) : program.string();
  // Port 0 fixes no port here, which is why the constructor has to read the real one from the
  // host's output.
  command.args = {"--data", (folder / "data").string(), "--port", "0"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.environment = {"LANTERNIX_VAULT=file",
                         "LANTERNIX_ALLOW_ENV=1",
                         "HOME=" + folder.string(),
                         "PATH=/usr/bin:/bin",
                         "XDG_CONFIG_HOME=" + (folder / "config").string(),
                         "LANTERNIX_RUNTIME_FILE=" + (folder / "runtime.json").string()};
  command.environment.insert(command.environment.end(), environment.begin(), environment.end());
  command.err = base::Stdio::inherit;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    host_failed(child.error());
  }
  return std::move(*child);
}

} // namespace

// The initialisers depend on the order in which the header declares the members: `spawn_host`
// reads `folder_`, and `take_stdout` needs the started child.
CoreHost::CoreHost(const std::filesystem::path& program, const BenchCore& bench,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& environment)
    : folder_(bench.folder()), child_(spawn_host(program, folder_, args, environment)),
      out_(child_.take_stdout()) {
  // What the host logs while it opens the core (a Personal workspace it claims for the account
  // signed in, say) comes before its address.
  std::string line = testing::host::first_line(out_.get());
  auto address = testing::host::bridge_address(line);
  // Ends at the first line that holds an address, or at an empty line, which leaves `address`
  // unset and ends the program below.
  while (!address && !line.empty()) {
    line = testing::host::first_line(out_.get());
    address = testing::host::bridge_address(line);
  }
  if (!address) {
    host_failed("no bridge line, the last: " + line);
  }
  port_ = address->port;
  secret_ = address->secret;
}

CoreHost::~CoreHost() {
  ::kill(child_.pid(), SIGTERM);
  // The members are destroyed only after this wait, so the host's output pipe stays open while it
  // shuts down.
  child_.wait();
}

std::string CoreHost::call(const std::string& method, const std::string& params) const {
  const auto reply =
      testing::host::http_call(port_, boost::beast::http::verb::post, "/" + secret_ + "/rpc",
                               testing::host::rpc_body(method, params));
  boost::system::error_code error;
  // Parsed only to check the answer: with the error code a malformed body does not throw, and the
  // caller gets the original text.
  const json::value answer = json::parse(reply.body, error);
  if (error || !answer.is_object() || !answer.as_object().contains("result")) {
    host_failed(method + ": " + reply.body);
  }
  return reply.body;
}

std::string CoreHost::call_text(const std::string& method, const std::string& params) {
  // Connecting on first use keeps hosts that only use `call` from opening this connection; later
  // calls reuse it.
  if (!bridge_) {
    bridge_.emplace(port_, "/" + secret_ + "/rpc");
  }
  auto reply = bridge_->post(testing::host::rpc_body(method, params));
  return reply.result() == boost::beast::http::status::ok ? std::move(reply.body()) : std::string();
}

BenchCore::McpAddress CoreHost::serve_mcp() const {
  // The host boots without the program's start-up tasks, so nothing has started the server yet.
  call("mcp.configure", R"({"enabled":true})");
  call("cli.setup");
  auto address = read_lanx_profile(folder_);
  if (!address) {
    host_failed("no address and token in lanx's profile file");
  }
  // The host starts its server as it boots, which a busy machine may not have finished yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is looked at only after a failed attempt, so the port is tried at least once.
  while (!testing::port_accepts(address->port)) {
    if (std::chrono::steady_clock::now() > until) {
      host_failed("the MCP server does not listen at the profile's address");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *address;
}

double CoreHost::cpu_seconds() const {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name, in clock ticks.
  std::ifstream file("/proc/" + std::to_string(child_.pid()) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // The name may itself contain spaces or parentheses, so the search runs from the end. Skipping
  // the last ')' and the space after it puts field 3 first, and the loop then drops fields 3 to
  // 13.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  // At 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long CoreHost::resident_kib() const {
  return status_kib(std::to_string(child_.pid()), "VmRSS");
}

long CoreHost::peak_kib() const {
  return status_kib(std::to_string(child_.pid()), "VmHWM");
}

void CoreHost::restart_peak() const {
  restart_peak_of(std::to_string(child_.pid()));
}

} // namespace lanternix::bench
