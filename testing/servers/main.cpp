// lanternix-test-servers [--postgres] [--mariadb] [--redis] [--mongo] [--elastic] [--cloud]
// [--postgres-sql TEXT]... [--messages SCRIPT]: starts real database servers on loopback for the
// front end's end-to-end tests, PostgreSQL and MariaDB each with a self-signed certificate (so a
// first connection meets an unknown certificate), Redis in plain text without a password, through
// the test harness; and, since MongoDB and Elasticsearch cannot be installed here, our stand-ins
// for them in plain text without accounts (tests seed them through their own protocols).
//
// --messages starts the Messages API stand-in with SCRIPT, a JSON array of replies queued in order:
// {"text": [deltas]}, {"tool": {"id", "name", "input"}} (one tool call), {"answer": {...}} (a
// whole JSON body, for requests that do not stream) or {"stall": true} (a reply that starts and
// never ends), each optionally with "when" (the reply waits for a request whose body contains
// that text). Requests left without a reply get a short text answer.
//
// --cloud starts the stand-in for the vendor's site and workspace API, which several core hosts
// share as their cloud; tests add its accounts and pick who signs in through its control routes.
//
// Once every server accepts connections and the --postgres-sql statements have run (in order, on
// the database "postgres"), one line of JSON goes to standard output:
//   {"postgres": {host, port, user, password, database, fingerprint}, "mariadb": {...},
//    "redis": {host, port, user, password, database, fingerprint: ""}, "mongo": {...},
//    "elastic": {...}, "messages": {"baseUrl"}, "cloud": {"baseUrl"}}
// with the SHA-256 fingerprint of each server certificate as 64 lower-case hex digits. The
// servers stop, and the program ends, on SIGTERM, SIGINT or when standard input closes.
//
// Exit status: 0 after a clean stop, 1 when a server fails, 2 for bad options and 3 when a
// server's programs are not installed here (a reason to skip, not to fail).
#include "base/json_text.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/redis_server.hpp"
#include "testing/harness/test_ca.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"
#include "testing/peers/elastic/es_standin.hpp"
#include "testing/peers/messages/messages_standin.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <iostream>
#include <libpq-fe.h>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace lanternix::testing;
namespace json = boost::json;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_unavailable = 3;

struct Options {
  bool postgres = false;
  bool mariadb = false;
  bool redis = false;
  bool mongo = false;
  bool elastic = false;
  bool cloud = false;
  std::vector<std::string> postgres_sql;
  std::optional<std::string> messages_script;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--postgres") {
      options.postgres = true;
    } else if (arg == "--mariadb") {
      options.mariadb = true;
    } else if (arg == "--redis") {
      options.redis = true;
    } else if (arg == "--mongo") {
      options.mongo = true;
    } else if (arg == "--elastic") {
      options.elastic = true;
    } else if (arg == "--cloud") {
      options.cloud = true;
    } else if (arg == "--messages" && i + 1 < argc) {
      options.messages_script = argv[++i];
    } else if (arg == "--postgres-sql" && i + 1 < argc) {
      options.postgres = true;
      options.postgres_sql.emplace_back(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (!options.postgres && !options.mariadb && !options.redis && !options.mongo &&
      !options.elastic && !options.cloud && !options.messages_script) {
    return std::nullopt;
  }
  return options;
}

std::expected<std::string, std::string> fingerprint_of(const std::string& cert_pem) {
  auto der = certificate_der(cert_pem);
  if (!der) {
    return std::unexpected(der.error());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(der->data(), der->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 failed"));
  }
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// Runs each statement on the superuser's database over the socket folder, so TLS plays no part.
std::expected<void, std::string> run_sql(const PostgresServer& server,
                                         const std::vector<std::string>& statements) {
  if (statements.empty()) {
    return {};
  }
  const std::string conninfo = server.conninfo("sslmode=disable");
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(std::string(PQerrorMessage(conn.get())));
  }
  for (const auto& sql : statements) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return std::unexpected(std::string(PQresultErrorMessage(result.get())));
    }
  }
  return {};
}

json::object account_json(std::uint16_t port, const std::string& user, const std::string& password,
                          const std::string& database, const std::string& fingerprint) {
  return json::object{{"host", "127.0.0.1"},  {"port", port},         {"user", user},
                      {"password", password}, {"database", database}, {"fingerprint", fingerprint}};
}

