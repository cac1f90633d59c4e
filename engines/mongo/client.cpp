/*
 * Opens the driver's client pool and runs blocking commands on clients borrowed from it.
 * make_mongo_pool picks the kind of pool; a MongoSession pops one client and pushes it back when
 * it ends. Commands go out through to_bson, and replies are checked for depth before from_bson
 * turns them into owned documents. Cursor results pass through drain_cursor, which applies the row
 * limit and the byte budget, and driver failures become engine errors in mongo_failure.
 */
#include "engines/mongo/client.hpp"

#include "engines/mongo/routed_pool.hpp"

#include <mutex>

namespace lanternix::engines {

namespace {

EngineError too_deep_error() {
  return query_error("result too large: a document nests deeper than " +
                     std::to_string(max_bson_depth) + " levels");
}

// libmongoc's own pool: its clients share background monitoring threads.
class ThreadedPool final : public MongoPool {
public:
  ThreadedPool(MongoUri uri, mongoc_client_pool_t* pool, std::shared_ptr<const void> keep)
      : uri_(std::move(uri)), keep_(std::move(keep)), pool_(pool) {}
  // The body runs before the members are released, so whatever keep_ holds is still there while
  // the pool shuts down.
  ~ThreadedPool() override { mongoc_client_pool_destroy(pool_); }

  mongoc_client_t* pop() override { return mongoc_client_pool_pop(pool_); }
  void push(mongoc_client_t* client) override { mongoc_client_pool_push(pool_, client); }

private:
  MongoUri uri_;
  std::shared_ptr<const void> keep_;
  mongoc_client_pool_t* pool_;
};

} // namespace

mongoc_ssl_opt_t mongo_ssl_options(const MongoTlsChecks& checks) {
  // Starts from the driver's defaults, so an empty ca_file leaves the default trust store in use.
  // The result borrows the ca_file text from checks.
  mongoc_ssl_opt_t ssl = *mongoc_ssl_opt_get_default();
  ssl.allow_invalid_hostname = !checks.check_host_name;
  if (!checks.ca_file.empty()) {
    ssl.ca_file = checks.ca_file.c_str();
  }
  return ssl;
}

EngineResult<std::shared_ptr<MongoPool>> make_mongo_pool(MongoPoolSettings settings) {
  if (settings.socks || (settings.tls && !settings.tls->server_name.empty())) {
    return make_routed_pool(std::move(settings));
  }
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(settings.uri.get(), &error);
  if (pool == nullptr) {
    return std::unexpected(connect_error(error.message));
  }
  // Error version 2 reports server failures in the MONGOC_ERROR_SERVER domain, which mongo_failure
  // relies on. This and the TLS options must be set before the first client is popped.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  if (settings.tls) {
    const mongoc_ssl_opt_t ssl = mongo_ssl_options(*settings.tls);
    mongoc_client_pool_set_ssl_opts(pool, &ssl);
  }
  return std::make_shared<ThreadedPool>(std::move(settings.uri), pool, std::move(settings.keep));
}

const std::string& resolved_database(const MongoClient& client, const std::string& database) {
  return database.empty() ? client.default_database : database;
}

void mongo_driver_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's messages may quote connection strings; they are dropped, and failures reach
    // the caller as errors instead.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  });
}

