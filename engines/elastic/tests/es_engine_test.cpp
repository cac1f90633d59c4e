// Connect, runs and the other engine operations against the stand-in, and the TLS path with a
// pinned certificate.
#include "base/json_text.hpp"
#include "engines/classify.hpp"
#include "engines/elastic/ops.hpp"
#include "engines/elastic/run.hpp"
#include "engines/elastic/tests/es_test_util.hpp"
#include "engines/engine.hpp"
#include "engines/listing.hpp"
#include "engines/run.hpp"
#include "testing/harness/test_ca.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using es_test::client_for;
using es_test::connect_now;
using es_test::error_text;
using es_test::params_for;
using es_test::run;
using testing::EsStandIn;
using testing::EsStandInAnswer;
using testing::EsStandInOptions;

std::string compact(const json::value& value) {
  return base::to_json_text(value);
}

EngineResult<std::vector<StatementResult>> run_text(const EsClient& client, std::string text,
                                                    RunOptions options = {}) {
  return run(es_run(client, std::move(text), options));
}

TEST(EsConnect, LearnsTheServer) {
  struct Case {
    EsStandInOptions options;
    std::string version;
    std::uint32_t major;
    bool opensearch;
    bool vector;
  };
  EsStandInOptions elastic;
  EsStandInOptions open_search;
  open_search.version = "2.11.0";
  open_search.distribution = "opensearch";
  EsStandInOptions old;
  old.version = "7.17.3";
  for (const auto& c :
       {Case{elastic, "8.11.1", 8, false, true}, Case{open_search, "2.11.0", 2, true, false},
        Case{old, "7.17.3", 7, false, false}}) {
    EsStandIn peer(c.options);
    auto connected = connect_now(params_for(peer));
    ASSERT_TRUE(connected.has_value()) << error_text(connected.error());
    EXPECT_EQ(connected->version, c.version);
    EXPECT_EQ(connected->major, c.major);
    EXPECT_EQ(connected->client.opensearch, c.opensearch);
    EXPECT_EQ(connected->caps.at("vector"), c.vector);
    EXPECT_EQ(connected->caps.contains("opensearch"), c.opensearch);
    EXPECT_TRUE(connected->caps.at("field_caps"));
    EXPECT_FALSE(connected->caps.at("transactions"));
    EXPECT_EQ(connected->tls, tls_none());
    EXPECT_EQ(connected->client.base_url, "http://127.0.0.1:" + std::to_string(peer.port()));
  }
  const EsServerFacts bare = es_server_facts(json::parse(R"({"tagline":"x"})"));
  EXPECT_EQ(bare.version, "0.0");
  EXPECT_EQ(bare.major, 0u);
  EXPECT_FALSE(bare.caps.at("vector"));
}

TEST(EsConnect, TheSharedHandleClassifiesRunsAndLists) {
  EsStandIn peer;
  peer.create_index("books");
  peer.add_document("books", "1", R"({"title": "Dune"})");
  auto handle = run(connect(params_for(peer)));
  ASSERT_TRUE(handle) << error_text(handle.error());
  EXPECT_EQ((*handle)->kind, EngineKind::Elastic);
  auto batch = run(classify_statements(*handle, "GET books/_search\nDELETE books"));
  ASSERT_TRUE(batch) << error_text(batch.error());
  ASSERT_EQ(batch->statements.size(), 2u);
  EXPECT_FALSE(batch->statements[0].write);
  EXPECT_TRUE(batch->statements[1].write);
  auto results = run(run_statements(*handle, "", "GET books/_search", {}, {}));
  ASSERT_TRUE(results) << error_text(results.error());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().rows.size(), 1u);
  auto objects = run(list_objects(*handle, ""));
  ASSERT_TRUE(objects) << error_text(objects.error());
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->front().name, "books");
  EXPECT_EQ(objects->front().kind, "index");
}

