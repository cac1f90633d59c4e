/*
 * Starts a Claude Code child process and owns what it needs until it ends. launch_cli_session
 * makes a private temporary folder, writes the configuration files into it, builds a command line
 * that points at them, spawns the child and wraps its pipes in asio descriptors. The resulting
 * CliSession holds folder, child and pipes, and its destructor takes them down in order. Standard
 * error is drained by a detached coroutine that shares only the tail with the session.
 */
#include "agent/session.hpp"

#include "agent/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <fmt/format.h>
#include <mutex>
#include <openssl/rand.h>
#include <sys/stat.h>

namespace lanternix::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Returns 32 hex digits without dashes and throws when the generator fails.
std::string random_hex_uuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("no random bytes");
  }
  // Sets the version 4 and variant bits of a random UUID: in byte 6, 0xAB becomes 0x4B; in byte 8,
  // 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (auto b : bytes) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// A write to a child that has gone must fail with EPIPE, not end this program.
void ignore_sigpipe() {
  // The signal setting belongs to the whole process, so it is made once however many sessions
  // start.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

// Uses the error_code overload because a destructor must not throw; a folder that can't be removed
// is left behind.
TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CliSession::~CliSession() {
  // The child goes first (kill and reap), then the pipes, then the folder.
  end_session(*this);
  boost::system::error_code ignored;
  stdin_pipe.close(ignored);
  stdout_pipe.close(ignored);
}

// The server name lanx must match mcp__lanx in cli_arguments, or the tools it offers are no longer
// the allowed ones. The token travels in this file, inside the private folder, and so stays off
// the command line.
std::string mcp_config_json(const std::string& url, const std::string& token) {
  json::object headers;
  headers["Authorization"] = "Bearer " + token;
  json::object lanx;
  lanx["type"] = "http";
  lanx["url"] = url;
  lanx["headers"] = std::move(headers);
  json::object servers;
  servers["lanx"] = std::move(lanx);
  json::object root;
  root["mcpServers"] = std::move(servers);
  return json::serialize(root);
}

// Optional files add their flag only when they were written, and the caller's extra arguments come
// last, after the fixed ones.
std::vector<std::string> cli_arguments(const CliTurnInput& input, const fs::path& mcp_json,
                                       const std::optional<fs::path>& system_md,
                                       const std::optional<fs::path>& settings_json,
                                       const std::optional<std::string>& resume_id) {
  std::string model(base::trim(input.model));
  if (model.empty()) {
    model = "sonnet";
  }
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--model",
                                   model,
                                   "--tools",
                                   ""};
  if (settings_json) {
    args.insert(args.end(), {"--settings", settings_json->string()});
  }
  // The strict flag keeps Claude Code to the servers in this file, leaving out those from the
  // user's own configuration.
  args.insert(args.end(),
              {"--mcp-config", mcp_json.string(), "--strict-mcp-config", "--allowedTools",
               "mcp__lanx", "--permission-prompts", "none", "--disable-slash-commands"});
  if (system_md) {
    args.insert(args.end(), {"--append-system-prompt-file", system_md->string()});
  }
  if (resume_id) {
    args.insert(args.end(), {"--resume", *resume_id});
  }
  args.insert(args.end(), input.extra_args.begin(), input.extra_args.end());
  return args;
}

