/*
 * Drives a core's MCP server through its method calls and over loopback HTTP: token making and
 * storage, the gate's answers, port changes, the boot's retries, the exit stop and address
 * parsing. McpCore's result() makes a method call and insists that it succeeds, while post() and
 * present() send real requests to the fixture's port. A test turns the server on with
 * mcp.configure or with the boot task before it sends requests. McpStartClash adds a socket that
 * holds the port from the start and a log that can be searched. Serving and booting run beside the
 * test's thread, so the boot tests wait for a log line, an event or a counter before they judge.
 */
#include "base/files.hpp"
#include "core/app_handlers.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/routes.hpp"
#include "core/mcp/runtime_file.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/mcp/tokens.hpp"
#include "core/tests/core_fixture.hpp"
#include "mcp/tests/http_client.hpp"
#include "testing/harness/loopback.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
using mcp::test::Sent;

struct McpCore : McpServerFixture<CoreFixture> {
  // For calls that must succeed: an error answer marks the test failed and gives back null, so the
  // message shows the method and the answer. Tests of refusals use call() and compare the raw text
  // instead.
  json::value result(const std::string& method, const std::string& params) {
    auto answer = json::parse(call(method, params));
    EXPECT_TRUE(answer.as_object().contains("result")) << method << " " << answer;
    return answer.as_object().contains("result") ? answer.at("result") : json::value();
  }
  // Works once per core while the token is valid, since create_token refuses a second personal
  // token. The spaces around the name are there for the trimming.
  std::string personal_token() {
    return std::string(
        result("mcp.tokens.create", R"({"name":"  Claude Code  "})").at("token").as_string());
  }
  // A port of 0 stands for the fixture's own port. The caller passes the Host and Authorization
  // headers itself, so a case can leave one out.
  mcp::test::Answer post(std::string path, std::vector<std::pair<std::string, std::string>> headers,
                         std::uint16_t to = 0) {
    return mcp::test::send(to ? to : port, Sent{"POST", std::move(path),
                                                R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                                std::move(headers)});
  }
  // The status of a request to the Personal address with this bearer token.
  unsigned present(const std::string& text) {
    return post("/mcp/personal",
                {{"Host", fmt::format("localhost:{}", port)}, {"Authorization", "Bearer " + text}})
        .status;
  }
  // The server on, one personal token made: its text and its id.
  std::pair<std::string, std::string> serving_personal_token() {
    result("mcp.configure", fmt::format(R"({{"port":{}}})", port));
    // The text has to be kept from the creation's answer, because the listing gives the id but no
    // text. The listing holds one token here, so its first entry is the one just made.
    std::string token = personal_token();
    return {std::move(token), std::string(result("mcp.tokens", "{}").at(0).at("id").as_string())};
  }
};