TEST(EsConnect, Credentials) {
  EsStandInOptions options;
  options.user = "elastic";
  options.password = "s3cret";
  options.api_key = "a2V5OnNlY3JldA==";
  EsStandIn peer(options);

  ConnParams basic = params_for(peer);
  basic.user = "elastic";
  basic.password = "s3cret";
  ASSERT_TRUE(connect_now(basic).has_value());
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Basic ZWxhc3RpYzpzM2NyZXQ=");

  ConnParams keyed = params_for(peer);
  keyed.user = "elastic";
  keyed.password = "wrong";
  keyed.options = json::object{{"apiKey", "a2V5OnNlY3JldA=="}};
  ASSERT_TRUE(connect_now(keyed).has_value());
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "ApiKey a2V5OnNlY3JldA==");

  ConnParams wrong = params_for(peer);
  wrong.user = "elastic";
  wrong.password = "wrong";
  auto refused = connect_now(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Auth);
  EXPECT_EQ(refused.error().text, "security_exception: unable to authenticate user for REST "
                                  "request [/] (401)");

  ConnParams bad_key = params_for(peer);
  bad_key.options = json::object{{"apiKey", "line\r\nX-Injected: 1"}};
  peer.clear_log();
  EXPECT_EQ(error_text(connect_now(bad_key).error()), "connect failed: invalid API key");
  EXPECT_TRUE(peer.requests().empty());

  EXPECT_EQ(es_authorization(params_for(peer)).value(), std::nullopt);
}

TEST(EsConnect, RefusalsAndSchemes) {
  EsStandIn peer;
  EsStandInAnswer unavailable;
  unavailable.status = 503;
  unavailable.content_type = "";
  peer.answer("GET", "/", unavailable);
  EXPECT_EQ(error_text(connect_now(params_for(peer)).error()),
            "connect failed: HTTP 503 Service Unavailable");

  ConnParams plain_required = params_for(peer);
  plain_required.tls_mode = TlsMode::Require;
  plain_required.options = json::object{{"scheme", "http"}};
  peer.clear_log();
  EXPECT_EQ(connect_now(plain_required).error().kind, EngineErrorKind::TlsRequired);
  EXPECT_TRUE(peer.requests().empty());

  ConnParams https = params_for(peer);
  https.tls_mode = TlsMode::Prefer;
  https.options = json::object{{"scheme", "HTTPS"}};
  EXPECT_EQ(error_text(connect_now(https).error()),
            "connect failed: https was requested but the server does not speak TLS");

  EXPECT_EQ(es_base_url(false, "::1", 9200), "http://[::1]:9200");
  EXPECT_EQ(es_base_url(true, "[::1]", 9200), "https://[::1]:9200");
  EXPECT_EQ(es_base_url(false, "es.example", 80), "http://es.example:80");
}

void add_shop(EsStandIn& peer) {
  peer.create_index("orders", R"({"properties":{"status":{"type":"keyword"},
      "total":{"type":"long"},"note":{"type":"text"}}})");
  peer.add_document("orders", "1", R"({"status":"paid","total":12})");
  peer.add_document("orders", "2", R"({"status":"open","total":9007199254740993,"tags":["a"]})");
  peer.add_document("orders", "3", R"({"status":"paid","note":"gift","meta":{"x":1}})");
}

TEST(EsRun, HitsBecomeRows) {
  EsStandIn peer;
  add_shop(peer);
  const EsClient client = client_for(peer);
  RunOptions options;
  options.max_rows = 2;
  auto results =
      run_text(client, "GET /orders/_search\n{\"size\": 50000, \"sort\": [\"_doc\"]}", options);
  ASSERT_TRUE(results.has_value()) << error_text(results.error());
  ASSERT_EQ(results->size(), 1u);
  const StatementResult& result = results->front();
  EXPECT_EQ(json::parse(peer.requests_to("/orders/_search").back().body).at("size"), 3);
  std::vector<std::string> names;
  for (const auto& column : result.columns) {
    names.push_back(column.name + ":" + column.type_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_index:keyword", "_id:keyword", "_score:float",
                                             "status:source", "total:source", "tags:source"}));
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(compact(json::value_from(result.rows[0])), R"(["orders","1",1,"paid",12,null])");
  EXPECT_EQ(compact(json::value_from(result.rows[1])),
            R"(["orders","2",1,"open","9007199254740993","[\"a\"]"])");
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.total, 3u);
  EXPECT_FALSE(result.write);
  EXPECT_EQ(result.affected, std::nullopt);
  ASSERT_TRUE(result.docs.has_value());
  EXPECT_EQ(result.docs->at(0).at("hits").at("hits").as_array().size(), 3u);
  EXPECT_EQ(result.statement, "GET /orders/_search\n{\"size\": 50000, \"sort\": [\"_doc\"]}");

  // Small sizes, scrolls and bodiless searches go out unchanged.
  peer.clear_log();
  ASSERT_TRUE(run_text(client, "GET /orders/_search {\"size\": 2}", options).has_value());
  ASSERT_TRUE(run_text(client, "GET /orders/_search", options).has_value());
  EXPECT_EQ(peer.requests()[0].body, R"({"size":2})");
  EXPECT_EQ(peer.requests()[1].body, "");
  const EsRequest scroll =
      parse_es_requests("POST /_search/scroll {\"size\": 50000, \"scroll_id\": \"x\"}").value()[0];
  EXPECT_EQ(std::get<json::value>(es_capped_body(scroll, 2)).at("size"), 50000);
}

