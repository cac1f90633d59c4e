// Listing and structure of a real PostgreSQL server through the engine operations: databases,
// every kind of relation across schemas, and the structure of tables and views with their keys,
// indexes, DDL, routines, triggers and row counts.
#include "base/json_text.hpp"
#include "engines/engine.hpp"
#include "engines/json_read.hpp"
#include "engines/listing.hpp"
#include "engines/sql/pg_catalog.hpp"
#include "engines/sql/postgres_run.hpp"
#include "engines/sql/tests/sql_servers.hpp"
#include "engines/structure.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

// client() makes this the default database, so the empty database name the tests pass means this
// one. SetUp spells the same name out in its CREATE DATABASE text, and the two must stay equal.
constexpr std::string_view catalog_db = "lx_catalog";

// The tests pin exact lists built from this script: another table or view changes the expected
// listing, and another routine in sales changes both the routine list of orders and the count of 4
// for the view. Only customers and sales.orders are analysed, which is why only they have a row
// count in the listing.
constexpr std::string_view schema_script = R"sql(
CREATE SCHEMA sales;
CREATE TABLE customers (id int PRIMARY KEY, email text UNIQUE, name text);
COMMENT ON TABLE customers IS 'People''s accounts';
INSERT INTO customers VALUES (1, 'a@example.com', 'A'), (2, 'b@example.com', 'B');
CREATE TABLE sales.orders (
  region text NOT NULL,
  id int NOT NULL,
  customer_id int REFERENCES customers (id),
  amount numeric(10,2) DEFAULT 0,
  total numeric GENERATED ALWAYS AS (amount * 2) STORED,
  code text,
  serial int GENERATED ALWAYS AS IDENTITY,
  status text,
  PRIMARY KEY (region, id),
  CONSTRAINT orders_code_key UNIQUE (code)
);
COMMENT ON COLUMN sales.orders.status IS 'open or done';
CREATE INDEX orders_open ON sales.orders (status) WHERE status = 'open';
CREATE INDEX orders_pair ON sales.orders (customer_id, status);
INSERT INTO sales.orders (region, id, customer_id, status) VALUES
  ('eu', 1, 1, 'open'), ('eu', 2, 2, 'done'), ('us', 1, 1, 'open');
CREATE VIEW sales.open_orders AS SELECT id, status FROM sales.orders WHERE status = 'open';
CREATE MATERIALIZED VIEW order_counts AS SELECT count(*) AS n FROM sales.orders;
CREATE TABLE events (id int, at date) PARTITION BY RANGE (at);
CREATE TABLE events_2024 PARTITION OF events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
CREATE FOREIGN DATA WRAPPER lx_wrapper;
CREATE SERVER lx_remote FOREIGN DATA WRAPPER lx_wrapper;
CREATE FOREIGN TABLE remote_items (id int) SERVER lx_remote;
CREATE TABLE never_analysed (id int);
CREATE TABLE "it's\odd" (id int);
CREATE FUNCTION sales.order_total(a numeric, b numeric) RETURNS numeric LANGUAGE sql AS 'SELECT a + b';
CREATE PROCEDURE sales.touch() LANGUAGE sql AS 'SELECT 1';
CREATE AGGREGATE sales.total_sum(numeric) (SFUNC = numeric_add, STYPE = numeric);
CREATE FUNCTION sales.stamp() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
CREATE TRIGGER orders_stamp BEFORE INSERT OR UPDATE ON sales.orders
  FOR EACH ROW EXECUTE FUNCTION sales.stamp();
ANALYZE customers;
ANALYZE sales.orders;
)sql";

using test::engine_over;

