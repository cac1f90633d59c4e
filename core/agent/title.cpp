/*
 * Names a query tab by asking a model, with the shortened statement itself as the fallback.
 * generate_tab_title picks one route, a custom endpoint or a Claude Code child process, and runs
 * it on the blocking pool, because both routes block their thread. Either route yields raw text or
 * nothing; clean_title reduces that text to a usable title or to nothing, and nothing leads to
 * statement_title. So a model failure never reaches the caller as an error; only a bad "stmt"
 * parameter does. The text helpers work on views of whole characters, so multi-byte UTF-8 is never
 * cut in the middle.
 */
#include "core/agent/title.hpp"

#include "agent/child_env.hpp"
#include "agent/lang.hpp"
#include "agent/messages.hpp"
#include "base/async/blocking.hpp"
#include "core/accounts/account_hooks.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/models.hpp"
#include "core/agent/agent_text.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes. system_prompt states the same limit in words, so change both
// together; clean_title enforces it whatever the model answers.
constexpr std::size_t title_chars = 16;
constexpr std::size_t input_chars = 2000;

// Compared with whole pieces from split_chars, so each entry must be exactly one character; a
// longer entry would never match.
constexpr std::array<std::string_view, 19> quote_set = {
    "\"", "'", "`", "“", "”", "‘", "’", "「", "」", "『", "』", "《", "》", "*", "#", "【", "】", "[", "]"};
constexpr std::array<std::string_view, 13> closing_set = {"。", ".", "!", "！", "?", "？", ",",
                                                          "，", ":", "：", ";", "；", "、"};
// Must be lower case, because clean_title compares them with a lowered copy of the line.
constexpr std::array<std::string_view, 7> labels = {"title:",     "title：",  "标题:", "标题：",
                                                    "tab title:", "标签名:", "标签名："};

// Changes only A to Z and leaves the bytes of multi-byte characters alone, so the result has the
// same length as the input. clean_title needs that to use a label's size as an offset into the
// unlowered line.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The pieces are views into `text`, so the caller must keep that text alive while using them.
std::vector<std::string_view> split_chars(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t length = take_chars(text, 1).size();
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

bool is_white(std::string_view piece) {
  return trim_space(piece).empty();
}

// An exact match of the whole piece, not a search inside it.
template <std::size_t N> bool in_set(std::string_view piece, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), piece) != set.end();
}