TEST_F(McpCore, TokensAreTrimmedSingleAndStoredAsHashesOnly) {
  auto made = result("mcp.tokens.create", R"({"name":"  Claude Code  ","expiresDays":2.5})");
  const std::string text(made.at("token").as_string());
  // The class lacks I, O, l, 0 and 1, as the generator's alphabet does; forty characters follow
  // the nine of the prefix.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("lanx_pat_[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz2-9]{40}")))
      << text;
  const auto& info = made.at("info");
  EXPECT_EQ(info.at("name"), "Claude Code");
  EXPECT_EQ(info.at("kind"), "mcp");
  // 2.5 is parsed as a double, and create_token takes a count of days from integers alone, so the
  // token is made without an expiry instead of being refused.
  EXPECT_EQ(info.at("expiresAt"), nullptr);
  // Twelve characters are the nine of "lanx_pat_" and the first three random ones, enough to tell
  // tokens apart in a list.
  EXPECT_EQ(info.at("prefix"), json::value(text.substr(0, 12) + "…"));
  EXPECT_EQ(info.at("workspace").at("id"), "personal");

  // The first token has no expiry and so still counts. The refusal is checked in both languages:
  // the text follows the language set at the time of the call.
  EXPECT_EQ(
      call("mcp.tokens.create", R"({"name":"Another"})"),
      R"({"error":{"code":"bad_request","message":"个人工作区可以有 1 个个人 token：先吊销现有的"}})");
  set_language_english(true);
  EXPECT_EQ(
      call("mcp.tokens.create", R"({"name":"Another"})"),
      R"({"error":{"code":"bad_request","message":"A Personal workspace has one personal access token: revoke the current one first"}})");
  // The name is checked before the one-token rule, so a name of spaces is reported as missing
  // although a token already exists.
  EXPECT_EQ(call("mcp.tokens.create", R"({"name":"   "})"),
            R"x({"error":{"code":"bad_request","message":"Name the token (e.g. Claude Code)"}})x");

  auto hashes = core->store.query("SELECT hash FROM mcp_tokens",
                                  [](const sqlite::Statement& row) { return row.column_text(0); });
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(*hashes, std::vector<std::string>{token_hash(text)});
  // The known SHA-256 of "abc" pins the algorithm and the lowercase hex form. If either changed,
  // the hashes already stored would no longer match the tokens presented.
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing on disk holds the token's text: the store, its journal and everything beside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      std::ifstream file(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(text), std::string::npos) << entry.path();
      // Skipping the nine characters of the prefix also finds a token that was stored without it.
      // The stored "prefix" member does not match, as it holds just three of the forty random
      // characters.
      EXPECT_EQ(bytes.find(text.substr(9)), std::string::npos) << entry.path();
    }
  }
  auto listed = result("mcp.tokens", "{}");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("replaced"), false);
  EXPECT_FALSE(listed.at(0).as_object().contains("token"));
  EXPECT_EQ(result("mcp.tokens.revoke",
                   R"({"id":)" + json_quoted(std::string(info.at("id").as_string())) + "}"),
            json::object{});
  EXPECT_EQ(result("mcp.tokens", "{}").as_array().size(), 0u);
}