// Gives each test a fresh engine over one database that is filled once and then shared. The tests
// leave its contents unchanged, so their order does not matter.
class PgCatalog : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::postgres();
    // Leaves engine_ null, so each test has to check server_ before it touches the engine.
    if (server_ == nullptr) {
      return;
    }
    // Static because a new fixture object is made for each test, while the databases outlive them
    // all. It turns true only after the whole script has run.
    static bool prepared = false;
    if (!prepared) {
      const PgClient admin = test::pg_client(*server_);
      // Goes through the admin client because lx_catalog does not exist yet and client() would
      // have nothing to connect to. PostgreSQL refuses CREATE DATABASE inside a transaction block,
      // so the two statements have to reach it separately.
      auto created = run(
          pg_run(admin, "", "CREATE DATABASE lx_catalog; CREATE DATABASE lx_catalog_two", {}, {}));
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
      // half-filled database.
      ASSERT_TRUE(created) << engine_error_text(created.error());
      auto filled = run(pg_run(client(), "", std::string(schema_script), {}, {}));
      ASSERT_TRUE(filled) << engine_error_text(filled.error());
      prepared = true;
    }
    engine_ = engine_over(client());
  }

  // Needs a non-null server_. Returns a new client by value each time, with only the default
  // database changed.
  PgClient client() const {
    PgClient client = test::pg_client(*server_);
    client.default_database = catalog_db;
    return client;
  }
  template <typename T> T run(boost::asio::awaitable<T> body) {
    return test::run_on(io_, std::move(body));
  }
  // On failure this records the error and returns an empty object instead of stopping the test;
  // the caller's first at() on a missing key then throws, which ends that test as failed.
  json::object describe(std::string name) {
    auto structure = run(describe_object(engine_, "", std::move(name)));
    EXPECT_TRUE(structure) << engine_error_text(structure.error());
    return structure && structure->is_object() ? structure->as_object() : json::object{};
  }

  // Declared before engine_ and therefore destroyed after it, so whatever the engine still holds
  // on this context goes first.
  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(PgCatalog, ListsConnectableDatabasesByName) {
  SQL_SERVER_OR_SKIP(server_);
  auto databases = run(list_databases(engine_));
  ASSERT_TRUE(databases) << engine_error_text(databases.error());
  // A superset check, since the server may hold databases other than the ones made here.
  EXPECT_THAT(*databases, IsSupersetOf({"lx_catalog", "lx_catalog_two", "postgres"}));
  // template1 accepts connections by default, so its absence shows that templates are left out as
  // such, not just databases that refuse connections.
  EXPECT_THAT(*databases, ::testing::Not(::testing::Contains("template1")));
  EXPECT_TRUE(std::is_sorted(databases->begin(), databases->end()));
}

TEST_F(PgCatalog, ListsEveryRelationKindPublicFirstWithoutPartitions) {
  SQL_SERVER_OR_SKIP(server_);
  auto objects = run(list_objects(engine_, ""));
  ASSERT_TRUE(objects) << engine_error_text(objects.error());

  // Flattens each entry so that a single comparison covers names, kinds, row counts and the order
  // of the whole listing.
  struct Listed {
    std::string name;
    std::string kind;
    std::string relkind;
    std::optional<std::uint64_t> rows;
    bool operator==(const Listed&) const = default;
  };
  std::vector<Listed> listed;
  for (const auto& object : *objects) {
    listed.push_back({object.name, object.kind, std::string(object.extra.at("relkind").as_string()),
                      object.rows});
    // Only names outside public carry their schema as a prefix, so the prefix tells which schema
    // to expect.
    EXPECT_EQ(object.extra.at("schema").as_string(),
              object.name.starts_with("sales.") ? "sales" : "public");
  }
  // Public relations come first, then sales, each group by name. Relkinds r, p and f count as
  // tables, v and m as views. The partition events_2024 is absent while its parent events is
  // listed. Row counts come from ANALYZE: 2 and 3 for the analysed tables, none for
  // never_analysed, although it could be counted as 0.
  const std::vector<Listed> expected = {
      {"customers", "table", "r", 2},
      {"events", "table", "p", std::nullopt},
      {"it's\\odd", "table", "r", std::nullopt},
      {"never_analysed", "table", "r", std::nullopt},
      {"order_counts", "view", "m", std::nullopt},
      {"remote_items", "table", "f", std::nullopt},
      {"sales.open_orders", "view", "v", std::nullopt},
      {"sales.orders", "table", "r", 3},
  };
  EXPECT_EQ(listed, expected);

  const auto& customers = objects->front();
  // The doubled quote in the script is SQL escaping; the stored comment has a single one.
  EXPECT_EQ(customers.extra.at("comment"), json::value("People's accounts"));
  // A size that cannot be read becomes 0 and fails the check.
  EXPECT_GT(json_u64(customers.extra.at("size")).value_or(0), 0u);
  // The last entry is sales.orders, where only the status column has a comment. A column's comment
  // must not show up as the table's.
  EXPECT_TRUE(objects->back().extra.at("comment").is_null());

  const auto json = objects_json(*objects);
  // Pins the order of the keys as well as the values. The size is 0 because a partitioned parent
  // stores no rows itself; they live in its partitions.
  EXPECT_EQ(base::to_json_text(json.at(1)),
            R"({"name":"events","kind":"table","rows":null,"extra":{"schema":"public",)"
            R"("relkind":"p","size":0,"comment":null}})");
}

