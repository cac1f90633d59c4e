/*
 * Turns the words of a lanx command line into an exit code. parse_arguments checks the words,
 * their number and which options go together before anything is read or sent, so wrong usage has
 * no side effects. run then answers help, version and login on its own; for the other verbs it
 * chooses an endpoint, opens a session, starting the program if needed, and hands the client to
 * one function per verb. Results go through Output, or straight to streams.out for a write's
 * summary, while notices and errors go to streams.err so that piped data stays parseable. A
 * failing step prints its message and returns its exit code at once.
 */
#include "cli/commands.hpp"

#include "cli/launch.hpp"
#include "cli/mcp_client.hpp"
#include "cli/profile.hpp"
#include "cli/statement_output.hpp"
#include "cli/summary_line.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

namespace lanternix::cli {

namespace json = boost::json;

namespace {

// Matching is exact and case-sensitive. parse_arguments also asks this function whether a word
// starting with a dash is a command, so a dashed spelling added here stops being read as an
// option.
std::optional<Verb> verb_of(std::string_view word) {
  if (word == "help" || word == "-h" || word == "--help") {
    return Verb::help;
  }
  if (word == "ls" || word == "list") {
    return Verb::ls;
  }
  if (word == "describe" || word == "desc") {
    return Verb::describe;
  }
  if (word == "query" || word == "q") {
    return Verb::query;
  }
  if (word == "exec") {
    return Verb::exec;
  }
  if (word == "login") {
    return Verb::login;
  }
  if (word == "--version") {
    return Verb::version;
  }
  return std::nullopt;
}

// How many words each verb takes: at least, at most.
std::pair<std::size_t, std::size_t> word_counts(Verb verb) {
  switch (verb) {
  case Verb::help:
    return {0, 0};
  case Verb::ls:
    return {0, 1};
  case Verb::describe:
    return {1, 2};
  case Verb::query:
  case Verb::exec:
    return {2, 2};
  case Verb::login:
  case Verb::version:
    return {0, 0};
  }
  // The switch returns for each enumerator; this line covers a value outside the enum and
  // satisfies the compiler.
  return {0, 0};
}

// Null covers three cases alike: the value is no object, the key is missing, or the member is no
// array. The pointer points into `value`, so it must not outlive the answer it was taken from.
const json::array* array_at(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_array() : nullptr;
}

// A missing member and one that is not a string both give an empty string, so callers can compare
// the result without checking first.
std::string text_at(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

// Prints and returns the exit code together, so that a caller can end with a single return
// statement.
int failed(Streams& streams, std::string_view message) {
  streams.err(fmt::format("lanx: {}\n", message));
  return exit_failed;
}

int usage(Streams& streams, std::string_view message) {
  streams.err(fmt::format("lanx: {}\nRun lanx help for the commands.\n", message));
  return exit_usage;
}

// The choice goes from the most explicit to the least: a jq filter needs JSON, then comes
// --format, then a guess from where the output goes. For example, `lanx ls` typed in a terminal
// gives a table, while the same command piped, or with -o, gives CSV.
Format chosen_format(const Invocation& invocation, const Streams& streams) {
  if (invocation.jq) {
    return Format::json;
  }
  if (invocation.format) {
    return *invocation.format;
  }
  return streams.out_is_terminal && !invocation.out_file ? Format::table : Format::csv;
}

int login(const Invocation& invocation, Streams& streams) {
  std::string token;
  // A token of "-" counts as none given, so `--token -` reads it from standard input like a plain
  // `lanx login`.
  if (invocation.token && *invocation.token != "-") {
    token = *invocation.token;
    streams.err("lanx: a token typed on the command line may stay in your shell history; next time "
                "run lanx login and paste it when asked\n");
  } else {
    // read_line may be left unset in Streams, and calling an empty std::function throws; that case
    // is treated like the end of input. An empty line is refused too, so no blank token gets
    // stored.
    auto line = streams.read_line ? streams.read_line() : std::nullopt;
    if (!line || line->empty()) {
      return failed(streams, "no token on input");
    }
    token = std::move(*line);
  }
  const Environment environment = environment_from_process();
  const auto path = config_path(environment);
  if (!path) {
    return failed(streams, "no config directory: neither XDG_CONFIG_HOME nor HOME is set");
  }
  // The existing file is read first because the new content is built from it. If it can't be read,
  // login stops here, before the write, and the file is left as it was.
  auto file = read_profile_file(*path);
  if (!file) {
    return failed(streams, file.error());
  }
  auto content = logged_in(std::move(*file), invocation.space, token, invocation.url);
  if (!content) {
    return failed(streams, content.error());
  }
  if (auto written = write_profile_file(*path, *content); !written) {
    return failed(streams, fmt::format("cannot write {}: {}", path->string(), written.error()));
  }
  streams.err(fmt::format("lanx: token saved in {}{}\n", path->string(),
                          invocation.space ? " for profile " + *invocation.space : ""));
  return exit_ok;
}

int tool_failure(Streams& streams, const ClientError& error) {
  return failed(streams, error.message);
}

// Output is made only after the call has succeeded, so a refused call goes straight to the error
// message.
int list_connections(const Invocation& invocation, McpClient& client, Streams& streams) {
  json::object arguments;
  if (!invocation.words.empty()) {
    arguments["environment"] = invocation.words.front();
  }
  auto answer = client.call_tool("list_connections", arguments);
  if (!answer) {
    return tool_failure(streams, answer.error());
  }
  const Format format = chosen_format(invocation, streams);
  Output output(streams, invocation.out_file, invocation.jq);
  if (format == Format::json) {
    std::string text;
    // JSON output carries the whole answer, not just the connections array, so a jq filter has to
    // start from the top-level object.
    append_indented_json(text, *answer);
    output.text() += text + "\n";
  } else {
    // Static because the conditional below yields a reference to it when the answer has no
    // "connections" array; the listing is then empty instead of an error.
    static const json::array none;
    const auto* connections = array_at(*answer, "connections");
    auto shown =
        listing(connections ? *connections : none, {"ref", "engine", "database", "environment"});
    output.text() += format_result(shown, format, connections_summary(*answer));
  }
  return output.finish() ? exit_ok : exit_failed;
}

int describe(const Invocation& invocation, McpClient& client, Streams& streams) {
  // parse_arguments lets describe through only with one or two words, so front() is there and
  // words[1] is the optional object.
  json::object arguments{{"connection", invocation.words.front()}};
  if (invocation.database) {
    arguments["database"] = *invocation.database;
  }
  if (invocation.words.size() > 1) {
    arguments["object"] = invocation.words[1];
  }
  auto answer = client.call_tool("describe", arguments);
  if (!answer) {
    return tool_failure(streams, answer.error());
  }
  const Format format = chosen_format(invocation, streams);
  Output output(streams, invocation.out_file, invocation.jq);
  const std::string summary = describe_summary(*answer);
  const json::array* items = nullptr;
  std::vector<std::string> members;
  // The first array found decides the shape of the listing: objects, then key patterns, then the
  // columns of one object. An empty "objects" array still counts as found and gives a listing with
  // headings and no rows.
  if ((items = array_at(*answer, "objects"))) {
    members = {"name", "kind", "rows"};
  } else if ((items = array_at(*answer, "keyPatterns"))) {
    members = {"pattern", "sampled", "types"};
  } else if ((items = array_at(*answer, "columns")) && !items->empty() &&
             items->front().is_object()) {
    // The headings are the keys of the first column object, in its order: {"name": "id", "type":
    // "int"} gives name and type. A key that only a later column has is not among them.
    for (const auto& member : items->front().get_object()) {
      members.emplace_back(member.key());
    }
  }
  // An answer with none of the known arrays, or with an empty "columns", leaves nothing to make
  // headings from, so it is shown as JSON whatever format was chosen.
  if (format == Format::json || items == nullptr || members.empty()) {
    std::string text;
    append_indented_json(text, *answer);
    output.text() += text + "\n";
  } else {
    // The engine line goes only above a table; in CSV or JSON lines it would be read as data.
    if (format == Format::table) {
      const std::string server = text_at(*answer, "server");
      const std::string engine = text_at(*answer, "engine");
      output.text() += engine + (server.empty() ? "" : " · " + server) + "\n";
    }
    output.text() += format_result(listing(*items, members), format, summary);
  }
  return output.finish() ? exit_ok : exit_failed;
}

// Whether a write on the connection named `ref` can reach the approval step: false when its
// environment (the part of "ENV/CONN" before the slash) is known to refuse it at once, so the
// server's refusal is not preceded by a promise of an approval nobody will be asked for.
bool may_wait_for_approval(McpClient& client, std::string_view ref) {
  // "PROD/shop" gives the environment PROD. Without a slash there is no name to look up, and the
  // answer is true, as it is further down when the list can't be fetched or lacks the name: only a
  // known refusal gives false.
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) {
    return true;
  }
  const std::string_view env_name = ref.substr(0, slash);
  auto listed = client.call_tool("list_environments", json::object{});
  if (!listed) {
    return true;
  }
  static const json::array none;
  const auto* envs = array_at(*listed, "environments");
  for (const auto& env : envs ? *envs : none) {
    if (text_at(env, "name") == env_name) {
      // text_at gives an empty string for a missing member, so an environment that lacks either
      // setting counts as refusing.
      return text_at(env, "aiPolicy") == "full" && text_at(env, "access") == "write";
    }
  }
  return true;
}

// Serves both query and exec. parse_arguments has made sure there are exactly two words, the
// connection and the statement, so both indexes are valid.
int run_statement(const Invocation& invocation, McpClient& client, Streams& streams) {
  const bool write = invocation.verb == Verb::exec;
  json::object arguments{{"connection", invocation.words[0]}, {"statement", invocation.words[1]}};
  if (invocation.database) {
    arguments["database"] = *invocation.database;
  }
  if (!write) {
    arguments["raw"] = true;
    if (invocation.limit) {
      arguments["limit"] = *invocation.limit;
    }
  } else if (may_wait_for_approval(client, invocation.words[0])) {
    streams.err("lanx: waiting for your approval in the Lanternix window…\n");
  }
  const Format format = chosen_format(invocation, streams);
  // Unlike in ls and describe, the output exists before the call, because the printer's sinks are
  // handed to call_tool and take the rows while the answer is still arriving. Both objects must
  // outlive that call.
  Output output(streams, invocation.out_file, invocation.jq);
  StatementPrinter printer(output, format, write);
  auto answer = client.call_tool(write ? "execute" : "query", arguments, printer.sinks());
  if (!answer) {
    return tool_failure(streams, answer.error());
  }
  // Finishing comes before any summary, so a failed write of the output is never followed by a
  // line saying that the rows were written.
  if (!output.finish()) {
    return exit_failed;
  }
  // Cut by the limit lanx asks for when none is given: said so, as the grid's badge does.
  const bool cut_by_default = !write && !invocation.limit && printer.cut();
  // At most one of these lines is printed. A write's summary is its result and goes to standard
  // output; the row counts of a read go to standard error. A table gets no count here, nor does an
  // answer with several results, unless it went to a file.
  if (write) {
    streams.out(write_summary(printer.affected(), printer.elapsed_ms()) + "\n");
  } else if (invocation.out_file) {
    streams.err(fmt::format("{} {} written to {}\n", printer.rows(),
                            printer.rows() == 1 ? "row" : "rows", *invocation.out_file));
  } else if (format != Format::table && printer.results() == 1 && !cut_by_default) {
    // The data stays clean on standard output; the count goes beside it.
    streams.err(printer.first_count() + "\n");
  }
  if (cut_by_default) {
    streams.err(
        fmt::format("only the first {} rows were written; --limit N for more\n", printer.rows()));
  }
  return exit_ok;
}

// Opens the session; when nothing answers on this computer, opens Lanternix first and waits for
// its MCP server.
std::expected<void, ClientError> opened(McpClient& client, const Endpoint& endpoint,
                                        Streams& streams) {
  const bool loopback = endpoint.url.starts_with("http://"); // plain http only to loopback
  const std::string& url = endpoint.url;
  // The first attempt decides the rest: success, an error other than not_running, or an address
  // that is not loopback is returned unchanged, since opening a program on this computer would not
  // help.
  auto ready = client.connect();
  if (ready || ready.error().kind != ClientError::Kind::not_running || !loopback) {
    return ready;
  }
  // A second program on the same data folder would only hand over to the first: nothing starts.
  if (lanternix_running()) {
    return std::unexpected(ClientError{
        ClientError::Kind::not_running,
        {},
        fmt::format("Lanternix is running, but nothing answers at {}: its MCP server is off or "
                    "on another port. {}. lanx opened nothing.",
                    url, address_advice(endpoint))});
  }
  // If the program can't be found or started, the error of the first attempt is returned, as it
  // still describes the situation.
  const auto program = lanternix_program();
  if (!program || !start_detached(*program)) {
    return ready;
  }
  streams.err("lanx: Lanternix isn't running: opening it…\n");
  constexpr auto patience = std::chrono::seconds(30);
  // steady_clock keeps the deadline right even if the system time is changed while waiting.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    // Sleeping before each attempt gives the new program time to start listening. At 250 ms apart,
    // the 30 s allow at most 120 attempts, fewer when connecting itself takes time. The deadline
    // is checked only between attempts, so one already begun may end after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ready = client.connect();
    // Any error other than not_running ends the wait at once, since waiting longer is meant only
    // for a server that does not answer yet.
    if (ready || ready.error().kind != ClientError::Kind::not_running) {
      return ready;
    }
  }
  return std::unexpected(ClientError{
      ClientError::Kind::not_running,
      {},
      fmt::format("Lanternix was opened but nothing answered at {} within {} s: its MCP server "
                  "is off or on another port. {}.",
                  url, patience.count(), address_advice(endpoint))});
}

} // namespace