std::expected<std::unique_ptr<CliSession>, std::string>
launch_cli_session(asio::any_io_executor executor, const CliTurnInput& input,
                   const std::optional<std::string>& resume_id) {
  if (input.program.empty()) {
    return std::unexpected(agent_error_text(CliNotFound{}));
  }
  // The conversation's folder holds the user's uploads and the agent's outputs: the user's own.
  if (auto made = base::create_private_dir(input.work_dir); !made) {
    return std::unexpected(
        fmt::format("cannot create working directory {}: {}", input.work_dir.string(), made.error()));
  }
  std::error_code ec;
  const auto temp_path = fs::temp_directory_path(ec) / ("lanternix-agent-" + random_hex_uuid());
  if (ec) {
    return std::unexpected("cannot create temp dir: " + ec.message());
  }
  // mkdir fails if the name already exists, so success means the folder is new and ours. The guard
  // below is made only after that, so a failed launch never deletes a folder it did not create.
  if (::mkdir(temp_path.c_str(), 0700) != 0) {
    return std::unexpected("cannot create temp dir: " + std::string(std::strerror(errno)));
  }
  // From here on the folder goes with the guard whenever the launch fails.
  auto temp = std::make_unique<TempFolder>(temp_path);
  ::chmod(temp_path.c_str(), 0700);

  auto mcp_json =
      write_new_file(temp_path, "mcp.json", mcp_config_json(input.mcp_url, input.mcp_token));
  if (!mcp_json) {
    return std::unexpected("cannot write MCP config: " + mcp_json.error());
  }
  std::optional<fs::path> system_md;
  // A blank prompt writes no file and adds no flag; any other is written as given, untrimmed.
  if (!base::trim(input.system_prompt).empty()) {
    auto written = write_new_file(temp_path, "system.md", input.system_prompt);
    if (!written) {
      return std::unexpected("cannot write system prompt: " + written.error());
    }
    system_md = *written;
  }
  std::optional<fs::path> settings_json;
  if (input.settings) {
    auto written = write_new_file(temp_path, "settings.json", *input.settings);
    if (!written) {
      return std::unexpected("cannot write settings: " + written.error());
    }
    settings_json = *written;
  }

  auto command = claude_child_env(input.program, input.config_dir);
  command.args = cli_arguments(input, *mcp_json, system_md, settings_json, resume_id);
  // The turn's own variables are set last, on top of the environment claude_child_env prepared.
  for (const auto& [name, value] : input.env) {
    set_variable(command, name, value);
  }
  command.directory = input.work_dir;
  command.in = base::Stdio::pipe;

  // Must come before the first write to the child's input, which may find the child already gone.
  ignore_sigpipe();
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    return std::unexpected(agent_error_text(
        SpawnFailed{fmt::format("{}: {}", input.program.string(), child.error())}));
  }
  // Shared, because the detached pump may still be reading after the session is destroyed, or
  // after a launch that fails further down.
  auto tail = std::make_shared<StderrTail>();
  // Reading starts at once: a child that fills an unread pipe would block on its next write.
  // release() hands the descriptor to asio, which closes it from then on.
  if (auto err = child->take_stderr()) {
    asio::posix::stream_descriptor pipe(executor, err.release());
    asio::co_spawn(executor, stderr_pump(std::move(pipe), tail), asio::detached);
  }
  auto in = child->take_stdin();
  if (!in) {
    return std::unexpected(std::string("claude stdin unavailable"));
  }
  auto out = child->take_stdout();
  if (!out) {
    return std::unexpected(std::string("claude stdout unavailable"));
  }
  // Takes over the folder guard, so the configuration files now live as long as the session. For a
  // new conversation session_id starts out empty.
  auto session = std::unique_ptr<CliSession>(new CliSession{
      .temp = std::move(temp),
      .child = std::move(*child),
      .stdin_pipe = asio::posix::stream_descriptor(executor, in.release()),
      .stdout_pipe = asio::posix::stream_descriptor(executor, out.release()),
      .stdout_buffer = {},
      .fingerprint = launch_fingerprint(input),
      .session_id = resume_id,
      .last_use = std::chrono::steady_clock::now(),
      .stderr_tail = std::move(tail),
      .args = command.args,
  });
  session->stdout_buffer.reserve(8192);
  return session;
}

// Asks without blocking; a value from try_wait means the child has exited.
bool session_alive(CliSession& session) {
  return !session.child.try_wait().has_value();
}

// Can be called again on an ended session: the first check then finds the exit status and nothing
// is killed. After a kill, wait collects the child so that no zombie remains.
void end_session(CliSession& session) {
  if (!session.child.try_wait()) {
    session.child.kill();
    session.child.wait();
  }
}

// Takes the pipe and the tail by value, so the coroutine owns what it uses and depends on no
// session.
asio::awaitable<void> stderr_pump(asio::posix::stream_descriptor pipe,
                                  std::shared_ptr<StderrTail> tail) {
  char buffer[4096];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // asio reports end of file as an error too, so a closed pipe and a failed read both end here.
    // Setting ended tells whoever watches the tail that no more text will come.
    if (ec || n == 0) {
      tail->ended.set(true);
      co_return;
    }
    tail->append(std::string_view(buffer, n));
  }
}

} // namespace lanternix::agent
