#include "bench/core_host.hpp"

#include "bench/bench_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace lanternix::bench {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

[[noreturn]] void host_failed(const std::string& what) {
  exit_with("core host", what);
}

base::ChildProcess spawn_host(const std::filesystem::path& program,
                              const std::filesystem::path& folder) {
  base::Command command;
  const char* instead = std::getenv("LANTERNIX_BENCH_CORE_HOST");
  command.program =
      instead != nullptr && *instead != '\0' ? std::string(instead) : program.string();
  command.args = {"--data", (folder / "data").string(), "--port", "0"};
  command.environment = {"LANTERNIX_VAULT=file",
                         "LANTERNIX_ALLOW_ENV=1",
                         "HOME=" + folder.string(),
                         "PATH=/usr/bin:/bin",
                         "XDG_CONFIG_HOME=" + (folder / "config").string(),
                         "LANTERNIX_RUNTIME_FILE=" + (folder / "runtime.json").string()};
  command.err = base::Stdio::inherit;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    host_failed(child.error());
  }
  return std::move(*child);
}

std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

} // namespace

CoreHost::CoreHost(const std::filesystem::path& program, const BenchCore& bench)
    : folder_(bench.folder()), child_(spawn_host(program, folder_)), out_(child_.take_stdout()) {
  // "bridge http://127.0.0.1:{port}/{secret}"
  const std::string line = first_line(out_.get());
  const std::string prefix = "bridge http://127.0.0.1:";
  const auto slash = line.find('/', prefix.size());
  if (!line.starts_with(prefix) || slash == std::string::npos) {
    host_failed("first line: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash)));
  secret_ = line.substr(slash + 1);
}

CoreHost::~CoreHost() {
  ::kill(child_.pid(), SIGTERM);
  child_.wait();
}

std::string CoreHost::call(const std::string& method, const std::string& params) const {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_));
  http::request<http::string_body> request{http::verb::post, "/" + secret_ + "/rpc", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"method":")" + method + R"(","params":)" + params + "}";
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  boost::system::error_code error;
  const json::value answer = json::parse(response.body(), error);
  if (error || !answer.is_object() || !answer.as_object().contains("result")) {
    host_failed(method + ": " + response.body());
  }
  return response.body();
}

BenchCore::McpAddress CoreHost::serve_mcp() const {
  call("cli.setup");
  auto address = read_lanx_profile(folder_);
  if (!address) {
    host_failed("no address and token in lanx's profile file");
  }
  return *address;
}

double CoreHost::cpu_seconds() const {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name, in clock ticks.
  std::ifstream file("/proc/" + std::to_string(child_.pid()) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace lanternix::bench