EngineError mongo_failure(const bson_error_t& error, const bson_t* reply) {
  MongoDriverError failure;
  failure.message = error.message;
  // Codes are numbered per domain, so the code is kept just for failures that the server itself
  // reported, along with the reply's codeName when that is a string.
  switch (error.domain) {
  case MONGOC_ERROR_SERVER:
  case MONGOC_ERROR_WRITE_CONCERN:
  case MONGOC_ERROR_QUERY:
    failure.kind = MongoErrorKind::Command;
    failure.code = static_cast<std::int32_t>(error.code);
    if (reply != nullptr) {
      bson_iter_t iter;
      if (bson_iter_init_find(&iter, reply, "codeName") && BSON_ITER_HOLDS_UTF8(&iter)) {
        failure.code_name = bson_iter_utf8(&iter, nullptr);
      }
    }
    break;
  case MONGOC_ERROR_SASL:
  case MONGOC_ERROR_SCRAM:
    failure.kind = MongoErrorKind::Authentication;
    break;
  case MONGOC_ERROR_CLIENT:
    // This domain also covers failures unrelated to login, so the code decides.
    failure.kind = error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? MongoErrorKind::Authentication
                                                                  : MongoErrorKind::Other;
    break;
  case MONGOC_ERROR_STREAM:
  case MONGOC_ERROR_PROTOCOL:
    failure.kind = MongoErrorKind::Io;
    break;
  case MONGOC_ERROR_SERVER_SELECTION:
    failure.kind = MongoErrorKind::ServerSelection;
    break;
  default:
    failure.kind = MongoErrorKind::Other;
    break;
  }
  return mongo_error_text(failure);
}

// Keeps a reference to the handle, which must outlive the session because the destructor returns
// the client through it.
MongoSession::MongoSession(const MongoClient& client)
    : handle_(client), client_(client.pool->pop()) {}

MongoSession::~MongoSession() {
  if (client_ != nullptr) {
    handle_.pool->push(client_);
  }
}

// Uses the database name as given; callers replace an empty one through resolved_database first.
EngineResult<BsonDoc> MongoSession::command(const std::string& database, const BsonDoc& command) {
  auto cmd = to_bson(command);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(client_, database.c_str(), cmd.get(), nullptr, &reply, &error);
  // The driver initialises reply on failure too, so it is owned before the result is tested and
  // stays readable for mongo_failure.
  BsonPtr owned(&reply);
  if (!ok) {
    auto failure = mongo_failure(error, &reply);
    return std::unexpected(std::move(failure));
  }
  if (!bson_depth_within(&reply)) {
    return std::unexpected(too_deep_error());
  }
  return from_bson(&reply);
}

EngineResult<MongoSession::Drained> MongoSession::cursor_command(const std::string& database,
                                                                 const BsonDoc& command,
                                                                 std::uint64_t limit) {
  auto cmd = to_bson(command);
  bson_t reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client_, database.c_str(), cmd.get(), nullptr, &reply,
                                    &error)) {
    auto failure = mongo_failure(error, &reply);
    bson_destroy(&reply);
    return std::unexpected(std::move(failure));
  }
  // The cursor takes a heap copy of the first reply and fetches the later batches itself.
  bson_t* first = bson_copy(&reply);
  bson_destroy(&reply);
  mongoc_cursor_t* cursor = mongoc_cursor_new_from_command_reply_with_opts(client_, first, nullptr);
  auto drained = drain_cursor(cursor, limit);
  mongoc_cursor_destroy(cursor);
  return drained;
}

EngineResult<MongoSession::Drained> drain_cursor(mongoc_cursor_t* cursor, std::uint64_t limit) {
  MongoSession::Drained drained;
  const bson_t* doc = nullptr;
  std::uint64_t bytes = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    // Tested before the new document is stored: with limit 1000 the 1001st document sets truncated
    // and is dropped. It is not counted against the byte budget either.
    if (limit != 0 && drained.docs.size() >= limit) {
      drained.truncated = true;
      return drained;
    }
    bytes += doc->len;
    if (bytes > mongo_result_byte_budget) {
      return std::unexpected(query_error("result too large: more than 64 MiB of documents; "
                                         "narrow the query (filter, projection or limit)"));
    }
    if (!bson_depth_within(doc)) {
      return std::unexpected(too_deep_error());
    }
    // The driver's document is valid only until the next step of the cursor, so it is converted
    // right away.
    drained.docs.push_back(from_bson(doc));
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure; this call tells them apart.
  if (mongoc_cursor_error_document(cursor, &error, &reply)) {
    return std::unexpected(mongo_failure(error, reply));
  }
  return drained;
}

} // namespace lanternix::engines