// Runs one server through the cases in order, then checks the use stamp, revocation and the
// metadata documents. The later steps rely on the token and the expired row made at the start.
TEST_F(McpCore, TheGateAnswersEachCaseWithItsChallenge) {
  set_language_english(true);
  result("mcp.configure", fmt::format(R"({{"port":{}}})", port));
  const std::string token = personal_token();
  // An expired token of another name, written as the store holds one.
  const std::string expired = new_token_text(personal_token_prefix);
  // Inserted directly because create_token sets an expiry only for a positive number of days, so
  // it cannot make one that is already past. The hash column must hold the hash of the text
  // presented below, or the lookup would miss the row and the expiry would not be tested.
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO mcp_tokens (id, hash, data) VALUES (?, ?, ?)", "old", token_hash(expired),
      R"({"id":"old","name":"Old","kind":"mcp","workspaceId":"personal","expiresAt":"2020-01-01T00:00:00+00:00"})"));
  const std::string host = fmt::format("localhost:{}", port);
  struct Case {
    std::string path;
    std::optional<std::string> token;
    unsigned status;
    std::string challenge;
    std::string message;
  };
  const std::string unauthorized = "Unauthorized: missing or invalid Lanternix token";
  const std::string metadata = fmt::format(
      R"(Bearer resource_metadata="http://{}/.well-known/oauth-protected-resource/mcp/personal", scope="lanternix:read lanternix:write")",
      host);
  // A request without a token gets the bare challenge; one with a token that is unknown or expired
  // also gets error="invalid_token". A valid token at another workspace's address is a 403 without
  // a challenge, since the token itself is good.
  const std::vector<Case> cases = {
      {"/mcp", std::nullopt, 401, R"(Bearer realm="lanternix")", unauthorized},
      {"/mcp/personal", std::nullopt, 401, metadata, unauthorized},
      {"/mcp", token, 200, "<none>", ""},
      {"/mcp/personal", token, 200, "<none>", ""},
      {"/mcp/t/some-team", token, 403, "<none>",
       "This token isn't for this address: see each workspace's address in Settings → MCP"},
      {"/mcp/personal", expired, 401, metadata + R"(, error="invalid_token")", unauthorized},
      {"/mcp", "lanx_eph_whatever", 401, R"(Bearer realm="lanternix", error="invalid_token")",
       unauthorized},
  };
  for (const auto& each : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
    if (each.token) {
      headers.emplace_back("Authorization", "Bearer " + *each.token);
    }
    auto answer = post(each.path, headers);
    EXPECT_EQ(answer.status, each.status) << each.path;
    EXPECT_EQ(answer.header("WWW-Authenticate"), each.challenge) << each.path;
    if (each.status != 200) {
      EXPECT_EQ(json::parse(answer.body).at("error").at("message"), json::value(each.message))
          << each.path;
      EXPECT_EQ(json::parse(answer.body).at("error").at("code"), -32001) << each.path;
    } else {
      // Pins the size of the tool list, so adding or removing a tool means changing this number.
      EXPECT_EQ(json::parse(answer.body).at("result").at("tools").as_array().size(), 7u);
    }
  }
  // The token's use is stamped.
  auto listed = result("mcp.tokens", "{}");
  // The listing has two tokens, newest first, and expired ones are not left out. The row "old" was
  // inserted last and comes first, so the used token is found by its id and not by position.
  auto used = std::find_if(listed.as_array().begin(), listed.as_array().end(),
                           [](const json::value& each) { return each.at("id") != "old"; });
  ASSERT_NE(used, listed.as_array().end());
  EXPECT_TRUE(used->at("lastUsedAt").is_string());
  // A revoked token is refused at its next request: nothing on the way keeps a copy of it.
  result("mcp.tokens.revoke",
         R"({"id":)" + json_quoted(std::string(used->at("id").as_string())) + "}");
  auto revoked = post("/mcp/personal", {{"Host", host}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(revoked.status, 401u);
  EXPECT_EQ(revoked.header("WWW-Authenticate"), metadata + R"(, error="invalid_token")");

  // Sent without a token: a client reads this document to learn where to get one, so the gate must
  // not stand in front of it.
  auto document = mcp::test::send(
      port,
      Sent{"GET", "/.well-known/oauth-protected-resource/mcp/personal", "", {{"Host", host}}});
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.body,
            fmt::format(R"({{"resource":"http://{}/mcp/personal","authorization_servers":["{}"],)"
                        R"("scopes_supported":["lanternix:read","lanternix:write"],)"
                        R"("bearer_methods_supported":["header"],)"
                        R"x("resource_name":"Lanternix · Personal (this computer)"}})x",
                        host, oauth_issuer()));
  // The plain /mcp address has no metadata document, which agrees with its challenge naming a
  // realm and no document.
  EXPECT_EQ(
      mcp::test::send(port, Sent{"GET", "/.well-known/oauth-protected-resource/mcp", ""}).body,
      R"({"error":"not_found"})");
}