TEST_F(PgCatalog, DescribesATableWithKeysIndexesDdlRoutinesAndTriggers) {
  SQL_SERVER_OR_SKIP(server_);
  const auto orders = describe("sales.orders");
  EXPECT_EQ(orders.at("kind"), "table");
  EXPECT_EQ(orders.at("schema"), "sales");
  EXPECT_EQ(orders.at("rows"), json::value(3));

  // name, key, default, extra per column
  std::vector<std::string> columns;
  for (const auto& column : orders.at("columns").as_array()) {
    const auto& c = column.as_object();
    // The fifth value of each row is whether the column accepts nulls.
    columns.push_back(base::to_json_text(
        json::array{c.at("name"), c.at("key"), c.at("default"), c.at("extra"), c.at("nullable")}));
  }
  // Both primary key columns read PRI, and code, alone in a unique index, reads UNI. customer_id
  // and status each lead a non-unique index and read MUL. The generated expression of total goes
  // to extra and leaves the default null. serial is not nullable although the script does not say
  // so, because an identity column implies NOT NULL.
  EXPECT_THAT(
      columns,
      ElementsAre(
          R"(["region","PRI",null,"",false])", R"(["id","PRI",null,"",false])",
          R"(["customer_id","MUL",null,"",true])", R"(["amount","","0","",true])",
          R"(["total","",null,"generated always as ((amount * (2)::numeric)) stored",true])",
          R"(["code","UNI",null,"",true])", R"(["serial","",null,"identity always",false])",
          R"(["status","MUL",null,"",true])"));
  EXPECT_EQ(orders.at("columns").as_array().back().at("comment"), "open or done");
  EXPECT_EQ(orders.at("columns").as_array().front().at("type"), "text");

  std::vector<std::string> indexes;
  for (const auto& index : orders.at("indexes").as_array()) {
    const auto& i = index.as_object();
    indexes.push_back(base::to_json_text(
        json::array{i.at("name"), i.at("columns"), i.at("unique"), i.at("primary"), i.at("type")}));
  }
  // The primary key is put first; by name alone orders_pkey would come after orders_pair. The
  // other three follow in name order.
  EXPECT_THAT(indexes,
              ElementsAre(R"(["orders_pkey",["region","id"],true,true,"btree"])",
                          R"(["orders_code_key",["code"],true,false,"btree"])",
                          R"(["orders_open",["status"],false,false,"btree"])",
                          R"(["orders_pair",["customer_id","status"],false,false,"btree"])"));

  // Indexes behind the primary key and the unique constraint appear only as constraints, so
  // running the DDL does not create them twice; the other two follow as CREATE INDEX. Expressions
  // are in the server's own spelling, and customers has no schema because PostgreSQL omits it for
  // a table visible on the search path.
  EXPECT_EQ(orders.at("definition"),
            "CREATE TABLE \"sales\".\"orders\" (\n"
            "    \"region\" text NOT NULL,\n"
            "    \"id\" integer NOT NULL,\n"
            "    \"customer_id\" integer,\n"
            "    \"amount\" numeric(10,2) DEFAULT 0,\n"
            "    \"total\" numeric GENERATED ALWAYS AS ((amount * (2)::numeric)) STORED,\n"
            "    \"code\" text,\n"
            "    \"serial\" integer GENERATED ALWAYS AS IDENTITY NOT NULL,\n"
            "    \"status\" text,\n"
            "    CONSTRAINT \"orders_pkey\" PRIMARY KEY (region, id),\n"
            "    CONSTRAINT \"orders_code_key\" UNIQUE (code),\n"
            "    CONSTRAINT \"orders_customer_id_fkey\" FOREIGN KEY (customer_id) REFERENCES "
            "customers(id)\n"
            ");\n"
            "CREATE INDEX orders_open ON sales.orders USING btree (status) WHERE (status = "
            "'open'::text);\n"
            "CREATE INDEX orders_pair ON sales.orders USING btree (customer_id, status);");

  std::vector<std::string> routines;
  for (const auto& routine : orders.at("routines").as_array()) {
    const auto& r = routine.as_object();
    routines.push_back(base::to_json_text(
        json::array{r.at("name"), r.at("type"), r.at("params"), r.at("definition").is_null()}));
  }
  // These are all the routines of the table's schema, by name, whether or not the table uses them.
  // The last value says that the definition is null, as it is for the aggregate:
  // pg_get_functiondef does not accept aggregates.
  EXPECT_THAT(routines, ElementsAre(R"(["order_total","FUNCTION","a numeric, b numeric",false])",
                                    R"(["stamp","FUNCTION","",false])",
                                    R"(["total_sum","AGGREGATE","numeric",true])",
                                    R"(["touch","PROCEDURE","",false])"));
  EXPECT_THAT(std::string(orders.at("routines").at(0).at("definition").as_string()),
              StartsWith("CREATE OR REPLACE FUNCTION sales.order_total"));

  // The last piece uses the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(base::to_json_text(orders.at("triggers")),
            R"([{"name":"orders_stamp","timing":"BEFORE","event":"INSERT OR UPDATE",)"
            R"("definition":"CREATE TRIGGER orders_stamp BEFORE INSERT OR UPDATE ON sales.orders )"
            R"j(FOR EACH ROW EXECUTE FUNCTION sales.stamp()"}])j");
}