// The scripted replies of --messages, or why the script does not read.
std::expected<std::vector<MessagesReply>, std::string> read_script(const std::string& source) {
  boost::system::error_code error;
  const json::value script = json::parse(source, error);
  if (error || !script.is_array()) {
    return std::unexpected(std::string("the --messages script is not a JSON array"));
  }
  std::vector<MessagesReply> replies;
  for (const auto& item : script.as_array()) {
    const auto* fields = item.if_object();
    if (fields == nullptr) {
      return std::unexpected(std::string("a --messages reply is not an object"));
    }
    const std::string id = "msg_script_" + std::to_string(replies.size() + 1);
    MessagesReply reply;
    if (const auto* text = fields->if_contains("text"); text != nullptr && text->is_array()) {
      std::vector<std::string> deltas;
      for (const auto& delta : text->as_array()) {
        if (!delta.is_string()) {
          return std::unexpected(std::string("a --messages text delta is not a string"));
        }
        deltas.emplace_back(delta.as_string());
      }
      reply = text_reply(id, deltas);
    } else if (const auto* tool = fields->if_contains("tool");
               tool != nullptr && tool->is_object()) {
      const auto* tool_id = tool->as_object().if_contains("id");
      const auto* name = tool->as_object().if_contains("name");
      const auto* input = tool->as_object().if_contains("input");
      if (tool_id == nullptr || !tool_id->is_string() || name == nullptr || !name->is_string() ||
          input == nullptr || !input->is_object()) {
        return std::unexpected(std::string("a --messages tool call needs id, name and input"));
      }
      reply = tool_use_reply(id, tool_id->as_string(), name->as_string(), json::serialize(*input));
    } else if (const auto* answer = fields->if_contains("answer");
               answer != nullptr && answer->is_object()) {
      reply = json_reply(200, *answer);
    } else if (const auto* stall = fields->if_contains("stall");
               stall != nullptr && stall->is_bool() && stall->as_bool()) {
      reply.body = {MessagesPiece{sse_message_start(id), {}}};
      reply.stall = true;
    } else {
      return std::unexpected(std::string("a --messages reply has no text, tool, answer or stall"));
    }
    if (const auto* when = fields->if_contains("when"); when != nullptr && when->is_string()) {
      reply.when = std::string(when->as_string());
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

int report_failure(const ServerError& error) {
  std::cerr << "test servers: " << error.message << "\n";
  return error.unavailable ? exit_unavailable : exit_failed;
}

// Blocks until a stop signal arrives or standard input reaches its end.
void wait_for_stop(int signals) {
  std::array<pollfd, 2> watched{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{signals, POLLIN, 0}};
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (watched[1].revents != 0) {
      return;
    }
    if (watched[0].revents != 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
        return;
      }
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << "usage: lanternix-test-servers [--postgres] [--mariadb] [--redis] [--mongo] "
                 "[--elastic] [--cloud] [--postgres-sql TEXT]... [--messages SCRIPT]\n";
    return exit_usage;
  }
  // Blocked before any thread exists, so every thread leaves them to the signal descriptor; the
  // servers themselves start with a clean mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&stop_signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("test servers: signalfd");
    return exit_failed;
  }

  json::object line;
  std::unique_ptr<PostgresServer> postgres;
  std::unique_ptr<MariaDbServer> mariadb;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<MongoStandIn> mongo;
  std::unique_ptr<EsStandIn> elastic;
  std::unique_ptr<MessagesStandIn> messages;
  std::unique_ptr<CloudStandIn> cloud;
  if (options->postgres) {
    postgres = std::make_unique<PostgresServer>(PostgresOptions{.tls = TlsMode::self_signed});
    if (auto started = postgres->start(); !started) {
      return report_failure(started.error());
    }
    if (auto seeded = run_sql(*postgres, options->postgres_sql); !seeded) {
      return report_failure({false, "PostgreSQL statement failed: " + seeded.error()});
    }
    auto fingerprint = fingerprint_of(postgres->tls().cert_pem);
    if (!fingerprint) {
      return report_failure({false, fingerprint.error()});
    }
    line["postgres"] = account_json(postgres->port(), postgres->user(), postgres->password(),
                                    "postgres", *fingerprint);
  }
  if (options->mariadb) {
    mariadb = std::make_unique<MariaDbServer>(MariaDbOptions{.tls = TlsMode::self_signed});
    if (auto started = mariadb->start(); !started) {
      return report_failure(started.error());
    }
    auto fingerprint = fingerprint_of(mariadb->tls().cert_pem);
    if (!fingerprint) {
      return report_failure({false, fingerprint.error()});
    }
    line["mariadb"] =
        account_json(mariadb->port(), mariadb->user(), mariadb->password(), "", *fingerprint);
  }
  if (options->redis) {
    redis = std::make_unique<RedisServer>(RedisOptions{});
    if (auto started = redis->start(); !started) {
      return report_failure(started.error());
    }
    line["redis"] = account_json(redis->port(), "default", redis->password(), "0", "");
  }
  if (options->mongo) {
    mongo = std::make_unique<MongoStandIn>();
    line["mongo"] = account_json(mongo->port(), "", "", "test", "");
  }
  if (options->elastic) {
    elastic = std::make_unique<EsStandIn>();
    line["elastic"] = account_json(elastic->port(), "", "", "", "");
  }
  if (options->messages_script) {
    auto replies = read_script(*options->messages_script);
    if (!replies) {
      std::cerr << "test servers: " << replies.error() << "\n";
      return exit_usage;
    }
    messages = std::make_unique<MessagesStandIn>();
    for (auto& reply : *replies) {
      messages->push(std::move(reply));
    }
    line["messages"] = json::object{{"baseUrl", messages->base_url()}};
  }
  if (options->cloud) {
    cloud = std::make_unique<CloudStandIn>();
    line["cloud"] = json::object{{"baseUrl", cloud->base_url()}};
  }
  std::cout << lanternix::base::to_json_text(line) << std::endl;

  wait_for_stop(signals);
  cloud.reset();
  messages.reset();
  elastic.reset();
  mongo.reset();
  redis.reset();
  mariadb.reset();
  postgres.reset();
  ::close(signals);
  return 0;
}