std::string help_text() {
  // A raw string: line breaks and quotes are printed as typed. A closing parenthesis directly
  // followed by a double quote would end the text early, so keep those two apart when editing it.
  return R"(lanx: the command line of Lanternix. Every command goes to the running Lanternix
through its local MCP server: passwords and SSH tunnels stay in Lanternix, AI policies and the
audit log apply, and writes wait for your approval in its window. If Lanternix isn't open, lanx
opens it.

  lanx ls [ENV]                            list connections (of one environment)
  lanx describe ENV/CONN [OBJECT] [-d DB]  objects of a connection, or one object's structure
  lanx query ENV/CONN "SQL" [options]      run a read (also: lanx q)
      --format table|csv|json|jsonl        default: a table in a terminal, CSV when piped or with -o
      -o FILE                              write the result into FILE
      --jq FILTER                          pass the rows (as JSON) through jq FILTER
      --limit N                            at most N rows (default 1000)
      -d DB                                database or schema
  lanx exec ENV/CONN "SQL" [-d DB]         run a write once you allow it in Lanternix
  lanx login [--url URL]                   store a token in lanx.json, read from standard input
                                           (pasted when asked, or piped in)
  lanx help                                this text
  lanx --version                           the version of lanx

  --space KEY   use the profile KEY of lanx.json (one per workspace set up in Lanternix)
  LANX_TOKEN    a token to use instead of the one in lanx.json

Exit codes: 0 success, 1 refused or failed, 2 wrong usage.
)";
}