// Drops pieces from the front (when asked) and the back while `drop` holds.
template <typename Drop>
void trim_pieces(std::vector<std::string_view>& pieces, bool front, Drop drop) {
  while (!pieces.empty() && drop(pieces.back())) {
    pieces.pop_back();
  }
  if (front) {
    std::size_t first = 0;
    while (first < pieces.size() && drop(pieces[first])) {
      ++first;
    }
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

// Gathers a word one character at a time and flushes it at white space, putting a space in front
// of every word but the first. Leading and trailing white space therefore leaves no trace: "  a \n
// b " becomes "a b".
std::string collapse_space(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const std::string_view trimmed = trim_space(rest);
    // trim_space gives back a view into the same bytes, so a moved start means that `rest` began
    // with white space. The distance between the two pointers then skips the whole run at once.
    if (trimmed.data() != rest.data()) { // white space at `at`
      if (!word.empty()) {
        out += (out.empty() ? "" : " ") + word;
        word.clear();
      }
      at = static_cast<std::size_t>(trimmed.data() - text.data());
      if (trimmed.empty()) {
        break;
      }
      continue;
    }
    const std::size_t length = take_chars(rest, 1).size();
    word.append(rest.substr(0, length));
    at += length;
  }
  if (!word.empty()) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The language changes only the examples and the default title language; the instructions
// themselves are in English in both cases.
std::string system_prompt() {
  return agent::english()
             ? "You name the tabs of a database client. Reply with ONLY a short title, at most 16 "
               "characters, saying what the user's statement or request is about (e.g. Paid "
               "orders, Weekly signups, Slow queries). Use English (the app's language) unless the "
               "request itself is written in another natural language; table, collection, key or "
               "index names may stay as they are. No quotes, no trailing punctuation, no "
               "explanation, one line."
             : "You name the tabs of a database client. Reply with ONLY a short title, at most 16 "
               "characters, saying what the user's statement or request is about (e.g. 已支付订单, "
               "用户留存, slow queries). Use Simplified Chinese unless the request itself is "
               "written in another natural language; table, collection, key or index names may "
               "stay as they are. No quotes, no trailing punctuation, no explanation, one line.";
}

// Runs one Claude Code title child to its end or the deadline; blocking.
std::optional<std::string> ask_claude_code(const ClaudeLaunch& launch, const std::string& prompt,
                                           std::chrono::steady_clock::time_point deadline) {
  const char* tmp = std::getenv("TMPDIR");
  // A new id in the name gives each child its own working folder, so titles generated at the same
  // time don't share one.
  const fs::path folder =
      fs::path(tmp && *tmp ? tmp : "/tmp") / ("lanternix-title-" + new_id());
  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed) {
    return std::nullopt;
  }
  agent::TempFolder temp(folder);
  std::optional<fs::path> config;
  if (launch.config_dir) {
    config = *launch.config_dir;
  }
  base::Command command = agent::claude_child_env(launch.program, config);
  // The prompt is not among the arguments; it goes in through standard input below. The JSON
  // output format is what the parsing after the read loop relies on.
  command.args = {"-p",
                  "--model",
                  "haiku",
                  "--output-format",
                  "json",
                  "--tools",
                  "",
                  "--strict-mcp-config",
                  "--permission-prompts",
                  "none",
                  "--disable-slash-commands",
                  "--no-session-persistence",
                  "--system-prompt",
                  system_prompt()};
  command.directory = folder;
  command.in = base::Stdio::pipe;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    return std::nullopt;
  }
  {
    // The inner block limits the life of the write end: the child has to see end of input before
    // it can answer, so the pipe must be closed before reading starts.
    base::UniqueFd in = child->take_stdin();
    std::string_view rest = prompt;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(in.get(), rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        return std::nullopt; // the child is killed when its handle goes
      }
      // A pipe may accept only part of the data, so the loop drops what was written and sends the
      // rest.
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
  base::UniqueFd out = child->take_stdout();
  std::string bytes;
  while (true) {
    // Worked out again on each round, so interrupted polls and output arriving in small pieces
    // don't extend the deadline. The cast rounds towards zero, so less than one millisecond left
    // counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill();
      child->wait();
      return std::nullopt;
    }
    pollfd wanted{out.get(), POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      continue; // the deadline check above ends it
    }
    char buffer[4096];
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read error ends the loop just like end of file; JSON cut short by it fails to parse below
    // and gives no answer.
    if (got <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  child->wait();
  // Boost.JSON by default rejects strings that are not valid UTF-8, so the raw bytes go through
  // valid_utf8 before parsing.
  const std::string text = agent::valid_utf8(bytes);
  boost::system::error_code bad;
  json::value parsed = json::parse(trim_space(text), bad);
  if (bad || !parsed.is_object()) {
    return std::nullopt;
  }
  const auto& answer = parsed.get_object();
  const auto* result = answer.if_contains("result");
  // Tested before the result is used, because an error reply can carry its message in "result",
  // and that text must not become a tab title.
  if (const auto* is_error = answer.if_contains("is_error"); is_error && *is_error == true) {
    spdlog::debug("title: claude error: {}",
                  result && result->is_string() ? std::string(result->get_string()) : "");
    return std::nullopt;
  }
  if (result && result->is_string()) {
    return std::string(result->get_string());
  }
  return std::nullopt;
}

std::optional<std::string> ask_endpoint(const ModelEndpoint& endpoint, const std::string& prompt,
                                        std::chrono::milliseconds limit) {
  json::object body;
  body["model"] = endpoint.model;
  body["max_tokens"] = 60;
  body["system"] = system_prompt();
  body["messages"] = json::array{json::object{{"role", "user"}, {"content", prompt}}};
  agent::MessagesOptions options;
  options.limit = limit;
  auto answer = agent::messages_request({endpoint.base_url, endpoint.api_key}, body, options);
  if (!answer) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  json::value parsed = json::parse(answer->body, bad);
  const auto* content = !bad && parsed.is_object() ? parsed.get_object().if_contains("content")
                                                    : nullptr;
  if (content == nullptr || !content->is_array()) {
    return std::nullopt;
  }
  std::string text;
  // An answer may hold several content blocks; only the text ones are joined. If there are none,
  // the empty string returned here makes clean_title give nothing, which leads to the fallback.
  for (const auto& block : content->get_array()) {
    if (block.is_object() && block.get_object().if_contains("type") &&
        block.at("type") == "text" && block.at("text").is_string()) {
      text += block.at("text").get_string();
    }
  }
  return text;
}

} // namespace

std::optional<std::string> clean_title(std::string_view answer) {
  std::string_view line;
  std::size_t at = 0;
  // The bound is inclusive so that the last line is also looked at when no newline follows it.
  // `end` is then the size, and `at` moves one past it, which ends the loop.
  while (at <= answer.size()) {
    const std::size_t end = std::min(answer.find('\n', at), answer.size());
    const std::string_view piece = trim_space(answer.substr(at, end - at));
    if (!piece.empty()) {
      line = piece;
      break;
    }
    at = end + 1;
  }
  if (line.empty()) {
    return std::nullopt;
  }
  // Each label is tried once, in list order, on what the earlier ones left: "Title: Tab title:
  // Orders" loses both and becomes "Orders".
  for (auto label : labels) {
    if (lower_ascii(line).starts_with(label)) {
      line = trim_space(line.substr(label.size()));
    }
  }
  auto pieces = split_chars(line);
  const auto quote_or_white = [](std::string_view p) { return is_white(p) || in_set(p, quote_set); };
  // Quotes are trimmed twice because closing punctuation may stand outside them. With "Paid
  // orders". the first pass removes the opening quote but stops at the full stop, the second
  // removes the full stop, and the third the closing quote.
  trim_pieces(pieces, true, quote_or_white);
  trim_pieces(pieces, false, [](std::string_view p) { return is_white(p) || in_set(p, closing_set); });
  trim_pieces(pieces, true, quote_or_white);
  std::string joined;
  for (auto piece : pieces) {
    joined.append(piece);
  }
  std::string kept;
  // Needs a name of its own: the pieces in the loop below are views into it.
  const std::string collapsed = collapse_space(joined);
  for (auto piece : split_chars(collapsed)) {
    if (piece != "\"" && piece != "“" && piece != "”") {
      kept.append(piece);
    }
  }
  // Trimmed again after the cut, which can fall just behind a word: "Paid orders for week" is cut
  // to "Paid orders for " with a space at the end.
  const std::string title(trim_space(take_chars(kept, title_chars)));
  if (title.empty()) {
    return std::nullopt;
  }
  return title;
}

std::string statement_title(std::string_view statement) {
  const std::string joined = collapse_space(statement);
  // One character is kept free for the ellipsis: "select count(*) from orders" becomes "select
  // count(*)…", 15 characters plus one. A blank statement gives an empty title.
  if (char_count(joined) > title_chars) {
    return std::string(take_chars(joined, title_chars - 1)) + "…";
  }
  return joined;
}

asio::awaitable<RpcResult> generate_tab_title(std::shared_ptr<Core> core, RequestScope scope,
                                              json::value params,
                                              std::chrono::milliseconds limit) {
  auto stmt = param_text(params, "stmt");
  if (!stmt) {
    co_return std::unexpected(std::move(stmt.error()));
  }
  const std::string context = param_text_opt(params, "context").value_or("");
  json::value choice;
  {
    // The lock covers only the reading of the choice and is released before the co_await below,
    // after which the coroutine may continue on another thread.
    std::shared_lock lock(core->prefs_mutex);
    choice = effective_model_choice(*core, scope, core->prefs);
  }
  std::optional<ModelEndpoint> endpoint;
  std::optional<ClaudeLaunch> launch;
  const auto* object = choice.if_object();
  const auto* kind = object ? object->if_contains("kind") : nullptr;
  if (kind && *kind == "custom") {
    const auto* id = object->if_contains("id");
    auto found = model_endpoint_by_id(
        *core, id && id->is_string() ? std::string_view(id->get_string()) : std::string_view());
    // A custom choice whose endpoint is not found does not fall back to Claude Code; with neither
    // route set, the statement title is used.
    if (found) {
      endpoint = std::move(*found);
    }
  } else {
    auto workspace = current_workspace(*core, scope);
    auto [agent_scope, account] = resolve_claude_account(*core, *workspace, choice);
    auto config = claude_launch_config(*core, account);
    if (config && claude_logged_in(*core, account)) {
      launch = std::move(config);
    }
  }
  // The context comes first and so uses up the 2000 characters before the statement does.
  const std::string input(take_chars(trim_space(context + "\n" + *stmt), input_chars));
  if ((endpoint || launch) && !input.empty()) {
    const std::string prompt = "Name this tab:\n\n" + input;
    // Fixed before the job is queued, so for Claude Code the time spent waiting for a pool thread
    // counts against the limit; the endpoint request gets the whole `limit` once it starts.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Captures copies, so the job on the pool thread shares no locals with this coroutine.
    auto job = [endpoint, launch, prompt, deadline, limit]() -> std::optional<std::string> {
      return endpoint ? ask_endpoint(*endpoint, prompt, limit)
                      : ask_claude_code(*launch, prompt, deadline);
    };
    auto answer = co_await base::run_blocking(std::move(job));
    // Two layers: the outer one tells whether the job ran, the inner one whether the model gave an
    // answer.
    if (answer && *answer) {
      if (auto title = clean_title(**answer)) {
        co_return json::object{{"title", *title}};
      }
    }
  }
  // Built from the statement alone, without the context.
  co_return json::object{{"title", statement_title(*stmt)}};
}

} // namespace lanternix::core
