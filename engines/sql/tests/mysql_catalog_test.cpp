// Listing and structure of a real MariaDB server through the engine operations: databases,
// tables and views with their estimates, and the structure of tables and views with their keys,
// indexes, CREATE text, routines, triggers and row counts.
#include "base/json_text.hpp"
#include "engines/engine.hpp"
#include "engines/json_read.hpp"
#include "engines/listing.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/tests/sql_servers.hpp"
#include "engines/structure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

// The tests compare names, order and counts from this script exactly, so a new object or row here
// changes their expectations. The customers table has to come before orders, whose foreign key
// refers to it. The databases are created without IF NOT EXISTS, so the script can run only once
// on a server.
constexpr std::string_view schema_script = R"sql(
CREATE DATABASE lx_catalog;
CREATE DATABASE lx_catalog_two;
USE lx_catalog;
CREATE TABLE customers (id INT PRIMARY KEY, email VARCHAR(100) UNIQUE, name VARCHAR(50))
  ENGINE=InnoDB COMMENT='People''s accounts';
INSERT INTO customers VALUES (1, 'a@example.com', 'A'), (2, 'b@example.com', 'B');
CREATE TABLE orders (
  region VARCHAR(10) NOT NULL,
  id INT NOT NULL,
  customer_id INT,
  amount DECIMAL(10,2) DEFAULT 0,
  total DECIMAL(12,2) AS (amount * 2) STORED,
  code VARCHAR(20),
  status VARCHAR(10) COMMENT 'open or done',
  PRIMARY KEY (region, id),
  UNIQUE KEY orders_code (code),
  KEY orders_pair (customer_id, status),
  CONSTRAINT orders_customer FOREIGN KEY (customer_id) REFERENCES customers (id)
) ENGINE=InnoDB;
INSERT INTO orders (region, id, customer_id, status) VALUES
  ('eu', 1, 1, 'open'), ('eu', 2, 2, 'done'), ('us', 1, 1, 'open');
CREATE TABLE `dotted.name` (id INT);
CREATE TABLE plain (id INT) ENGINE=InnoDB COMMENT='';
CREATE VIEW open_orders AS SELECT id, status FROM orders WHERE status = 'open';
CREATE PROCEDURE touch_order(IN order_id INT, OUT done INT) SELECT 1 INTO done;
CREATE FUNCTION order_total(a DECIMAL(10,2), b INT) RETURNS DECIMAL(10,2) DETERMINISTIC
  RETURN a + b;
CREATE TRIGGER orders_stamp BEFORE INSERT ON orders FOR EACH ROW
  SET NEW.status = COALESCE(NEW.status, 'new');
)sql";

using test::engine_over;

// Gives each test an engine over the shared MariaDB server, filled once with the script above.
// Without a server engine_ stays null, so every test has to start with the skip macro before it
// touches the engine.
class MysqlCatalog : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ == nullptr) {
      return;
    }
    // The flag is static because the fixture object is built anew for each test, while the server
    // keeps its databases. It is set only after the script succeeded.
    static bool prepared = false;
    if (!prepared) {
      // No database is named here, because lx_catalog does not exist until the script has created
      // it.
      auto filled = run(mysql_run(test::mysql_client(*server_), std::nullopt,
                                  std::string(schema_script), {}, {}));
      ASSERT_TRUE(filled) << engine_error_text(filled.error());
      prepared = true;
    }
    engine_ = engine_over(test::mysql_client(*server_));
  }

  // Drives one coroutine to its end on io_ and returns its result, so the tests read as plain
  // sequential code.
  template <typename T> T run(boost::asio::awaitable<T> body) {
    return test::run_on(io_, std::move(body));
  }
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The empty object returned then makes the caller's first at() throw, which ends that
  // test.
  json::object describe(std::string name, std::string database = "lx_catalog") {
    auto structure = run(describe_object(engine_, std::move(database), std::move(name)));
    EXPECT_TRUE(structure) << engine_error_text(structure.error());
    return structure && structure->is_object() ? structure->as_object() : json::object{};
  }

  // Declared first and therefore destroyed last, after the engine that the tests run on it.
  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(MysqlCatalog, ListsDatabasesAndTheTablesAndViewsOfOne) {
  SQL_SERVER_OR_SKIP(server_);
  auto databases = run(list_databases(engine_));
  ASSERT_TRUE(databases) << engine_error_text(databases.error());
  // Only a superset is asked for, because the server may hold databases of other tests too.
  EXPECT_THAT(*databases, IsSupersetOf({"information_schema", "lx_catalog", "lx_catalog_two"}));

  auto objects = run(list_objects(engine_, "lx_catalog"));
  ASSERT_TRUE(objects) << engine_error_text(objects.error());
  // Each object is reduced to one text of name, kind and whether it has a row estimate. The
  // estimate's value is left out, since InnoDB gives only an approximate number.
  std::vector<std::string> listed;
  for (const auto& object : *objects) {
    listed.push_back(object.name + " " + object.kind + " " + (object.rows ? "rows" : "-"));
  }
  // Views stand among the tables in one order by name. The checks below rely on it: front() is
  // customers, back() is plain, and index 2 is the view.
  EXPECT_THAT(listed, ElementsAre("customers table rows", "dotted.name table rows",
                                  "open_orders view -", "orders table rows", "plain table rows"));
  const auto& customers = objects->front().extra;
  EXPECT_EQ(customers.at("engine"), "InnoDB");
  EXPECT_EQ(customers.at("comment"), "People's accounts");
  EXPECT_GT(json_u64(customers.at("size")).value_or(0), 0u);
  // The table plain was created with COMMENT='', and an empty comment has to arrive as null, not
  // as an empty text.
  EXPECT_TRUE(objects->back().extra.at("comment").is_null());
  // MariaDB gives every view the comment "VIEW".
  EXPECT_EQ(base::to_json_text(objects_json(*objects).at(2)),
            R"({"name":"open_orders","kind":"view","rows":null,)"
            R"("extra":{"engine":null,"comment":"VIEW","size":null}})");

  // System views are views too.
  auto system = run(list_objects(engine_, "information_schema"));
  ASSERT_TRUE(system);
  // Without this check an empty listing would pass the loop below with nothing compared.
  ASSERT_FALSE(system->empty());
  for (const auto& object : *system) {
    EXPECT_EQ(object.kind, "view") << object.name;
    EXPECT_FALSE(object.rows) << object.name;
  }
}

