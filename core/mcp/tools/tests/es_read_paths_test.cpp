// Elasticsearch and OpenSearch requests on the read paths, against stand-ins that log every
// request and write whatever reaches them: in a protected environment the window runs a read
// without a question and asks before a write, the query tool with a read-only token answers a
// read and refuses a write, and no write of either reaches the server.
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "testing/peers/elastic/es_standin.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
using lanternix::testing::EsStandIn;
using lanternix::testing::EsStandInOptions;
using lanternix::testing::EsStandInRequest;

// One line per way a write used to pass for a read.
const std::vector<std::string> es_writes = {
    "POST /_search/_doc/1 {\"level\":\"x\"}",
    "GET /logs/%5Fupdate/1 {\"doc\":{\"level\":\"x\"}}",
    "GET /logs/_search/../_delete_by_query {\"query\":{\"match_all\":{}}}",
    "GET //logs//_bulk\n{\"delete\":{\"_id\":\"1\"}}",
    "GET /logs/_update_by_query {\"script\":\"ctx._source.level = 'x'\"}",
    "POST /logs/_msearch\n{}\n{}\n{\"delete\":{\"_index\":\"logs\",\"_id\":\"1\"}}\n{}",
    "GET /logs/_doc/1?refresh=true",
};

struct EsRead {
  std::string text;
  std::string sent; // the target the server receives
};

const std::vector<EsRead> es_reads = {
    {"GET /logs/_search", "/logs/_search"},
    {"POST /logs/_search/../_count {\"query\":{\"match_all\":{}}}", "/logs/_count"},
    {"GET /logs/_doc/1", "/logs/_doc/1"},
    {"HEAD /logs", "/logs"},
    {"GET /_cat/indices?format=json", "/_cat/indices?format=json"},
    {"GET /logs/_mapping", "/logs/_mapping"},
    {"GET /logs/_field_caps?fields=*", "/logs/_field_caps?fields=*"},
};

// What the write preview reads before the window asks: counts, and whether a document exists.
bool es_preview_read(const EsStandInRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  return path.ends_with("/_count") ||
         (request.method == "HEAD" && path.find("/_doc/") != std::string::npos);
}

struct EsReadPaths : ToolsFixture {
  void SetUp() override {
    set_language_english(true);
    new_env("prod", true);
    start_server();
    new_token(R"("readOnly":true)");
  }

  // A stand-in holding the index logs, its connection saved and opened.
  void serve(const EsStandInOptions& options) {
    peer = std::make_unique<EsStandIn>(options);
    peer->add_document("logs", "1", R"({"level":"info"})");
    peer->add_document("logs", "2", R"({"level":"error"})");
    conn_id = save_conn(R"("name":"search","kind":"elastic","host":"127.0.0.1","tls":"disable",)"
                        R"("port":)" +
                            std::to_string(peer->port()),
                        "");
    ASSERT_TRUE(run(conn_id, "GET /")) << options.distribution;
    documents = peer->documents("logs");
  }

  void expect_nothing_written(const std::string& line) {
    EXPECT_EQ(peer->documents("logs"), documents) << line;
    for (const auto& request : peer->requests()) {
      EXPECT_TRUE(es_preview_read(request))
          << line << " sent " << request.method << " " << request.target;
    }
  }

  std::unique_ptr<EsStandIn> peer;
  std::string conn_id;
  std::vector<std::pair<std::string, json::object>> documents;
};

std::vector<EsStandInOptions> es_distributions() {
  EsStandInOptions open_search;
  open_search.version = "2.11.0";
  open_search.distribution = "opensearch";
  return {EsStandInOptions{}, open_search};
}

TEST_F(EsReadPaths, TheWindowAsksBeforeEveryWriteAndRunsEveryReadAtOnce) {
  for (const auto& options : es_distributions()) {
    serve(options);
    for (const auto& line : es_writes) {
      peer->clear_log();
      auto asked = run(conn_id, line);
      ASSERT_FALSE(asked) << line;
      ASSERT_EQ(asked.error().code, "needs_confirm") << line << ": " << error_text(asked);
      const auto& statements = asked.error().data->at("statements").as_array();
      ASSERT_EQ(statements.size(), 1u) << line;
      EXPECT_EQ(statements[0].at("write"), true) << line;
      expect_nothing_written(line);
    }
    for (const auto& line : es_reads) {
      peer->clear_log();
      auto read = run(conn_id, line.text);
      ASSERT_TRUE(read) << line.text << ": " << error_text(read);
      EXPECT_EQ(read->at("account"), "read") << line.text;
      ASSERT_EQ(peer->requests().size(), 1u) << line.text;
      EXPECT_EQ(peer->requests()[0].target, line.sent) << line.text;
    }
  }
}