// Every request that presents the token stamps it, however close together; the stamp is written
// off the request's path, and a listing or the token's reading writes what waits first, as does
// the core's stop. An unknown token changes nothing.
TEST_F(McpCore, EveryLookupStampsItsToken) {
  const auto served = serving_personal_token();
  const std::string& token = served.first;
  const std::string& id = served.second;
  // Goes through list_tokens, which writes the waiting stamps first, so calling this changes what
  // the store holds.
  auto listed = [&] { return result("mcp.tokens", "{}").at(0).at("lastUsedAt"); };
  // Reads the row directly and writes nothing first, so it shows what has really reached the
  // store. A stamp still waiting in the backlog is not seen here.
  auto stored = [&] {
    auto rows = core->store.query(
        "SELECT json_extract(data, '$.lastUsedAt') FROM mcp_tokens WHERE id = ?",
        [](const sqlite::Statement& row) { return row.column_text(0); }, id);
    return rows && !rows->empty() ? json::value(rows->front()) : json::value(nullptr);
  };
  EXPECT_EQ(listed(), nullptr);

  EXPECT_EQ(present(token), 200u);
  const json::value first = listed();
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(present(token), 200u);
  // load_token writes the waiting stamp by itself, so this reading needs no listing before it. The
  // comparison below holds because the time texts are fine enough to differ between two requests.
  const json::value second = load_token(*core, id).value().at("lastUsedAt");
  EXPECT_NE(second, first);
  EXPECT_EQ(listed(), second);
  EXPECT_EQ(stored(), second);
  // One added character gives another hash, so no row is found and there is nothing to stamp.
  EXPECT_EQ(present(token + "x"), 401u);
  EXPECT_EQ(listed(), second);

  EXPECT_EQ(present(token), 200u);
  // The third request's stamp is still to be accounted for when the core stops, and get() waits
  // until the stop has ended. Afterwards stored() is used and not listed(), as a listing would
  // write the stamp itself and prove nothing about the stop.
  boost::asio::co_spawn(pool, stop_core(core), boost::asio::use_future).get();
  EXPECT_NE(stored(), second);
  EXPECT_TRUE(stored().is_string());
  core.reset(); // stopped already
}

// The gate reads the token on a read connection: a request is admitted while a writer holds
// the store in an open transaction, and the stamp it leaves is written once the writer is done.
TEST_F(McpCore, ATokenIsAdmittedWhileAWriterHoldsTheStore) {
  const auto served = serving_personal_token();
  const std::string& token = served.first;
  const std::string& id = served.second;
  {
    auto writing = core->store.lock();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
    // Together with the held store lock it would block a gate that used the writing connection.
    ASSERT_TRUE(writing->execute("BEGIN IMMEDIATE"));
    EXPECT_EQ(present(token), 200u);
    EXPECT_EQ(present(token + "x"), 401u);
    ASSERT_TRUE(writing->execute("COMMIT"));
  }
  // Read after the block has ended, since load_token first writes the waiting stamps and needs the
  // writer to be done.
  EXPECT_TRUE(load_token(*core, id).value().at("lastUsedAt").is_string());
}

// One server goes through three states: serving on its port, asked to move to a port that is
// taken, and switched off. At each state the answer, the settings and the socket must agree.
TEST_F(McpCore, ConfigureFollowsTheSettingsAndPutsATakenPortBack) {
  set_language_english(true);
  auto status = result("mcp.configure", fmt::format(R"({{"port":{}}})", port));
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("port"), port);
  EXPECT_EQ(status.at("error"), nullptr);
  EXPECT_EQ(status.at("addresses").at(0).at("url"),
            json::value(fmt::format("http://127.0.0.1:{}/mcp/personal", port)));
  // The 405 shows that the server is up and answering, and it needs no token.
  EXPECT_EQ(mcp::test::send(port, Sent{"GET", "/mcp"}).status, 405u);

  // The runtime file: 0600 in a 0700 folder, with the bound port and this program's version.
  struct stat file_mode {};
  struct stat folder_mode {};
  ASSERT_EQ(::stat(runtime.c_str(), &file_mode), 0);
  ASSERT_EQ(::stat(runtime.parent_path().c_str(), &folder_mode), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(file_mode.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_mode.st_mode & 0777, 0700u);
  auto written = json::parse(base::read_file(runtime).value());
  EXPECT_EQ(written.at("port"), port);
  EXPECT_EQ(written.at("version"), json::value(program_version()));
  // The doubled braces are fmt's escape: the file holds a literal {teamId} for the reader to fill
  // in.
  EXPECT_EQ(written.at("teamUrlTemplate"),
            json::value(fmt::format("http://127.0.0.1:{}/mcp/t/{{teamId}}", port)));

  // Another program holds a port: the call answers port_in_use and the old port serves again.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor holds it until the end of the
  // test, so the call below is certain to find it taken.
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto held = holder.local_endpoint().port();
  EXPECT_EQ(
      call("mcp.configure", fmt::format(R"({{"port":{}}})", held)),
      fmt::format(R"({{"error":{{"code":"port_in_use","message":"Port {} is in use"}}}})", held));
  // The refused port must not stay in the settings, or the next start would try it again.
  EXPECT_EQ(load_prefs(core->store).mcp_port, port);
  EXPECT_EQ(result("mcp.status", "{}").at("running"), true);
  EXPECT_EQ(mcp::test::send(port, Sent{"GET", "/mcp"}).status, 405u);

  auto off = result("mcp.configure", R"({"enabled":false})");
  EXPECT_EQ(off.at("running"), false);
  EXPECT_EQ(off.at("enabled"), false);
  // Switching off also removes the runtime file, so local programs are not sent to a closed port.
  EXPECT_FALSE(std::filesystem::exists(runtime));
  EXPECT_FALSE(lanternix::testing::port_accepts(port));
  EXPECT_EQ(load_prefs(core->store).mcp_enabled, false);
  // A port the settings cannot hold is refused, not ignored.
  EXPECT_NE(call("mcp.configure", R"({"port":70000})").find(R"("code":"bad_request")"),
            std::string::npos);
}