TEST_F(PgCatalog, DescribesAPublicTableWithItsCommentAndUniqueColumn) {
  SQL_SERVER_OR_SKIP(server_);
  const auto customers = describe("customers");
  EXPECT_EQ(customers.at("schema"), "public");
  EXPECT_EQ(customers.at("columns").at(1).at("key"), "UNI");
  EXPECT_EQ(customers.at("triggers"), json::array());
  // Every routine in the script is in sales, so a table in public gets an empty list, not those of
  // another schema.
  EXPECT_EQ(customers.at("routines"), json::array());
  // The quote has to be doubled again on the way out for the statement to be valid SQL.
  EXPECT_THAT(std::string(customers.at("definition").as_string()),
              HasSubstr("\nCOMMENT ON TABLE \"public\".\"customers\" IS 'People''s accounts';"));
}

TEST_F(PgCatalog, DescribesViewsWithTheirQueryAndNoRowCount) {
  SQL_SERVER_OR_SKIP(server_);
  const auto view = describe("sales.open_orders");
  EXPECT_EQ(view.at("kind"), "view");
  EXPECT_TRUE(view.at("rows").is_null());
  EXPECT_EQ(view.at("indexes"), json::array());
  EXPECT_EQ(view.at("columns").as_array().size(), 2u);
  // A view gets the routines of its schema just as a table does.
  EXPECT_EQ(view.at("routines").as_array().size(), 4u);
  // The server prints this from the parsed query, hence the qualified columns and line breaks that
  // the script does not have. A server that prints views differently changes this text.
  EXPECT_EQ(view.at("definition"), "CREATE VIEW \"sales\".\"open_orders\" AS\n"
                                   " SELECT orders.id,\n"
                                   "    orders.status\n"
                                   "   FROM sales.orders\n"
                                   "  WHERE orders.status = 'open'::text;");

  const auto materialized = describe("order_counts");
  EXPECT_EQ(materialized.at("kind"), "view");
  // No count is given even though a materialized view stores rows, here exactly one.
  EXPECT_TRUE(materialized.at("rows").is_null());
  EXPECT_THAT(std::string(materialized.at("definition").as_string()),
              StartsWith("CREATE MATERIALIZED VIEW \"public\".\"order_counts\" AS\n SELECT"));
}