TEST(EsRun, QueriesReachTheServer) {
  EsStandIn peer;
  add_shop(peer);
  peer.add_document("orders", "4", R"({"status":"paid","total":30})");
  peer.add_document("orders", "5", R"({"status":"paid","total":20})");
  const EsClient client = client_for(peer);
  const auto ids = [&](std::string body) {
    auto results = run_text(client, "GET /orders/_search\n" + body);
    EXPECT_TRUE(results.has_value()) << (results ? "" : error_text(results.error()));
    std::vector<std::string> found;
    for (const auto& row : results ? results->front().rows : std::vector<Row>()) {
      found.emplace_back(row.at(1).as_string());
    }
    return found;
  };
  EXPECT_EQ(ids(R"({"query":{"bool":{"filter":[{"term":{"status":"paid"}},
      {"range":{"total":{"gte":12,"lt":30}}}]}},"sort":[{"total":"desc"}]})"),
            (std::vector<std::string>{"5", "1"}));
  EXPECT_EQ(ids(R"({"query":{"match_phrase":{"note":"gift"}}})"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(ids(R"({"sort":[{"total":{"order":"asc"}}],"from":1,"size":2})"),
            (std::vector<std::string>{"5", "4"}));
  auto counted = run_text(client, "GET /orders/_search {\"size\":0,\"track_total_hits\":2}");
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->front().total, 2u);
  EXPECT_TRUE(counted->front().rows.empty());
}

TEST(EsRun, WritesAndOtherReplies) {
  EsStandIn peer;
  add_shop(peer);
  EsStandInAnswer text;
  text.content_type = "text/plain";
  text.body = "green open orders";
  peer.answer("GET", "/_cat/indices", text);
  const EsClient client = client_for(peer);
  auto results = run_text(
      client, "PUT /orders/_doc/9 {\"status\":\"new\"}\n"
              "POST /_bulk\n{\"index\":{\"_index\":\"orders\",\"_id\":\"7\"}}\n"
              "{\"status\":\"a\"}\n{\"delete\":{\"_index\":\"orders\",\"_id\":\"1\"}}\n"
              "{\"delete\":{\"_index\":\"orders\",\"_id\":\"missing\"}}\n"
              "POST /orders/_delete_by_query {\"query\":{\"term\":{\"status\":\"paid\"}}}\n"
              "HEAD /orders\nHEAD /nope\nGET /_cat/indices");
  ASSERT_TRUE(results.has_value()) << error_text(results.error());
  ASSERT_EQ(results->size(), 6u);
  EXPECT_EQ(results->at(0).affected, 1u);
  EXPECT_TRUE(results->at(0).write);
  EXPECT_EQ(results->at(1).affected, 3u);
  EXPECT_EQ(results->at(2).affected, 1u); // document 3: document 1 went in the bulk
  EXPECT_EQ(results->at(3).text, "200 - OK");
  EXPECT_FALSE(results->at(3).docs.has_value());
  EXPECT_FALSE(results->at(3).write);
  EXPECT_EQ(results->at(4).text, "404 - Not Found");
  EXPECT_EQ(results->at(5).text, "green open orders");
  EXPECT_FALSE(results->at(5).docs.has_value());

  // A 404 without an "error" member still fails the run, with the request's position.
  auto missing = run_text(client, "GET /orders/_count\nDELETE /orders/_doc/missing-too");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, EngineErrorKind::Query);
  EXPECT_TRUE(missing.error().text.starts_with(
      "request 2: HTTP 404: {\"_index\":\"orders\",\"_id\":\"missing-too\""))
      << missing.error().text;
}

