// `lanx` itself against real PostgreSQL through the core's own MCP server, set up the way the
// settings screen does it ("cli.setup" writes the profile the program reads): listings, reads in
// each output form (a table on a terminal, CSV through a pipe, JSON lines), a write refused by
// query, exec waiting for the window's answer, and a login that reads its token from input.
#include "base/files.hpp"
#include "base/instance_lock.hpp"
#include "core/app_handlers.hpp"
#include "core/cli/cli_paths.hpp"
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fstream>
#include <future>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path lanx_program = lanternix::testing::built_program("lanx");

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

struct LanxTest : ToolsFixture {
  void SetUp() override {
    server = postgres();
    LANTERNIX_REQUIRE_PROGRAM(server != nullptr, "the database server cannot run here");
    set_language_english(true);
    config_home = dir.path() / "config";
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    new_env("dev", false);
    conn = postgres_conn(*server);
    run_sql(conn, "postgres",
            "DROP TABLE IF EXISTS lanx_rows; "
            "CREATE TABLE lanx_rows AS SELECT g AS n, 'row ' || g AS label "
            "FROM generate_series(1, 3) g");
    start_server();
    auto setup = call_raw("cli.setup");
    ASSERT_TRUE(setup) << rpc_error_json(setup.error());
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"XDG_CONFIG_HOME=" + config_home.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Standard output is a pipe.
  Ran lanx(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    lanternix::testing::ToolRun run;
    run.program = lanx_program.string();
    run.args = std::move(args);
    run.environment = environment(extra);
    run.timeout = std::chrono::seconds(60);
    auto ran = lanternix::testing::run_tool(run);
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return {};
    }
    return {ran->status.code, ran->out, ran->err};
  }

  // Standard output and error on a pseudo-terminal; line ends as the program wrote them.
  Ran lanx_on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> words = {lanx_program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = lanternix::testing::tool_environment(environment());
    std::vector<char*> envp;
    for (auto& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    Ran ran;
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return ran;
    }
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
      ran.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string plain;
    for (char c : ran.out) {
      if (c != '\r') {
        plain += c;
      }
    }
    ran.out = plain;
    return ran;
  }