// Both operations must answer with the same query error when neither the call nor the client names
// a database.
TEST_F(MysqlCatalog, NeedsADatabaseToListOrDescribe) {
  SQL_SERVER_OR_SKIP(server_);
  auto listed = run(list_objects(engine_, ""));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), query_error("no database selected"));
  auto described = run(describe_object(engine_, "", "orders"));
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(), query_error("no database selected"));

  // The client's saved database stands in for an empty text.
  MysqlClient saved = test::mysql_client(*server_);
  saved.database = "lx_catalog";
  const auto with_default = engine_over(std::move(saved));
  auto objects = run(list_objects(with_default, ""));
  ASSERT_TRUE(objects);
  // The five are customers, dotted.name, open_orders, orders and plain.
  EXPECT_EQ(objects->size(), 5u);
  auto orders = run(describe_object(with_default, "", "orders"));
  ASSERT_TRUE(orders) << engine_error_text(orders.error());
  EXPECT_EQ(orders->at("rows"), json::value(3));
}

TEST_F(MysqlCatalog, DescribesATableWithKeysIndexesRoutinesAndTriggers) {
  SQL_SERVER_OR_SKIP(server_);
  const auto orders = describe("orders");
  EXPECT_EQ(orders.at("kind"), "table");
  EXPECT_EQ(orders.at("engine"), "InnoDB");
  EXPECT_EQ(orders.at("rows"), json::value(3));

  // Each column becomes one JSON array of five fields, so a mismatch shows the whole column at
  // once. The key field follows the server's rules: customer_id is MUL because it leads
  // orders_pair, while status, second in that index, has an empty key.
  std::vector<std::string> columns;
  for (const auto& column : orders.at("columns").as_array()) {
    const auto& c = column.as_object();
    columns.push_back(base::to_json_text(
        json::array{c.at("name"), c.at("type"), c.at("key"), c.at("nullable"), c.at("extra")}));
  }
  EXPECT_THAT(columns, ElementsAre(R"j(["region","varchar(10)","PRI",false,""])j",
                                   R"j(["id","int(11)","PRI",false,""])j",
                                   R"j(["customer_id","int(11)","MUL",true,""])j",
                                   R"j(["amount","decimal(10,2)","",true,""])j",
                                   R"j(["total","decimal(12,2)","",true,"STORED GENERATED"])j",
                                   R"j(["code","varchar(20)","UNI",true,""])j",
                                   R"j(["status","varchar(10)","",true,""])j"));
  // The script says DEFAULT 0, but the server returns the default in the column's own scale of two
  // decimals.
  EXPECT_EQ(orders.at("columns").at(3).at("default"), "0.00");
  EXPECT_EQ(orders.at("columns").at(6).at("comment"), "open or done");

  // The columns of an index must come in key order. The foreign key adds no fourth index, because
  // orders_pair already begins with customer_id.
  EXPECT_EQ(base::to_json_text(orders.at("indexes")),
            R"([{"name":"PRIMARY","columns":["region","id"],"unique":true,"type":"btree"},)"
            R"({"name":"orders_code","columns":["code"],"unique":true,"type":"btree"},)"
            R"({"name":"orders_pair","columns":["customer_id","status"],"unique":false,)"
            R"("type":"btree"}])");
  EXPECT_THAT(std::string(orders.at("definition").as_string()),
              StartsWith("CREATE TABLE `orders` (\n  `region` varchar(10) NOT NULL,"));

  // Neither routine reads orders, yet both are listed with it. Parameters of a procedure carry
  // their IN or OUT mode, those of a function do not.
  EXPECT_EQ(base::to_json_text(orders.at("routines")),
            R"j([{"name":"order_total","type":"FUNCTION","params":"a decimal(10,2), b int(11)",)j"
            R"("definition":"RETURN a + b"},)"
            R"({"name":"touch_order","type":"PROCEDURE","params":"IN order_id int(11), OUT )"
            R"j(done int(11)","definition":"SELECT 1 INTO done"}])j");
  EXPECT_EQ(base::to_json_text(orders.at("triggers")),
            R"([{"name":"orders_stamp","timing":"BEFORE","event":"INSERT",)"
            R"j("definition":"SET NEW.status = COALESCE(NEW.status, 'new')"}])j");
}