TEST(EsRun, Refusals) {
  EsStandInOptions options;
  options.forbidden = {"/locked"};
  EsStandIn peer(options);
  add_shop(peer);
  const EsClient client = client_for(peer);

  EXPECT_EQ(error_text(run_text(client, "# nothing\n").error()), "parse error: empty request");
  EXPECT_EQ(run_text(client, "GET").error().kind, EngineErrorKind::Parse);

  RunOptions read_only;
  read_only.read_only = true;
  peer.clear_log();
  auto refused =
      run_text(client, "GET /orders/_search\nPOST /orders/_search/../_doc {}", read_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()), "read-only: POST _doc writes");
  EXPECT_TRUE(peer.requests().empty());

  auto second =
      run_text(client, "GET /orders/_search\nGET /orders/_search {\"query\":{\"nope\":{}}}");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text,
            "request 2: illegal_argument_exception: unknown query [nope] (400)");
  auto single = run_text(client, "GET /orders/_search {\"query\":{\"nope\":{}}}");
  EXPECT_EQ(single.error().text, "illegal_argument_exception: unknown query [nope] (400)");

  auto locked = run_text(client, "GET /orders/_search\nHEAD /locked");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, EngineErrorKind::Auth);
  EXPECT_EQ(locked.error().text, "HTTP 403 Forbidden");
}

TEST(EsOps, IndexStatsAndObjects) {
  EsStandIn peer;
  add_shop(peer);
  peer.create_index("logs-1");
  peer.create_index("logs-2");
  peer.create_index(".internal");
  peer.add_document("logs-1", "a", R"({"m":1})");
  peer.add_document("logs-2", "b", R"({"m":2})");
  peer.add_document("logs-2", "c", R"({"m":3})");
  peer.add_alias("current", "logs-1");
  peer.add_alias("current", "logs-2");
  peer.add_alias("ghost", ".internal");
  peer.add_alias(".secret", "orders");
  peer.set_health("logs-2", "yellow");
  const EsClient client = client_for(peer);

  auto stats = run(es_index_stats(client, "logs-*"));
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ(
      compact(stats->at(1)),
      R"({"name":"logs-2","docs":2,"health":"yellow","status":"open","size":"14b","aliases":["current"]})");

  auto objects = run(es_list_objects(client));
  ASSERT_TRUE(objects.has_value());
  std::vector<std::string> listed;
  for (const auto& object : *objects) {
    listed.push_back(object.name + ":" + object.kind + ":" +
                     (object.rows ? std::to_string(*object.rows) : "-") + ":" +
                     compact(object.extra));
  }
  EXPECT_EQ(
      listed,
      (std::vector<std::string>{
          R"(logs-1:index:1:{"health":"green","size":"7b","aliases":["current"],"status":"open"})",
          R"(logs-2:index:2:{"health":"yellow","size":"14b","aliases":["current"],"status":"open"})",
          R"(orders:index:3:{"health":"green","size":"129b","aliases":[],"status":"open"})",
          R"(current:alias:3:{"indices":["logs-1","logs-2"]})",
          R"(ghost:alias:0:{"indices":[".internal"]})"}));
}

TEST(EsOps, Describe) {
  EsStandInOptions options;
  options.forbidden = {"/logs-1,logs-2/_settings", "/current/_settings"};
  EsStandIn peer(options);
  peer.create_index("logs-2", R"({"properties":{"title":{"type":"text",
      "fields":{"keyword":{"type":"keyword"}}}}})");
  peer.create_index("logs-1", R"({"properties":{"msg":{"type":"keyword"}}})");
  peer.add_document("logs-1", "a", R"({"msg":"x"})");
  peer.add_alias("current", "logs-2");
  peer.add_alias("current", "logs-1");
  peer.set_health("logs-2", "red");
  const EsClient client = client_for(peer);

  auto alias = run(es_describe(client, "current"));
  ASSERT_TRUE(alias.has_value()) << error_text(alias.error());
  EXPECT_EQ(compact(*alias), R"({"kind":"alias","indices":["logs-1","logs-2"],)"
                             R"("mappings":{"properties":{"msg":{"type":"keyword"}}},)"
                             R"("fields":[{"path":"msg","type":"keyword"}],"settings":null,)"
                             R"("aliases":["current"],"docs":1,"health":"red"})");

  auto index = run(es_describe(client, "logs-2"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("kind"), "index");
  EXPECT_EQ(
      compact(index->at("fields")),
      R"([{"path":"title","type":"text"},{"path":"title.keyword","type":"keyword","multiField":true}])");
  EXPECT_EQ(index->at("settings").at("index").at("number_of_shards"), "1");

  EXPECT_EQ(error_text(run(es_describe(client, "nope*")).error()), "index nope* not found");
  EXPECT_EQ(error_text(run(es_describe(client, "nope")).error()),
            "index_not_found_exception: no such index [nope] (404)");
}

