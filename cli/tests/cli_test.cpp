// The pieces of `lanx` that need no real server: the output forms, the profile choice, the
// address check, the command line, the reading of event-stream answers, the cap on an answer's
// size (against a stand-in HTTP server) and the choice of jq.
#include "base/json_text.hpp"
#include "cli/commands.hpp"
#include "cli/jq.hpp"
#include "cli/mcp_client.hpp"
#include "cli/output.hpp"
#include "cli/profile.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace lanternix::cli {
namespace {

namespace json = boost::json;

// Calls the pieces of the command line one by one and compares their output or error text with
// what is written out here. Most tests loop over a local table of cases and name the failing case.
// Answers take the same path as in use: answer_message turns a response body into JSON, and
// format_result turns its result into CSV, JSON lines, JSON or a table. The login and jq tests
// work through process-wide environment variables and temporary folders, so they must not run at
// the same time as other tests in one process.
const json::value result = json::parse(R"({
  "columns": [{"name": "id", "typeName": "int4"}, {"name": "note", "typeName": "text"}],
  "rows": [[1, "plain"], [2, "a, \"quoted\"\nline"], [3, null]],
  "truncated": false})");

TEST(LanxOutput, EachFormatOfOneResult) {
  struct Case {
    Format format;
    std::string expected;
  };
  // The second note holds a comma, quotes and a line break. CSV quotes the field, doubles its
  // quotes and keeps the break; the JSON forms escape it; the table writes the break as backslash
  // and n so the row stays on one line. Null is an empty cell in CSV and the table. Column widths
  // are taken after escaping: that note is 17 characters wide, so with the space beside the bar
  // its rule has 18 dashes.
  const Case cases[] = {
      {Format::csv, "id,note\n1,plain\n2,\"a, \"\"quoted\"\"\nline\"\n3,\n"},
      {Format::jsonl,
       "{\"id\":1,\"note\":\"plain\"}\n{\"id\":2,\"note\":\"a, \\\"quoted\\\"\\nline\"}\n"
       "{\"id\":3,\"note\":null}\n"},
      {Format::json, "[{\"id\":1,\"note\":\"plain\"},{\"id\":2,\"note\":\"a, "
                     "\\\"quoted\\\"\\nline\"},{\"id\":3,\"note\":null}]\n"},
      {Format::table, "id | note\n---+------------------\n1  | plain\n"
                      "2  | a, \"quoted\"\\nline\n3  | \n3 rows\n"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(format_result(result, each.format), each.expected)
        << static_cast<int>(each.format);
  }
}

TEST(LanxOutput, CountsTextsAndWidths) {
  // The count line uses the singular for exactly one row and adds the truncation mark just when
  // the answer carries it.
  EXPECT_EQ(count_line(json::parse(R"({"rows":[[1]]})")), "1 row");
  EXPECT_EQ(count_line(json::parse(R"({"rows":[[1],[2]],"truncated":true})")),
            "2 rows (truncated)");
  // A result with no columns is not an empty grid: its text is printed with a line break added, or
  // its affected count as a sentence. Documents have no columns either and go out one per line.
  EXPECT_EQ(format_result(json::parse(R"({"columns":[],"text":"OK"})"), Format::csv), "OK\n");
  EXPECT_EQ(format_result(json::parse(R"({"columns":[],"affected":3})"), Format::table),
            "3 rows affected\n");
  EXPECT_EQ(format_result(json::parse(R"({"docs":[{"a":1},{"b":[2]}]})"), Format::jsonl),
            "{\"a\":1}\n{\"b\":[2]}\n");
  // Widths count characters, not bytes; a long cell is cut in a table and whole in CSV.
  const std::string long_text(100, 'x');
  // The raw string is closed and reopened around long_text, giving one column whose rows are two
  // letters of two bytes each and then 100 x's.
  const auto wide = json::parse(R"({"columns":[{"name":"é"}],"rows":[["ωω"],[")" + long_text +
                                R"("]]})");
  const std::string table = format_result(wide, Format::table);
  // The 100-character cell would make a rule of 100 dashes, but a table column stops at 80. The
  // header and the short cell end without padding, since nothing follows the last column.
  EXPECT_TRUE(table.starts_with("é\n" + std::string(80, '-') + "\nωω\n")) << table;
  // The cut cell is 79 x's and the ellipsis, 80 characters in all though the ellipsis alone takes
  // three bytes in UTF-8.
  std::string cut(long_text, 0, 79);
  cut.append("…\n");
  EXPECT_NE(table.find(cut), std::string::npos) << table;
  // The line break right after the hundredth x shows that CSV has dropped nothing.
  std::string whole(long_text);
  whole.push_back('\n');
  EXPECT_NE(format_result(wide, Format::csv).find(whole), std::string::npos);
}