// Keeps the log's lines, so that a test can wait for one.
class KeptLog : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Takes the mutex of base_sink, under which sink_it_ runs, because the boot logs from a pool
  // thread while the test searches.
  bool holds(std::string_view text) {
    std::lock_guard lock(mutex_);
    return kept_.find(text) != std::string::npos;
  }

protected:
  // Called by base_sink with its mutex already held, so locking here again would deadlock. The raw
  // payload is kept, without time or level, so that a test can search for the plain message.
  void sink_it_(const spdlog::details::log_msg& message) override {
    kept_.append(message.payload.data(), message.payload.size());
    kept_ += '\n';
  }
  void flush_() override {}

private:
  std::string kept_;
};

// The boot finds the user-facing server's port taken, by a Lanternix that is still quitting or
// by another program for good: it tries again for a few seconds, and only the outcome is shown.
struct McpStartClash : McpCore {
  McpStartClash() {
    set_language_english(true);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("kept", log));
  }
  // The default logger belongs to the whole process, so it is put back for the tests that follow.
  ~McpStartClash() override { spdlog::set_default_logger(earlier_logger); }

  // The payload of the first "mcp" event, the end of the boot's configuration.
  json::value configured() {
    const std::string line = sink->wait_for({"mcp"});
    return line.empty() ? json::value() : json::parse(line.substr(4));
  }

  // Initialised before the constructor's body replaces the default logger, so it holds the one to
  // restore.
  std::shared_ptr<spdlog::logger> earlier_logger = spdlog::default_logger();
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  boost::asio::io_context io;
  // Bound before a test starts the boot, so the first try must fail. It is optional so that a test
  // can free the port midway, and it stands after io so that it is destroyed first.
  std::optional<boost::asio::ip::tcp::acceptor> holder{
      std::in_place, io,
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)};
};

TEST_F(McpStartClash, APortFreedWhileTheBootTriesIsTaken) {
  mcp_boot_task().start(core, pool.get_executor());
  const std::string trying = fmt::format("mcp port {} is in use; trying again", port);
  // Waits up to 3000 times 10 ms, thirty seconds, for the first failed try. Freeing the port
  // earlier could let the boot succeed at once, and the retry would go untested.
  for (int tries = 0; tries < 3000 && !log->holds(trying); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log->holds(trying));
  holder.reset();
  const json::value status = configured();
  EXPECT_EQ(status.at("running"), true) << status;
  EXPECT_EQ(status.at("error"), nullptr) << status;
  EXPECT_TRUE(lanternix::testing::port_accepts(port));
  EXPECT_EQ(std::ranges::count(sink->names(), "mcp"), 1) << "no failure was shown on the way";
}