TEST_F(PgCatalog, LooksNamesUpAsTypedAndNamesWhatItCannotFind) {
  SQL_SERVER_OR_SKIP(server_);
  // The part before the first dot is tried as a schema, then the whole text as a name in public,
  // so a public table with a dot in its name can still be found.
  EXPECT_THAT(pg_lookup_candidates("sales.orders"),
              ElementsAre(std::pair<std::string, std::string>{"sales", "orders"},
                          std::pair<std::string, std::string>{"public", "sales.orders"}));
  EXPECT_THAT(pg_lookup_candidates("a.b.c"),
              ElementsAre(std::pair<std::string, std::string>{"a", "b.c"},
                          std::pair<std::string, std::string>{"public", "a.b.c"}));

  // Each name misses for its own reason: nope exists nowhere, orders exists only in sales,
  // Customers differs in case and is not folded, and the last one has a quote that must stay part
  // of the name looked up.
  for (const std::string name : {"nope", "orders", "Customers", "sales.nope'; SELECT 1; --"}) {
    auto missing = run(describe_object(engine_, "", name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().kind, EngineErrorKind::Query);
    EXPECT_EQ(missing.error().text, "relation " + name + " not found");
  }
  // Quotes and backslashes in a name stay inside its literal and its identifier.
  const auto odd = describe("it's\\odd");
  // The listing has no row count for this same table; describing it counts the rows, so an empty
  // table gives 0.
  EXPECT_EQ(odd.at("rows"), json::value(0));
  EXPECT_THAT(std::string(odd.at("definition").as_string()),
              StartsWith("CREATE TABLE \"public\".\"it's\\odd\" (\n    \"id\" integer\n);"));
  // A backslash switches to the E form with the backslash doubled, which reads the same whatever
  // standard_conforming_strings says. Without one, as in the next check, doubling the quote is
  // enough.
  EXPECT_EQ(pg_text_literal("it's\\odd"), "E'it''s\\\\odd'");
  EXPECT_EQ(pg_text_literal("it's"), "'it''s'");
}

TEST_F(PgCatalog, ExactCountGivesUpAfterItsTimeLimitAndStopsOnTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  // Another session holds the table, so counting it waits.
  auto options = with_pg_option(client().options, "dbname", std::string(catalog_db));
  // A connection of its own, not a pooled lease, so that the open transaction and its lock last
  // until the test drops it.
  auto holder = run(PgConn::open(options, nullptr, SqlClock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(holder);
  // ACCESS EXCLUSIVE is the one mode that blocks a plain SELECT. With no COMMIT, the lock stays
  // until the session ends.
  ASSERT_TRUE(run((*holder)->execute("BEGIN; LOCK TABLE never_analysed IN ACCESS EXCLUSIVE MODE")));

  const auto started = std::chrono::steady_clock::now();
  const auto locked = describe("never_analysed");
  const auto took = std::chrono::steady_clock::now() - started;
  // The count's time-out costs only the row count; the rest of the structure is still returned.
  EXPECT_TRUE(locked.at("rows").is_null());
  // A shorter time would mean that the count never waited for the lock or gave up too early; the
  // upper bound leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));

  const PgClient admin = test::pg_client(*server_);
  // The pattern has to equal the text of the count statement, since a mismatch would also give
  // zero. The probe does not count itself, because its own text begins differently.
  auto waiting = [&] {
    auto results = run(pg_run(admin, "",
                              "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                              "'SELECT count(*) AS n FROM \"public\".\"never_analysed\"'",
                              {}, {}));
    // A failed probe gives -1, which is not 0, so the polling goes on instead of taking the
    // failure for success.
    return results ? results->front().rows.front().front() : json::value(-1);
  };
  // Checked while the lock is still held, so the count cannot have ended by getting the table; it
  // must have been stopped.
  EXPECT_TRUE(test::eventually([&] { return waiting() == json::value(0); }));
  // Closing the session makes the server roll back its transaction and release the lock, so the
  // same table can now be counted.
  holder->reset();
  EXPECT_EQ(describe("never_analysed").at("rows"), json::value(0));
}

} // namespace
} // namespace lanternix::engines
