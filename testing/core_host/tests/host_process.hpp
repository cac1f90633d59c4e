// A core host started as its own process for a test: its bridge address read from the first
// line it prints, calls to the bridge, and its end on SIGTERM.
#pragma once

#include "base/process.hpp"
#include "testing/core_host/tests/host_client.hpp"
#include "testing/harness/build_locations.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing::host {

struct Host {
  base::ChildProcess child;
  base::UniqueFd out; // held open: the host logs to it, and a closed pipe would end it
  std::uint16_t port = 0;
  std::string secret;

  // The call's JSON answer as text.
  std::string call(const std::string& method, const std::string& params = "{}") const {
    return http_call(port, boost::beast::http::verb::post, "/" + secret + "/rpc",
                     rpc_body(method, params))
        .body;
  }
};

// A host on the data folder `data` with `home` as its home, with `args` after its data folder
// and port and `environment` added to its own (the build's host program unless another is
// named), whose sanitizer reports reach the test's log. glibc fills freed memory with a pattern:
// a use after free then reads garbage, where it would otherwise often read the old contents and
// pass.
inline std::optional<Host>
start_host_on(const std::filesystem::path& data, const std::filesystem::path& home,
              const std::vector<std::string>& args,
              const std::vector<std::string>& environment = {},
              const std::filesystem::path& program = built_program("lanternix-core-host")) {
  base::Command command;
  command.program = program.string();
  command.args = {"--data", data.string(), "--port", "0"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.environment = {"LANTERNIX_VAULT=file",  "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                         "DISABLE_AUTOUPDATER=1", "DISABLE_TELEMETRY=1",   "MALLOC_PERTURB_=165"};
  command.environment.insert(command.environment.end(), environment.begin(), environment.end());
  command.err = base::Stdio::inherit;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  auto out = child->take_stdout();
  const std::string line = first_line(out.get());
  auto bridge = bridge_address(line);
  if (!bridge) {
    ADD_FAILURE() << "first line: " << line;
    return std::nullopt;
  }
  return Host{std::move(*child), std::move(out), bridge->port, std::move(bridge->secret)};
}

// A host on a fresh data folder in `home`.
inline std::optional<Host>
start_host(const std::filesystem::path& home, const std::vector<std::string>& args,
           const std::vector<std::string>& environment = {},
           const std::filesystem::path& program = built_program("lanternix-core-host")) {
  return start_host_on(home / "data", home, args, environment, program);
}

// SIGTERM, then the exit status: success is a clean end with no sanitizer report.
inline base::ExitStatus stop_host(Host& host) {
  ::kill(host.child.pid(), SIGTERM);
  return host.child.wait();
}

} // namespace lanternix::testing::host