TEST_F(EsReadPaths, TheQueryToolRefusesEveryWriteAndAnswersEveryRead) {
  for (const auto& options : es_distributions()) {
    serve(options);
    for (const auto& line : es_writes) {
      peer->clear_log();
      EXPECT_EQ(refusal_of("query", arguments(conn_id, line)),
                "read_only: query only runs reads; use execute for writes (the user approves "
                "them)")
          << line;
      EXPECT_TRUE(peer->requests().empty()) << line;
      expect_nothing_written(line);
    }
    for (const auto& line : es_reads) {
      peer->clear_log();
      answer_of("query", arguments(conn_id, line.text));
      ASSERT_EQ(peer->requests().size(), 1u) << line.text;
      EXPECT_EQ(peer->requests()[0].target, line.sent) << line.text;
    }
  }
}

// A scroll, a point in time or an async search another client opened: the window asks before
// continuing it and the query tool refuses, so its pages stay unread and its life as it was; the
// ones this connection's own runs opened are answered on both.
TEST_F(EsReadPaths, OnlyTheConnectionsOwnSearchContextsAreContinued) {
  for (const auto& options : es_distributions()) {
    serve(options);
    const std::string scroll = peer->open_context("scroll", "logs");
    const std::string pit = peer->open_context("pit", "logs");
    const std::string async = peer->open_context("async", "logs");
    const std::vector<std::string> others = {
        "POST /_search/scroll {\"scroll\":\"1s\",\"scroll_id\":\"" + scroll + "\"}",
        "GET /_search/scroll/" + scroll + "?scroll=1s",
        "POST /_search {\"pit\":{\"id\":\"" + pit + "\",\"keep_alive\":\"1s\"}}",
        "GET /_async_search/" + async + "?keep_alive=1s",
        "GET /_async_search/status/" + async,
    };
    for (const auto& line : others) {
      peer->clear_log();
      auto asked = run(conn_id, line);
      ASSERT_FALSE(asked) << line;
      EXPECT_EQ(asked.error().code, "needs_confirm") << line << ": " << error_text(asked);
      EXPECT_EQ(refusal_of("query", arguments(conn_id, line)),
                "read_only: query only runs reads; use execute for writes (the user approves "
                "them)")
          << line;
      expect_nothing_written(line);
      EXPECT_TRUE(peer->requests_to("/_search").empty()) << line;
      EXPECT_TRUE(peer->requests_to("/_async_search").empty()) << line;
    }
    for (const auto& id : {scroll, pit, async}) {
      EXPECT_EQ(peer->context(id)->served, 0u) << id;
      EXPECT_EQ(peer->context(id)->keep_alive, "1m") << id;
    }

    // The reply's member `key` of the one request of a read the window ran.
    const auto opened_by_window = [&](const std::string& line, const std::string& key) {
      auto read = run(conn_id, line);
      EXPECT_TRUE(read) << line << ": " << error_text(read);
      if (!read)
        return std::string();
      const auto& reply = read->at("results").at(0).at("docs").at(0);
      return std::string(reply.at(key).as_string());
    };
    const bool opensearch = options.distribution == "opensearch";
    const std::string own_scroll =
        opened_by_window("POST /logs/_search?scroll=1m {\"size\":1}", "_scroll_id");
    const std::string own_pit =
        opensearch ? opened_by_window("POST /logs/_search/point_in_time?keep_alive=1m", "pit_id")
                   : opened_by_window("POST /logs/_pit?keep_alive=1m", "id");
    const std::string own_async = opened_by_window("POST /logs/_async_search", "id");
    const std::vector<std::string> own = {
        "POST /_search/scroll {\"scroll\":\"1m\",\"scroll_id\":\"" + own_scroll + "\"}",
        "POST /_search {\"pit\":{\"id\":\"" + own_pit + "\",\"keep_alive\":\"2m\"}}",
        "GET /_async_search/" + own_async + "?keep_alive=2m",
        "GET /_async_search/status/" + own_async,
    };
    for (const auto& line : own) {
      auto read = run(conn_id, line);
      ASSERT_TRUE(read) << line << ": " << error_text(read);
      EXPECT_EQ(read->at("account"), "read") << line;
      answer_of("query", arguments(conn_id, line));
    }
    EXPECT_EQ(peer->context(own_scroll)->served, 2u);
    EXPECT_EQ(peer->context(own_pit)->keep_alive, "2m");
    EXPECT_EQ(peer->context(own_async)->keep_alive, "2m");
  }
}

} // namespace
} // namespace lanternix::core::test