TEST_F(MysqlCatalog, DescribesAViewAndNamesAsTyped) {
  SQL_SERVER_OR_SKIP(server_);
  const auto view = describe("open_orders");
  EXPECT_EQ(view.at("kind"), "view");
  // A view has no storage engine and gets no row count, so both fields are present but null. An
  // empty table, by contrast, answers 0, as dotted.name does below.
  EXPECT_TRUE(view.at("engine").is_null());
  EXPECT_TRUE(view.at("rows").is_null());
  EXPECT_EQ(view.at("columns").as_array().size(), 2u);
  EXPECT_THAT(std::string(view.at("definition").as_string()),
              HasSubstr("VIEW `open_orders` AS select"));

  // A full stop is part of the table name.
  const auto dotted = describe("dotted.name");
  EXPECT_EQ(dotted.at("rows"), json::value(0));
  EXPECT_THAT(std::string(dotted.at("definition").as_string()),
              StartsWith("CREATE TABLE `dotted.name`"));

  // The names must be taken literally. The second would match every table if it ended up as part
  // of a condition, and the third would close a backtick quote. Each has to come back unchanged in
  // the ordinary not-found error.
  for (const std::string name : {"nope", "orders' OR '1'='1", "Orders`; DROP TABLE plain; --"}) {
    auto missing = run(describe_object(engine_, "lx_catalog", name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), query_error("table lx_catalog." + name + " not found"));
  }
}

// A second session holds a write lock on plain, so the count made by the description has to wait
// until its limit runs out.
TEST_F(MysqlCatalog, ExactCountGivesUpAfterItsTimeLimit) {
  SQL_SERVER_OR_SKIP(server_);
  MysqlConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server_->port();
  options.user = server_->user();
  options.password = server_->password();
  options.database = "lx_catalog";
  // The lock belongs to this connection alone and lasts as long as the session, so holder has to
  // stay open throughout the test.
  auto holder = run(MysqlConn::open(options, SqlClock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(run((*holder)->execute("LOCK TABLES plain WRITE")));

  const auto started = std::chrono::steady_clock::now();
  const auto locked = describe("plain");
  const auto took = std::chrono::steady_clock::now() - started;
  // The estimate stands when the count does not come back in time.
  EXPECT_EQ(locked.at("rows"), json::value(0));
  // The two bounds bracket a wait of about three seconds. A shorter time would mean that the count
  // never met the lock, a longer one that it gave up too late.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));

  // The abandoned count was stopped on the server.
  auto counting = [&] {
    // The pattern asks for "AS n", which this query's own text lacks at that place, so it does not
    // count itself. A failed query gives -1, which cannot be taken for zero.
    auto results = run(mysql_run(test::mysql_client(*server_), std::nullopt,
                                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO "
                                 "LIKE 'SELECT COUNT(*) AS n FROM%'",
                                 {}, {}));
    return results ? results->front().rows.front().front() : json::value(-1);
  };
  // The stop reaches the waiting session with some delay, so the check is repeated until the count
  // is gone.
  EXPECT_TRUE(test::eventually([&] { return counting() == json::value(0); }));
  // The lock is given up only now. Released earlier, it would let a leftover count finish by
  // itself, and the check above would pass without any stop.
  holder->reset();
}

} // namespace
} // namespace lanternix::engines