// Options may stand before, between or after the other words; the first word that is no option
// must be the command. With no words at all the verb stays help, so a bare `lanx` prints the help
// text and succeeds.
std::expected<Invocation, std::string> parse_arguments(std::span<const std::string> args) {
  Invocation invocation;
  bool have_verb = false;
  // Takes the loop's index by reference and moves it onto the value, so the loop's own step then
  // goes past it. In `query A/B "SELECT 1" --limit 5`, index 3 is --limit; the value is read at 4
  // and the loop ends at 5.
  auto value_of = [&](std::size_t& i) -> std::expected<std::string, std::string> {
    if (i + 1 >= args.size()) {
      return std::unexpected(fmt::format("{} needs a value", args[i]));
    }
    return args[++i];
  };
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Only the first "--" is dropped; after it each word is taken as it stands, even one that
    // looks like an option. The command itself may still follow it.
    if (word == "--" && !options_end) {
      options_end = true;
      continue;
    }
    // A statement may begin with "--" (a comment): a word with white space is never an option.
    // A dash word that names a command (-h, --help, --version) is that command.
    const bool option = !options_end && word.size() > 1 && word.front() == '-' &&
                        word.find_first_of(" \t\n") == std::string::npos && !verb_of(word);
    // A lone "-" is too short to be an option and counts as a plain word. Each known option takes
    // a value, so it is fetched before the name is compared; a flag without a value would have to
    // be handled ahead of this.
    if (option) {
      auto value = value_of(i);
      if (!value) {
        return std::unexpected(value.error());
      }
      if (word == "--space") {
        invocation.space = *value;
      } else if (word == "--format" || word == "-f") {
        invocation.format = parse_format(*value);
        if (!invocation.format) {
          return std::unexpected(
              fmt::format("unknown format {}: use table, csv, json or jsonl", *value));
        }
      } else if (word == "-o" || word == "--out") {
        invocation.out_file = *value;
      } else if (word == "--limit" || word == "-n") {
        unsigned long long limit = 0;
        // from_chars accepts no leading space or sign and reports overflow, so "-5" and a number
        // beyond 64 bits are errors. For "10x" it reads 10 and stops at the x, which the
        // comparison with the end of the text catches.
        auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), limit);
        if (error != std::errc() || end != value->data() + value->size() || limit == 0) {
          return std::unexpected(
              fmt::format("--limit takes a whole number above 0, not {}", *value));
        }
        invocation.limit = limit;
      } else if (word == "-d" || word == "--database") {
        invocation.database = *value;
      } else if (word == "--jq") {
        invocation.jq = *value;
      } else if (word == "--token") {
        invocation.token = *value;
      } else if (word == "--url") {
        invocation.url = *value;
      } else {
        return std::unexpected(fmt::format("unknown option {}", word));
      }
      continue;
    }
    if (!have_verb) {
      auto verb = verb_of(word);
      if (!verb) {
        return std::unexpected(fmt::format("unknown command {}", word));
      }
      invocation.verb = *verb;
      have_verb = true;
      continue;
    }
    invocation.words.push_back(word);
  }
  // Counted after the loop, because words and options may be mixed. An unquoted statement such as
  // SELECT 1 makes three words for query, where exactly two are allowed, and ends in the usage
  // line.
  const auto [least, most] = word_counts(invocation.verb);
  if (invocation.words.size() < least || invocation.words.size() > most) {
    // Indexed by the numeric value of Verb, so the entries must keep the order of that enum; a new
    // verb needs its form at the same position.
    static constexpr std::string_view forms[] = {"lanx help",
                                                 "lanx ls [ENV]",
                                                 "lanx describe ENV/CONN [OBJECT] [-d DB]",
                                                 "lanx query ENV/CONN \"SQL\"",
                                                 "lanx exec ENV/CONN \"SQL\"",
                                                 "lanx login [--url URL]",
                                                 "lanx --version"};
    return std::unexpected(
        fmt::format("usage: {}", forms[static_cast<std::size_t>(invocation.verb)]));
  }
  const bool takes_output = invocation.verb == Verb::query || invocation.verb == Verb::ls ||
                            invocation.verb == Verb::describe;
  if (!takes_output && (invocation.format || invocation.out_file)) {
    return std::unexpected(std::string("--format and -o go with query, ls and describe"));
  }
  // A jq filter already settles the format as JSON, so giving --format as well is refused instead
  // of one silently winning.
  if (invocation.jq && (!takes_output || invocation.format)) {
    return std::unexpected(
        std::string("--jq goes with query, ls and describe, and not with --format"));
  }
  if (invocation.limit && invocation.verb != Verb::query) {
    return std::unexpected(std::string("--limit goes with query"));
  }
  if ((invocation.token || invocation.url) && invocation.verb != Verb::login) {
    return std::unexpected(std::string("--token and --url go with login"));
  }
  return invocation;
}