// A terminal obeys what it is sent: a cell holding ESC ] 52 would set the clipboard, one holding
// CSI sequences would rewrite the screen. The table shows every control as an escape instead.
TEST(LanxOutput, TheTableShowsControlsAsEscapes) {
  struct Case {
    std::string cell;
    std::string shown;
  };
  // The characters U+0080 to U+009F are controls too. They arrive as two UTF-8 bytes but are shown
  // by code point: C2 9B becomes \x9b. Some literals are split because a hex escape takes in every
  // hex digit after it, so "\x08b" would be one character. The string with a NUL is given its
  // length, 5, or it would end at "nul".
  const Case cases[] = {
      {"\x1b]52;c;ZWNobyBwd25lZA==\x07", "\\x1b]52;c;ZWNobyBwd25lZA==\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"a\x08\x08"
       "b",
       "a\\x08\\x08b"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\x9b31m"},
      {"osc\xc2\x9d"
       "0;t\xc2\x9c",
       "osc\\x9d0;t\\x9c"},
      {"next\xc2\x85line", "next\\x85line"},
      {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
      {"ωé\xc2\xa0ok", "ωé\xc2\xa0ok"}, // no-break space and other letters stay
  };
  for (const auto& each : cases) {
    // The result is built as values instead of parsed text, because JSON does not allow raw
    // control characters inside a string.
    json::object cell_result{{"columns", json::array{json::object{{"name", "v"}}}},
                             {"rows", json::array{json::array{json::value(each.cell)}}}};
    const std::string table = format_result(cell_result, Format::table);
    // The cell is the only one in its row, so it must stand alone between two line breaks, with
    // nothing before or after it.
    EXPECT_NE(table.find("\n" + each.shown + "\n"), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    // CSV and JSON keep the cell's characters in their own quoting and escapes.
    EXPECT_NE(format_result(cell_result, Format::csv).find(each.cell.substr(0, 3)),
              std::string::npos);
  }
  // Column names come from the server just as cells do, so the header line has to be escaped as
  // well.
  const auto named = json::parse(R"({"columns":[{"name":"\u001b[31mred"}],"rows":[]})");
  EXPECT_TRUE(format_result(named, Format::table).starts_with("\\x1b[31mred\n"));
  // Plain text keeps its line breaks in the table form, unlike a cell, while ESC and BEL are still
  // escaped. CSV passes the text through unchanged. Neither adds a second line break to text that
  // already ends in one.
  const auto text = json::parse(R"({"columns":[],"text":"line 1\r\nline\u001b]0;t\u0007 2\n"})");
  EXPECT_EQ(format_result(text, Format::table), "line 1\r\nline\\x1b]0;t\\x07 2\n");
  EXPECT_EQ(format_result(text, Format::csv), "line 1\r\nline\x1b]0;t\x07 2\n");
}

TEST(LanxProfile, TheEndpointOfEachCase) {
  // The top-level address and token repeat those of the chosen space, so they serve when no space
  // is named. The last profile is reached by plain http at an address outside this machine.
  const auto file = json::parse(R"js({
    "profiles": {
      "personal": {"name": "Personal", "workspaceId": "personal",
                   "url": "http://127.0.0.1:7466/mcp/personal", "token": "lanx_pat_P"},
      "data-team-eu": {"name": "Data Team (EU)", "workspaceId": "w1",
                       "url": "http://127.0.0.1:7466/mcp/t/t1", "token": "lanx_pat_T"},
      "far": {"url": "http://10.0.0.5:7466/mcp/personal", "token": "lanx_pat_F"}},
    "space": "data-team-eu", "url": "http://127.0.0.1:7466/mcp/t/t1", "token": "lanx_pat_T"})js");
  struct Case {
    std::optional<std::string> space;
    std::optional<std::string> env_token;
    json::value file;
    std::string expected; // "url token", or the start of the error
  };
  // A named space picks both address and token from its profile. A token from the environment
  // replaces the token alone, so the address still comes from the profile, or from a built-in
  // loopback address when there is no file (null here). An unknown name is an error and does not
  // fall back to the top-level entry.
  const Case cases[] = {
      {std::nullopt, std::nullopt, file, "http://127.0.0.1:7466/mcp/t/t1 lanx_pat_T"},
      {"personal", std::nullopt, file, "http://127.0.0.1:7466/mcp/personal lanx_pat_P"},
      {"personal", "lanx_pat_E", file, "http://127.0.0.1:7466/mcp/personal lanx_pat_E"},
      {std::nullopt, "lanx_pat_E", nullptr, "http://127.0.0.1:7466/mcp/personal lanx_pat_E"},
      {"nope", std::nullopt, file, "error: no profile \"nope\" in lanx.json"},
      {std::nullopt, std::nullopt, nullptr, "error: lanx is not set up"},
      {"far", std::nullopt, file, "error: refusing to send the token to http://10.0.0.5"},
  };
  for (const auto& each : cases) {
    Environment environment{std::nullopt, "/home/u", each.env_token};
    auto chosen = choose_endpoint(each.file, each.space, environment);
    // Success and failure are folded into one string so that a single prefix check covers both;
    // the error texts may go on after the part given in the case.
    const std::string shown =
        chosen ? chosen->url + " " + chosen->token : "error: " + chosen.error();
    EXPECT_TRUE(shown.starts_with(each.expected)) << shown;
    // No message ever holds a token.
    EXPECT_TRUE(chosen || shown.find("lanx_pat_") == std::string::npos) << shown;
  }
  // An address that does not answer sends the person to the button the settings show: the one
  // that regenerates a set-up's token and address, or the first set-up.
  const Environment only_token{std::nullopt, "/home/u", "lanx_pat_E"};
  const std::pair<json::value, std::string> advised[] = {
      {file, "\"Regenerate\" under Terminal sign-in"},
      {nullptr, "\"Set up\" under Terminal sign-in"}};
  // Both rounds use the same environment token, so the advice can differ only through whether a
  // profile file was given.
  for (const auto& [given, button] : advised) {
    const auto chosen = choose_endpoint(given, std::nullopt, only_token);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_NE(address_advice(*chosen).find(button), std::string::npos) << address_advice(*chosen);
  }
}

TEST(LanxProfile, ConfigPathAndAddresses) {
  // A configuration folder wins over the home folder, which gets .config added. With neither there
  // is no path at all, and callers must handle that.
  EXPECT_EQ(config_path({"/x", "/home/u", std::nullopt}), "/x/lanternix/lanx.json");
  EXPECT_EQ(config_path({std::nullopt, "/home/u", std::nullopt}),
            "/home/u/.config/lanternix/lanx.json");
  EXPECT_EQ(config_path({}), std::nullopt);
  // Plain http is accepted for loopback hosts, the bracketed IPv6 form included; any other host
  // here needs https.
  for (std::string_view good : {"http://127.0.0.1:7466/mcp/personal", "http://localhost:1/mcp",
                                "http://[::1]:7466/mcp", "https://example.com/mcp"}) {
    EXPECT_TRUE(acceptable_url(good)) << good;
  }
  // The host has to match as a whole: the first and fourth addresses merely begin with a loopback
  // name. A private network address, another scheme and https with no host are refused too.
  for (std::string_view bad : {"http://127.0.0.1.evil.com/mcp", "http://10.1.1.1:7466/mcp",
                               "ftp://127.0.0.1/", "http://localhost.example/", "https://"}) {
    EXPECT_FALSE(acceptable_url(bad)) << bad;
  }
}

TEST(LanxProfile, LoginKeepsWhatItDoesNotChange) {
  const auto before = json::parse(R"({"profiles":{"personal":{"name":"Personal","token":"old"}},
                                      "space":"personal","extra":[1]})");
  // With no space named, the token goes to the top level and the profile's own token stays "old".
  // Comparing serialized text also checks the order of the keys: existing ones keep their place
  // and the new one is appended.
  auto top = logged_in(before, std::nullopt, "new", std::nullopt);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(json::serialize(*top),
            R"({"profiles":{"personal":{"name":"Personal","token":"old"}},"space":"personal",)"
            R"("extra":[1],"token":"new"})");
  // Within a profile the token is replaced where it stands, the missing url is added at the end,
  // and the name is kept.
  auto profile = logged_in(before, "personal", "new", "http://127.0.0.1:9/mcp/personal");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(json::serialize(profile->at("profiles").at("personal")),
            R"({"name":"Personal","token":"new","url":"http://127.0.0.1:9/mcp/personal"})");
  // A file that is valid JSON but not an object gives an error instead of being replaced. An
  // unacceptable address is refused at login too, even when there is no earlier file.
  EXPECT_FALSE(logged_in(json::parse("[1]"), std::nullopt, "t", std::nullopt).has_value());
  EXPECT_FALSE(logged_in(nullptr, std::nullopt, "t", "http://10.0.0.1/mcp").has_value());
}

TEST(LanxCommandLine, UsageOfEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string expected; // "" for accepted, else the start of the usage message
  };
  // A statement that opens with an SQL comment is still a statement, although it starts with two
  // dashes; a bare "--" ends the options, so "-1" after it is a plain argument. A lone "-" counts
  // as a value for --token. Known options are also checked against the command and each other:
  // exec takes no -o, and --jq does not go with CSV.
  const Case cases[] = {
      {{}, ""},
      {{"help"}, ""},
      {{"q", "dev/pg", "SELECT 1", "--format", "jsonl", "-o", "f.jsonl", "--limit", "5"}, ""},
      {{"--space", "personal", "ls"}, ""},
      {{"describe", "dev/pg", "orders", "-d", "shop"}, ""},
      {{"exec", "dev/pg", "UPDATE t SET a = 1"}, ""},
      {{"login", "--token", "-"}, ""},
      {{"q", "dev/pg", "-- the newest\nSELECT 1"}, ""},
      {{"q", "dev/pg", "--", "-1"}, ""},
      {{"query", "dev/pg"}, "usage: lanx query"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"q", "dev/pg", "SELECT 1", "--format", "xml"}, "unknown format xml"},
      {{"q", "dev/pg", "SELECT 1", "--limit", "ten"}, "--limit takes a whole number"},
      {{"q", "dev/pg", "SELECT 1", "--limit", "0"}, "--limit takes a whole number"},
      {{"q", "dev/pg", "SELECT 1", "--limit"}, "--limit needs a value"},
      {{"exec", "dev/pg", "DELETE FROM t", "-o", "x"}, "--format and -o go with"},
      {{"ls", "--token", "x"}, "--token and --url go with login"},
      {{"ls", "--verbose", "x"}, "unknown option --verbose"},
      {{"q", "dev/pg", "SELECT 1", "--jq", ".[] | .a"}, ""},
      {{"q", "dev/pg", "SELECT 1", "--jq", ".[0]", "--format", "csv"}, "--jq goes with"},
      {{"exec", "dev/pg", "DELETE FROM t", "--jq", "."}, "--jq goes with"},
      {{"--version"}, ""},
      {{"--version", "x"}, "usage: lanx --version"},
  };
  for (const auto& each : cases) {
    auto parsed = parse_arguments(each.args);
    if (each.expected.empty()) {
      // The message after the check is evaluated only when the check fails, so error() is not
      // called on an accepted command line.
      EXPECT_TRUE(parsed.has_value()) << each.args.size() << " " << parsed.error();
    } else {
      // This must stop the test, since reading error() from an accepted command line is not valid.
      ASSERT_FALSE(parsed.has_value()) << each.expected;
      EXPECT_TRUE(parsed.error().starts_with(each.expected)) << parsed.error();
    }
  }
  std::string out;
  std::string err;
  // Both sinks append to their strings, so text from one run stays until it is cleared. No line
  // reader is supplied, as these commands take nothing from standard input.
  Streams streams{[&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; },
                  {}, false};
  const std::vector<std::string> wrong = {"query"};
  EXPECT_EQ(run_command_line(wrong, streams), exit_usage);
  EXPECT_NE(err.find("lanx help"), std::string::npos);
  const std::vector<std::string> help = {"help"};
  EXPECT_EQ(run_command_line(help, streams), exit_ok);
  EXPECT_TRUE(out.starts_with("lanx: the command line of Lanternix"));
  // Without clearing, the help text would still precede the version, and the match below covers
  // the whole of the output.
  out.clear();
  err.clear();
  const std::vector<std::string> version = {"--version"};
  EXPECT_EQ(run_command_line(version, streams), exit_ok) << err;
  EXPECT_TRUE(std::regex_match(out, std::regex("lanx [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << out;
  EXPECT_EQ(err, "");
}

// `lanx login` reads the token from standard input; one given with --token still works and is
// saved, with one warning that the command line may stay in the shell's history.
TEST(LanxCommandLine, LoginReadsTheTokenFromInput) {
  auto dir = lanternix::testing::TempDir::create("lanx-login");
  ASSERT_TRUE(dir) << dir.error();
  // The login writes its profile file under this folder, which keeps the test away from the
  // configuration of whoever runs it.
  setenv("XDG_CONFIG_HOME", dir->path().c_str(), 1);
  const std::string history = "may stay in your shell history";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input; // the line on standard input
    std::string token;                // saved afterwards
    bool warned;
  };
  // The last case has no input: its token is already in the arguments. All three logins write the
  // same file, so each one must replace the token left by the one before.
  const Case cases[] = {
      {{"login"}, "lanx_pat_pasted", "lanx_pat_pasted", false},
      {{"login", "--token", "-"}, "lanx_pat_piped", "lanx_pat_piped", false},
      {{"login", "--token", "lanx_pat_typed"}, std::nullopt, "lanx_pat_typed", true},
  };
  for (const auto& each : cases) {
    std::string err;
    int reads = 0;
    Streams streams{[](std::string_view) {}, [&](std::string_view t) { err += t; },
                    [&]() -> std::optional<std::string> {
                      // Counting the reads shows that a needed token is asked for once, and that a
                      // token given in the arguments does not leave the command waiting for input.
                      ++reads;
                      return each.input;
                    },
                    false};
    EXPECT_EQ(run_command_line(each.args, streams), exit_ok) << err;
    EXPECT_EQ(reads, each.input ? 1 : 0);
    auto saved = read_profile_file(dir->path() / "lanternix" / "lanx.json");
    ASSERT_TRUE(saved) << saved.error();
    // No space is named in any case, so the token is expected at the top level of the file.
    EXPECT_EQ(saved->at("token"), json::value(each.token));
    const auto warning = err.find(history);
    EXPECT_EQ(warning != std::string::npos, each.warned) << err;
    if (warning != std::string::npos) {
      // Searching again from one character past the first hit finds a second copy of the warning,
      // if there is one.
      EXPECT_EQ(err.find(history, warning + 1), std::string::npos) << "warned twice: " << err;
    }
    EXPECT_EQ(err.find(each.token), std::string::npos) << err;
  }
  EXPECT_NE(help_text().find("lanx login [--url URL]"), std::string::npos);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(LanxJq, TheInstalledJqIsInTheProgramsDataFolder) {
  // The fourth value is the data folder, which wins over the home folder; the home folder alone
  // gets .local/share added, and with neither there is no path.
  EXPECT_EQ(installed_jq_path({std::nullopt, "/home/u", std::nullopt, "/data"}),
            "/data/dev.lanternix.app/tools/dl/jq");
  EXPECT_EQ(installed_jq_path({std::nullopt, "/home/u", std::nullopt, std::nullopt}),
            "/home/u/.local/share/dev.lanternix.app/tools/dl/jq");
  EXPECT_EQ(installed_jq_path({}), std::nullopt);
}

// A stand-in jq that reads its input and says which one it is and what filter it was given.
void write_jq(const std::filesystem::path& path, std::string_view name) {
  std::filesystem::create_directories(path.parent_path());
  // cat has its full path because the test below replaces PATH with a folder that lacks it; echo
  // is built into the shell. Reading all input first keeps the writer from meeting a closed pipe.
  // The unnamed stream closes at the end of this statement, which matters because Linux refuses to
  // run a file still open for writing.
  std::ofstream(path) << "#!/bin/sh\n/bin/cat >/dev/null\necho " << name << " \"$1\"\n";
  // A newly written file has no execute permission, so it could not be started without this.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(LanxJq, TheSearchPathWinsOverTheInstalledJq) {
  auto dir = lanternix::testing::TempDir::create("lanx-jq");
  ASSERT_TRUE(dir) << dir.error();
  const auto path_folder = dir->path() / "bin";
  const auto data_home = dir->path() / "data";
  const auto installed =
      installed_jq_path({std::nullopt, std::nullopt, std::nullopt, data_home.string()});
  ASSERT_TRUE(installed);
  std::filesystem::create_directories(path_folder);
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is replaced, not extended. A jq installed on the machine would otherwise answer in the
  // cases that have none on the path.
  setenv("PATH", path_folder.c_str(), 1);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  struct Case {
    bool on_path;
    bool installed;
    std::string expected; // jq's output, or "error: " and the message
  };
  const Case cases[] = {
      {true, true, "path .a | .b\n"},
      {false, true, "installed .a | .b\n"},
      {false, false, "error: --jq needs the jq program, on the PATH or among the helper tools"},
  };
  for (const auto& each : cases) {
    // Both copies are removed first so that each case starts empty whatever the one before left;
    // removing a file that does not exist is not an error.
    std::filesystem::remove(path_folder / "jq");
    std::filesystem::remove(*installed);
    if (each.on_path) {
      write_jq(path_folder / "jq", "path");
    }
    if (each.installed) {
      write_jq(*installed, "installed");
    }
    const auto ran = run_jq(".a | .b", R"({"a":{"b":1}})");
    EXPECT_EQ(ran ? *ran : "error: " + ran.error(), each.expected);
  }
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

TEST(LanxClient, TheMessageOfAnAnswer) {
  EXPECT_EQ(json::serialize(*answer_message("application/json", R"({"id":1})")), R"({"id":1})");
  // Lines starting with a colon are comments in an event stream and carry no message, whether they
  // end in LF or CRLF. The data lines of one event are joined, so the two halves here become
  // {"id": 2}.
  const std::string stream = ": keepalive\n\n: keepalive\r\n\r\nevent: message\ndata: {\"id\":\ndata: 2}\n\n";
  EXPECT_EQ(json::serialize(*answer_message("text/event-stream", stream)), R"({"id":2})");
  // A stream of nothing but keepalives is a failure, not an empty message, and so is a JSON body
  // that breaks off.
  EXPECT_FALSE(answer_message("text/event-stream", ": keepalive\n\n").has_value());
  EXPECT_FALSE(answer_message("application/json", "{").has_value());
}

// Every number of an answer prints with the digits the core sent: float8 values in their
// shortest form (some of which a rounding reader turns into a neighbouring double), whole
// numbers at the ends of bigint and of an unsigned 64-bit count, and numeric values the core
// sends as numbers or, where a double cannot hold them, as text.
TEST(LanxClient, NumbersPrintAsTheCoreSentThem) {
  const std::string_view cells[] = {
      "90.28571428571429",       // 632 / 7.0
      "0.1",
      "1.7976931348623157e+308", // the largest double
      "5e-324",                  // the smallest subnormal
      "2.2250738585072014e-308", // the smallest normal
      "1e+21",
      "1.5e-7",
      "-0.30000000000000004",
      "9223372036854775807",     // bigint's ends
      "-9223372036854775808",
      "18446744073709551615",    // an unsigned 64-bit count
      "9007199254740993",        // past a double's whole numbers
      "1234.5",                  // numeric(12,2) 1234.50 as the core sends it
      "\"12345678901234567890.123\"", // numeric beyond a double: text
  };
  for (const auto cell : cells) {
    // The digits are pasted into the body as text, so the test itself never rounds them through a
    // double.
    const std::string body = R"({"result":{"columns":[{"name":"n"}],"rows":[[)" +
                             std::string(cell) + "]]}}";
    const auto message = answer_message("application/json", body);
    ASSERT_TRUE(message) << cell;
    std::string shown(cell);
    // A numeric sent as text loses its quotes in CSV, where it needs none, but keeps them in JSON
    // lines.
    if (shown.front() == '"') {
      shown = shown.substr(1, shown.size() - 2);
    }
    const json::value& answer = message->at("result");
    EXPECT_EQ(format_result(answer, Format::csv), "n\n" + shown + "\n") << cell;
    EXPECT_EQ(format_result(answer, Format::jsonl), "{\"n\":" + std::string(cell) + "}\n");
  }
  // Every quotient of the benchmarks' float8 column, as the core prints it.
  std::string rows;
  std::string expected = "n\n";
  // All 100000 quotients go into one answer, each as a row of its own: g = 1 opens with "[" and
  // later rows with ",[". The same text feeds the answer and the expected CSV, so any digit
  // changed between reading and printing shows up.
  for (int g = 1; g <= 100000; ++g) {
    const std::string text = base::to_json_text(json::value(g / 7.0));
    rows += (g > 1 ? ",[" : "[") + text + "]";
    expected += text + "\n";
  }
  const auto message = answer_message(
      "text/event-stream",
      R"(data: {"result":{"columns":[{"name":"n"}],"rows":[)" + rows + "]}}\n\n");
  ASSERT_TRUE(message);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 100001 lines.
  EXPECT_TRUE(format_result(message->at("result"), Format::csv) == expected);
}

TEST(LanxClient, AnAnswerPastTheCapFailsWithoutBeingHeld) {
  lanternix::testing::CloudStandIn server;
  // The padding alone is 5000 bytes, past the cap of 4096 set below. The body is otherwise
  // well-formed JSON.
  const std::string answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"pad":")" + std::string(5000, 'x') + R"("}})";
  server.fail("POST /mcp", lanternix::testing::CloudFault{200, answer, {}, -1});
  McpClient capped(Endpoint{server.base_url() + "/mcp", "lanx_T"}, 4096);
  // Connecting already sends a request, so the cap applies from the first answer on.
  auto refused = capped.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::failed);
  // The message gives the cap and not the size of the answer.
  EXPECT_EQ(refused.error().message,
            "Lanternix's answer is larger than 4096 bytes, more than lanx reads");
}

} // namespace
} // namespace lanternix::cli