TEST_F(McpStartClash, APortHeldForGoodEndsInTheTakenPortText) {
  mcp_boot_task().start(core, pool.get_executor());
  // The holder is kept to the end, so the event comes when the boot gives up. The log line checked
  // next shows that it did try again before that.
  const json::value status = configured();
  EXPECT_TRUE(log->holds(fmt::format("mcp port {} is in use; trying again", port)));
  EXPECT_EQ(status.at("running"), false) << status;
  EXPECT_EQ(status.at("error"),
            json::value(fmt::format("Port {} is in use — choose another in Settings", port)));
}

// At the end of the program both servers stop before the workers do: neither port accepts any
// more and the clients' idle kept-alive connections are closed, not left hanging.
TEST_F(McpCore, TheExitStopClosesBothServersAndTheirIdleConnections) {
  result("mcp.configure", fmt::format(R"({{"port":{}}})", port));
  // The counter is read before the boot task starts; read later, it might already include the
  // change that the loop waits for.
  const auto configured_before = core->mcp.configured.get().value;
  mcp_boot_task().start(core, pool.get_executor());
  // The boot task starts the agent's server, then restarts the user-facing one: a connection
  // made before that restart ends would be reset by it, so wait for the reconfiguration's end.
  for (int tries = 0; tries < 2000 && core->mcp.configured.get().value == configured_before;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::uint16_t agent_port = 0;
  {
    // The server pointer is shared with the boot's thread, so the port is copied under the mutex.
    // A missing server gives 0, which the next check reports.
    std::lock_guard lock(core->mcp.mutex);
    agent_port = core->mcp.agent_server ? core->mcp.agent_server->port() : 0;
  }
  ASSERT_NE(agent_port, 0u);
  ASSERT_TRUE(lanternix::testing::port_accepts(port));

  namespace http = boost::beast::http;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::beast::tcp_stream>> idle;
  for (const std::uint16_t each : {port, agent_port}) {
    auto& stream = *idle.emplace_back(std::make_unique<boost::beast::tcp_stream>(io));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), each));
    // 11 is HTTP/1.1, where a connection stays open unless one side says otherwise. Once the 405
    // is read in full, the connection is idle, as the stop must find it.
    http::request<http::string_body> request{http::verb::get, "/mcp", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    ASSERT_EQ(answer.result_int(), 405u) << each;
    ASSERT_TRUE(answer.keep_alive()) << each;
  }

  EXPECT_TRUE(stop_core_before_exit(core, pool.get_executor(), std::chrono::seconds(30)));
  for (const std::uint16_t each : {port, agent_port}) {
    EXPECT_FALSE(lanternix::testing::port_accepts(each)) << each;
  }
  for (auto& stream : idle) {
    char byte = 0;
    boost::system::error_code error;
    // Blocks until the server closes its end. An orderly close gives eof, while a reset would give
    // another error and fail the check.
    stream->socket().read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
  }
}

TEST(McpRoutes, AddressesParse) {
  struct Case {
    std::string path;
    std::optional<std::string> parsed;
  };
  // Trailing slashes are ignored, even two of them. A team address needs exactly one segment after
  // /mcp/t/, and /mcpx shows that the match is by whole segments and not by prefix.
  const std::vector<Case> cases = {
      {"/mcp", "root"},
      {"/mcp/", "root"},
      {"/mcp/personal/", "personal"},
      {"/mcp/personal//", "personal"},
      {"/mcp/t/x/", "team x"},
      {"/mcp/t/", std::nullopt},
      {"/mcp/t/x/y", std::nullopt},
      {"/mcpx", std::nullopt},
  };
  for (const auto& each : cases) {
    auto route = parse_mcp_route(each.path);
    // The route is turned into one text, so that kind and team segment are compared together; it
    // stays empty when the path does not parse.
    std::optional<std::string> shown;
    if (route) {
      shown = route->kind == McpRoute::Kind::root       ? "root"
              : route->kind == McpRoute::Kind::personal ? "personal"
                                                        : "team " + route->segment;
    }
    EXPECT_EQ(shown, each.parsed) << each.path;
  }
}

} // namespace
} // namespace lanternix::core::test