int run(const Invocation& invocation, Streams& streams) {
  // help, version and login come before the profile is read and a session opened, so they work
  // while Lanternix is closed and before a token has been stored.
  if (invocation.verb == Verb::help) {
    streams.out(help_text());
    return exit_ok;
  }
  if (invocation.verb == Verb::version) {
    streams.out(fmt::format("lanx {}\n", LANX_VERSION));
    return exit_ok;
  }
  if (invocation.verb == Verb::login) {
    return login(invocation, streams);
  }
  const Environment environment = environment_from_process();
  // Stays JSON null when there is no config directory, or when the file can't be read but
  // LANX_TOKEN is set; choose_endpoint then has only the environment and the chosen space to go
  // by.
  json::value file = nullptr;
  if (const auto path = config_path(environment)) {
    auto read = read_profile_file(*path);
    if (!read) {
      // An unreadable file is fatal only without LANX_TOKEN, as the token could then come from
      // nowhere else.
      if (!environment.lanx_token) {
        return failed(streams, read.error());
      }
    } else {
      file = std::move(*read);
    }
  }
  auto endpoint = choose_endpoint(file, invocation.space, environment);
  if (!endpoint) {
    return failed(streams, endpoint.error());
  }
  McpClient client(*endpoint);
  if (auto ready = opened(client, *endpoint, streams); !ready) {
    return tool_failure(streams, ready.error());
  }
  switch (invocation.verb) {
  case Verb::ls:
    return list_connections(invocation, client, streams);
  case Verb::describe:
    return describe(invocation, client, streams);
  case Verb::query:
  case Verb::exec:
    return run_statement(invocation, client, streams);
  // These verbs have returned above. They are listed instead of a default so that a compiler can
  // warn when a new verb is not handled here.
  case Verb::help:
  case Verb::login:
  case Verb::version:
    break;
  }
  return exit_ok;
}

int run_command_line(std::span<const std::string> args, Streams& streams) {
  auto invocation = parse_arguments(args);
  if (!invocation) {
    // Only a parsing error gives exit code 2; whatever goes wrong once the command runs gives 1,
    // so a script can tell a mistyped command from a refused one.
    return usage(streams, invocation.error());
  }
  return run(*invocation, streams);
}

} // namespace lanternix::cli