TEST(EsOps, Explain) {
  EsStandIn peer;
  add_shop(peer);
  const EsClient client = client_for(peer);

  peer.clear_log();
  auto plan = run(es_explain_statement(
      client, "GET /orders/_search\n{\"query\":{\"term\":{\"status\":\"paid\"}},\"size\":1}"));
  ASSERT_TRUE(plan.has_value()) << error_text(plan.error());
  EXPECT_EQ(plan->statement, "POST /orders/_validate/query?explain=true");
  EXPECT_EQ(plan->docs->at(0).at("valid"), true);
  EXPECT_EQ(peer.requests().back().body, R"({"query":{"term":{"status":"paid"}}})");
  EXPECT_FALSE(plan->write);

  auto count = run(es_explain_statement(client, "GET /_count"));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->statement, "POST /_validate/query?explain=true");
  EXPECT_EQ(peer.requests().back().body, R"({"query":{"match_all":{}}})");

  EXPECT_EQ(error_text(run(es_explain_statement(client, "PUT /orders/_doc/1 {}")).error()),
            "unsupported: explain works on _search / _count requests");
  EXPECT_EQ(error_text(run(es_explain_statement(client, "")).error()),
            "parse error: empty request");
}

TEST(EsOps, PreviewWrite) {
  EsStandIn peer;
  add_shop(peer);
  const EsClient client = client_for(peer);
  const auto preview = [&](std::string text) {
    auto estimate = run(es_preview_write(client, std::move(text)));
    EXPECT_TRUE(estimate.has_value()) << (estimate ? "" : error_text(estimate.error()));
    return estimate ? *estimate : std::optional<std::uint64_t>(999);
  };
  EXPECT_EQ(preview("GET /orders/_search\nHEAD /orders"), std::nullopt);
  EXPECT_EQ(preview("POST /_bulk\n{\"index\":{}}\n{\"a\":1}\n{\"index\":{}}\n{\"a\":2}"), 2u);
  EXPECT_EQ(preview("DELETE /orders/_doc/1"), 1u);
  EXPECT_EQ(preview("DELETE /orders/_doc/none?refresh=true"), 0u);
  EXPECT_EQ(preview("DELETE /orders"), 3u);
  EXPECT_EQ(preview("POST /orders/_delete_by_query {\"query\":{\"term\":{\"status\":\"paid\"}}}"),
            2u);
  EXPECT_EQ(preview("POST /orders/_update_by_query"), 3u);
  EXPECT_EQ(preview("POST /missing/_delete_by_query {\"query\":{\"match_all\":{}}}"), std::nullopt);
  EXPECT_EQ(preview("PUT /orders/_doc/5 {}\nPOST /orders/_update/1 {\"doc\":{}}\nPUT /other"), 2u);
  EXPECT_EQ(run(es_preview_write(client, "GET")).error().kind, EngineErrorKind::Parse);
}

// A self-signed certificate is refused until it is pinned; pinned, requests really run over TLS.
TEST(EsTls, PinnedCertificate) {
  auto identity = testing::make_self_signed_cert("localhost");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EsStandInOptions options;
  options.tls = testing::EsStandInTls{identity->cert_pem, identity->key_pem};
  EsStandIn peer(options);
  add_shop(peer);

  ConnParams params = params_for(peer);
  params.tls_mode = TlsMode::Prefer;
  auto unknown = connect_now(params);
  ASSERT_FALSE(unknown.has_value());
  ASSERT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown);
  const std::string fingerprint = unknown.error().fingerprint;

  params.pinned_cert = "sha256:" + fingerprint;
  auto connected = connect_now(params);
  ASSERT_TRUE(connected.has_value()) << error_text(connected.error());
  EXPECT_EQ(connected->tls, (TlsInfo{true, fingerprint, "pinned"}));
  EXPECT_EQ(connected->client.base_url, "https://127.0.0.1:" + std::to_string(peer.port()));
  auto results = run_text(connected->client, "GET /orders/_count");
  ASSERT_TRUE(results.has_value()) << error_text(results.error());
  EXPECT_EQ(results->at(0).docs->at(0).at("count"), 3);

  params.pinned_cert = std::string(64, 'a');
  EXPECT_EQ(connect_now(params).error().kind, EngineErrorKind::CertChanged);
}

} // namespace
} // namespace lanternix::engines