  json::array pending_approvals() {
    for (int tries = 0; tries < 3000; ++tries) {
      auto listed = call_raw("approval.pending");
      if (listed && !listed->as_array().empty()) {
        return listed->as_array();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no approval came";
    return {};
  }

  fs::path config_home;
  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
};

TEST_F(LanxTest, ListsAndQueriesInEachForm) {
  const auto listed = lanx({"ls"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "ref,engine,database,environment\ndev/pg,postgres,,dev\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string select = "SELECT n, label FROM lanx_rows ORDER BY n";
  std::vector<Case> cases = {
      {{"query", "dev/pg", "SELECT 1 AS one"}, "one\n1\n"},
      {{"q", "dev/pg", select, "--limit", "2"}, "n,label\n1,row 1\n2,row 2\n"},
      {{"q", "dev/pg", select, "--format", "jsonl"},
       "{\"n\":1,\"label\":\"row 1\"}\n{\"n\":2,\"label\":\"row 2\"}\n{\"n\":3,\"label\":\"row "
       "3\"}\n"},
      {{"q", "dev/pg", select, "--format", "json", "--limit", "1"},
       "[{\"n\":1,\"label\":\"row 1\"}]\n"},
  };
  if (lanternix::testing::find_program("jq")) {
    // The rows as JSON through the jq on the search path; the filter is one argument, no shell.
    cases.push_back(
        {{"q", "dev/pg", select, "--jq", ".[] | .label"}, "\"row 1\"\n\"row 2\"\n\"row 3\"\n"});
    cases.push_back({{"ls", "--jq", ".connections[0].ref"}, "\"dev/pg\"\n"});
  }
  for (const auto& each : cases) {
    const auto ran = lanx(each.args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, each.out) << each.args.back();
  }
  const auto on_terminal = lanx_on_terminal({"query", "dev/pg", "SELECT 1 AS one"});
  EXPECT_EQ(on_terminal.code, 0);
  EXPECT_EQ(on_terminal.out, "one\n---\n1\n1 row\n");

  const fs::path out = dir.path() / "rows.csv";
  const auto to_file = lanx({"q", "dev/pg", select, "-o", out.string()});
  EXPECT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  std::ifstream file(out);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "n,label\n1,row 1\n2,row 2\n3,row 3\n");
  EXPECT_EQ(to_file.err, "3 rows written to " + out.string() + "\n");

  const auto described = lanx({"describe", "dev/pg"});
  EXPECT_EQ(described.code, 0) << described.err;
  EXPECT_NE(described.out.find("lanx_rows,table"), std::string::npos) << described.out;
}

TEST_F(LanxTest, RefusalsAndUsageHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extra;
    int code;
    std::string err; // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"query", "dev/pg", "UPDATE lanx_rows SET n = n + 1"},
       {},
       1,
       "lanx: query only runs reads; use execute for writes (the user approves them)\n"},
      {{"query", "dev/nope", "SELECT 1"}, {}, 1, "lanx: "},
      {{"query", "dev/pg"}, {}, 2, "usage: lanx query"},
      {{"ls"},
       {"LANX_TOKEN=lanx_pat_revokedrevokedrevokedrevokedrevoked00"},
       1,
       "Lanternix refused lanx's token"},
      {{"ls", "--space", "nobody"}, {}, 1, "no profile \"nobody\""},
  };
  for (const auto& each : cases) {
    const auto ran = lanx(each.args, each.extra);
    EXPECT_EQ(ran.code, each.code) << ran.err;
    EXPECT_NE(ran.err.find(each.err), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("lanx_pat_"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_EQ(history_of("UPDATE lanx_rows SET n = n + 1"),
            std::vector<std::string>{"personal mcp 0 NULL The query tool doesn't run writes NULL"});

  // Nothing listens and there is no program to open: the text names the address it tried and
  // what may be wrong with it.
  const auto refusing = lanternix::testing::RefusingPort::open().value();
  const std::uint16_t closed = refusing.port();
  lanternix::testing::ToolRun run;
  run.program = lanx_program.string();
  run.args = {"ls"};
  const fs::path other = dir.path() / "other";
  fs::create_directories(other / "lanternix");
  std::ofstream(other / "lanternix" / "lanx.json") << fmt::format(
      R"({{"url":"http://127.0.0.1:{}/mcp/personal","token":"lanx_pat_x"}})", closed);
  run.environment = {"XDG_CONFIG_HOME=" + other.string(), "LANTERNIX_ALLOW_ENV=1",
                     "LANTERNIX_PROGRAM=" + (dir.path() / "no-such-program").string()};
  auto ran = lanternix::testing::run_tool(run);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_NE(ran->err.find(fmt::format("nothing answers at http://127.0.0.1:{}/mcp/personal: "
                                      "Lanternix is not running, its MCP server is off, or the "
                                      "server moved to another port",
                                      closed)),
            std::string::npos)
      << ran->err;
}

// With a Lanternix running on the data folder but its MCP server off, lanx opens no second one
// and says where to turn the server on; with none running, it opens Lanternix and goes on once
// its MCP server answers. The program here is a stand-in that only leaves a mark; the test turns
// the server on when it sees the mark.
TEST_F(LanxTest, OpensLanternixOnlyWhenNoneRunsOnTheDataFolder) {
  ASSERT_NE(call("mcp.configure", R"({"enabled":false})").find("result"), std::string::npos);
  const fs::path mark = dir.path() / "opened";
  const fs::path program = dir.path() / "lanternix";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path data_home = dir.path() / "share";
  const auto folder = base::program_data_folder(data_home.string(), std::nullopt);
  ASSERT_TRUE(folder && base::create_private_dir(*folder));
  const std::vector<std::string> environment = {"LANTERNIX_ALLOW_ENV=1",
                                                "LANTERNIX_PROGRAM=" + program.string(),
                                                "XDG_DATA_HOME=" + data_home.string()};
  {
    // The folder's lock is what a running Lanternix holds.
    auto running = base::take_instance_lock(*folder);
    ASSERT_TRUE(running) << running.error().message;
    const auto ran = lanx({"ls"}, environment);
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find("lanx: Lanternix is running, but nothing answers at http://127.0.0.1:"),
              std::string::npos)
        << ran.err;
    // The settings' own names: the pane, its switch, and the button that writes lanx's address,
    // which reads "Regenerate" once lanx is set up as it is here.
    EXPECT_NE(ran.err.find("its MCP server is off or on another port. Settings → This computer → "
                           "MCP & CLI shows the server and its port (\"Enable MCP\" turns it on); "
                           "\"Regenerate\" under Terminal sign-in there writes the current "
                           "address for lanx. lanx opened nothing.\n"),
              std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(mark)) << "lanx opened a second Lanternix";
  }
  auto listed = std::async(std::launch::async, [&] { return lanx({"ls"}, environment); });
  for (int tries = 0; tries < 2000 && !fs::exists(mark); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(mark)) << "lanx did not open the program";
  ASSERT_NE(call("mcp.configure", R"({"enabled":true})").find("result"), std::string::npos);
  const auto ran = listed.get();
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "ref,engine,database,environment\ndev/pg,postgres,,dev\n");
  EXPECT_EQ(ran.err, "lanx: Lanternix isn't running: opening it…\n");
}

TEST_F(LanxTest, ExecWaitsForTheWindowAndReportsWhatItDid) {
  const std::string update = "UPDATE lanx_rows SET n = n + 10";
  struct Case {
    bool allow;
    int code;
    std::string out_start;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {true, 0, "3 rows affected · ", "waiting for your approval in the Lanternix window"},
      {false, 1, "", "lanx: The user denied this write in Lanternix\n"},
  };
  for (const auto& each : cases) {
    auto running = std::async(std::launch::async, [&] { return lanx({"exec", "dev/pg", update}); });
    const auto approvals = pending_approvals();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals.at(0).at("statement"), json::value(update));
    EXPECT_EQ(approvals.at(0).at("tokenName"), "lanx CLI");
    // The person takes a while to answer; that wait is no part of the statement's time, which
    // lies between the answer and lanx's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto answered = std::chrono::steady_clock::now();
    const std::string answer =
        call("approval.respond",
             R"({"id":)" + json_quoted(std::string(approvals.at(0).at("id").as_string())) +
                 (each.allow ? R"(,"allow":true})" : R"(,"allow":false})"));
    EXPECT_EQ(answer, R"({"result":{}})");
    const auto ran = running.get();
    const auto since_answer = std::chrono::steady_clock::now() - answered;
    EXPECT_EQ(ran.code, each.code) << ran.err;
    EXPECT_TRUE(ran.out.starts_with(each.out_start)) << ran.out;
    EXPECT_TRUE(ran.out.empty() || ran.out.ends_with(" ms\n")) << ran.out;
    if (!ran.out.empty()) {
      const std::string ms =
          ran.out.substr(each.out_start.size(), ran.out.size() - each.out_start.size() - 4);
      EXPECT_LE(std::chrono::milliseconds(std::stoll(ms)), since_answer) << ran.out;
    }
    EXPECT_NE(ran.err.find(each.err_part), std::string::npos) << ran.err;
  }
  const auto sum = lanx({"q", "dev/pg", "SELECT sum(n) AS s FROM lanx_rows"});
  EXPECT_EQ(sum.out, "s\n36\n");
}

// lanx's lines are its own words, in English as all of its texts are: the window's language,
// which the tools' own summaries follow, changes none of them.
TEST_F(LanxTest, SummaryLinesReadTheSameWhateverTheWindowsLanguage) {
  for (const bool english : {true, false}) {
    SCOPED_TRACE(english ? "window in English" : "window in Chinese");
    set_language_english(english);
    const auto listed = lanx_on_terminal({"ls"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(listed.out.ends_with("\n1 connection\n")) << listed.out;
    const auto described = lanx_on_terminal({"describe", "dev/pg"});
    EXPECT_EQ(described.code, 0) << described.err;
    EXPECT_TRUE(described.out.ends_with(" objects\n") || described.out.ends_with(" object\n"))
        << described.out;
    auto running = std::async(std::launch::async,
                              [&] { return lanx({"exec", "dev/pg", "UPDATE lanx_rows SET n = n"}); });
    const auto approvals = pending_approvals();
    ASSERT_EQ(approvals.size(), 1u);
    call("approval.respond", R"({"id":)" +
                                 json_quoted(std::string(approvals.at(0).at("id").as_string())) +
                                 R"(,"allow":true})");
    const auto ran = running.get();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("3 rows affected · ") && ran.out.ends_with(" ms\n")) << ran.out;
  }
  set_language_english(true);
}

// A write into an environment whose AI policy keeps data from AI tools is refused at once, with
// the setting that would allow it, and never announced as waiting for an approval.
TEST_F(LanxTest, ExecInASchemaOnlyEnvironmentIsRefusedBeforeAnyWait) {
  new_env("structure", false, "schema");
  postgres_conn(*server);
  const std::string update = "UPDATE lanx_rows SET n = 0";
  const auto ran = lanx({"exec", "structure/pg", update});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err,
            "lanx: The AI policy of structure is Schema only: lanx, MCP apps and the Agent can't "
            "run statements on its data, so this write was not sent for approval. To allow it, "
            "set its AI policy to Schema + data (sidebar → Environment actions → Edit environment "
            "· structure)\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(call_raw("approval.pending")->as_array().empty());
  const auto rows = history_of(update);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("personal mcp 0 NULL The AI policy of structure is Schema only"))
      << rows[0];
  EXPECT_EQ(lanx({"q", "dev/pg", "SELECT sum(n) AS s FROM lanx_rows"}).out, "s\n6\n");

  // A read there is refused with the same place to change the policy.
  const auto read = lanx({"q", "structure/pg", "SELECT n FROM lanx_rows"});
  EXPECT_EQ(read.code, 1);
  EXPECT_EQ(read.err,
            "lanx: The AI policy of structure is Schema only: AI tools (the Agent, MCP, lanx) can "
            "read structure, not data. To allow it, set its AI policy to Schema + data (sidebar → "
            "Environment actions → Edit environment · structure)\n");
}

// Without --limit, a read cut by lanx's default limit says so beside the rows it wrote.
TEST_F(LanxTest, QuerySaysWhenItsDefaultLimitCutTheAnswer) {
  const std::string many = "SELECT g FROM generate_series(1, 1500) g";
  const fs::path out = dir.path() / "many.csv";
  struct Case {
    std::vector<std::string> args;
    std::size_t lines; // of standard output
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"q", "dev/pg", many}, 1001, "only the first 1000 rows were written; --limit N for more\n"},
      {{"q", "dev/pg", many, "--limit", "1500"}, 1501, "1500 rows\n"},
      {{"q", "dev/pg", many, "-o", out.string()},
       0,
       "1000 rows written to " + out.string() +
           "\nonly the first 1000 rows were written; --limit N for more\n"},
  };
  for (const auto& each : cases) {
    const auto ran = lanx(each.args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(static_cast<std::size_t>(std::count(ran.out.begin(), ran.out.end(), '\n')),
              each.lines);
    EXPECT_EQ(ran.err, each.err);
  }
}

// A read whose statement fails after its first rows went out ends lanx with the failure, never
// with a count that would pass for a whole answer; the same read without the failing row prints
// every row.
TEST_F(LanxTest, AReadThatFailsMidwayEndsWithItsError) {
  // Wide rows keep PostgreSQL's batches small, so that the failing row comes in a later one.
  const auto read = [](const std::string& last) {
    return "SELECT g, repeat('x', 1000) AS pad, 1 / (" + last +
           " - g) AS boom "
           "FROM generate_series(1, 9000) g";
  };
  const auto failed = lanx({"q", "dev/pg", read("6000"), "--limit", "9000"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("division by zero"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find(" rows\n"), std::string::npos) << failed.err;
  const auto whole = lanx({"q", "dev/pg", read("9001"), "--limit", "9000"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 9001);
  EXPECT_EQ(whole.err, "9000 rows\n");
}

// The version lanx names is the one the settings show for it: the program's own.
TEST(LanxVersion, IsTheProgramsVersion) {
  lanternix::testing::ToolRun run;
  run.program = lanx_program.string();
  run.args = {"--version"};
  auto ran = lanternix::testing::run_tool(run);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->status.code, 0) << ran->err;
  EXPECT_EQ(ran->out, "lanx " + std::string(program_version()) + "\n");
  EXPECT_EQ(ran->err, "");
}

// `login --token -` takes the token from the first line of standard input, without its line end
// or trailing blanks, and keeps it in an owner-only profile file; no line at all is refused.
TEST(LanxLogin, TheTokenFromStandardInput) {
  auto dir = lanternix::testing::TempDir::create("lanx-login");
  ASSERT_TRUE(dir) << dir.error();
  struct Case {
    std::string input;
    int code;
    std::string token; // in lanx.json after the run
  };
  const std::vector<Case> cases = {
      {"lanx_pat_first\n", 0, "lanx_pat_first"},
      {"lanx_pat_second \r\nlanx_pat_ignored\n", 0, "lanx_pat_second"},
      {"lanx_pat_third", 0, "lanx_pat_third"},
      {"", 1, "lanx_pat_third"},
  };
  const fs::path file = dir->path() / "lanternix" / "lanx.json";
  for (const auto& each : cases) {
    lanternix::testing::ToolRun run;
    run.program = "/bin/sh";
    run.args = {"-c", R"(printf '%s' "$1" | "$0" login --token -)", lanx_program.string(),
                each.input};
    run.environment = {"XDG_CONFIG_HOME=" + dir->path().string()};
    auto ran = lanternix::testing::run_tool(run);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->status.code, each.code) << ran->err;
    EXPECT_EQ(ran->err.find("lanx_pat_"), std::string::npos) << ran->err;
    auto text = base::read_file(file);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(json::parse(*text).at("token"), json::value(each.token)) << each.input;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

} // namespace
} // namespace lanternix::core::test
