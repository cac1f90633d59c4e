/*
 * Turns connection parameters into a working MongoDB client plus the facts reported about its
 * server. Control runs in one coroutine: build driver settings for an SRV name or for one host,
 * create the pool on a blocking thread, then run two jobs on it. The first job, buildInfo, must
 * succeed or the connect fails, while the second only refines the capabilities. TLS for a single
 * host is decided by a probe that runs before the settings are built, and SRV mode does without
 * it. Errors travel as values from each step and end the coroutine at once.
 */
#include "engines/mongo/connect.hpp"

#include "engines/engine.hpp"
#include "engines/json_read.hpp"
#include "engines/mongo/helpers.hpp"
#include "engines/sql/pool.hpp"
#include "engines/tls.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace lanternix::engines {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A pinned certificate as the driver's only trust anchor, in a file of its own that lives as
// long as the pool reading it.
class PinFile {
public:
  // Converts the DER bytes to PEM in memory, then writes them to a uniquely named temporary file.
  // The caller gets shared ownership, and the file is deleted when the last owner goes.
  static EngineResult<std::shared_ptr<PinFile>> write(const DerCert& der) {
    // d2i_X509 advances the pointer it is given, so it gets this separate cursor rather than the
    // buffer's own address.
    const unsigned char* cursor = der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (cert == nullptr) {
      return std::unexpected(connect_error("TLS setup: the pinned certificate cannot be read"));
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The data pointer refers to memory owned by the BIO, so the text is copied into a string
    // before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    std::string path =
        (std::filesystem::temp_directory_path() / "lanternix-mongo-pin-XXXXXX").string();
    // mkostemp replaces the X characters inside the string itself, so path holds the real file
    // name only after this call. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(connect_error("TLS setup: cannot write the pinned certificate"));
    }
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    // The owner is created before the write result is checked, so that a failed or short write
    // still has its file removed by the destructor.
    auto file = std::make_shared<PinFile>(std::move(path));
    if (!written) {
      return std::unexpected(connect_error("TLS setup: cannot write the pinned certificate"));
    }
    return file;
  }

  explicit PinFile(std::string path) : path_(std::move(path)) {}
  ~PinFile() { ::unlink(path_.c_str()); }
  // A copy would be a second owner of the same path, and the first one destroyed would delete the
  // file under the other.
  PinFile(const PinFile&) = delete;
  PinFile& operator=(const PinFile&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// The pool settings are later moved into the pool's creation, while info stays behind to be
// reported to the caller.
struct Settings {
  MongoPoolSettings pool;
  TlsInfo info;
};

// The URI of a validated host: a DNS name or an IP literal (IPv6 in brackets).
EngineResult<std::string> host_text(const std::string& host) {
  auto name = tls_server_name(host);
  if (!name) {
    return std::unexpected(connect_error("invalid host name " + host));
  }
  if (name->is_ip && name->text.find(':') != std::string::npos) {
    return "[" + name->text + "]";
  }
  return name->text;
}

// Without a user nothing is set, so a password given alone is ignored. A user without a password
// is passed on as such.
void set_credential(mongoc_uri_t* uri, const ConnParams& params, const std::string& auth_source) {
  const auto user = non_empty(params.user);
  if (!user) {
    return;
  }
  mongoc_uri_set_username(uri, user->c_str());
  if (params.password) {
    mongoc_uri_set_password(uri, params.password->c_str());
  }
  mongoc_uri_set_auth_source(uri, auth_source.c_str());
}

EngineResult<MongoUri> parse_uri(const std::string& text) {
  bson_error_t error;
  MongoUri uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) {
    return std::unexpected(connect_error(error.message));
  }
  return uri;
}

// An IP address is refused here because an SRV lookup needs a DNS name. No port is added either,
// since the SRV records supply the ports.
EngineResult<Settings> srv_settings(const ConnParams& params, const std::string& auth_source) {
  auto name = tls_server_name(params.host);
  if (!name || name->is_ip) {
    return std::unexpected(connect_error("invalid SRV host name " + params.host));
  }
  auto uri = parse_uri("mongodb+srv://" + name->text + "/");
  if (!uri) {
    return std::unexpected(uri.error());
  }
  Settings settings;
  settings.pool.uri = std::move(*uri);
  mongoc_uri_t* raw = settings.pool.uri.get();
  mongoc_uri_set_auth_source(raw, auth_source.c_str());
  set_credential(raw, params, auth_source);
  if (params.tls_mode == TlsMode::Disable) {
    // The mongodb+srv scheme turns TLS on by default, so disabling it has to be said explicitly.
    mongoc_uri_set_option_as_bool(raw, MONGOC_URI_TLS, false);
    settings.info = tls_none();
  } else {
    settings.pool.tls = MongoTlsChecks{};
    // No probe runs in SRV mode, so this information comes from the chosen mode and not from a
    // certificate that was seen.
    settings.info = TlsInfo{true, std::nullopt, "ca"};
  }
  return settings;
}

EngineResult<Settings> direct_settings(const ConnParams& params, const std::string& auth_source,
                                       const ProbedTls& probed) {
  auto host = host_text(params.host);
  if (!host) {
    return std::unexpected(host.error());
  }
  auto uri = parse_uri("mongodb://" + *host + ":" + std::to_string(params.port) + "/");
  if (!uri) {
    return std::unexpected(uri.error());
  }
  Settings settings;
  settings.pool.uri = std::move(*uri);
  mongoc_uri_t* raw = settings.pool.uri.get();
  const auto replica_set = conn_option(params, "replicaSet");
  if (replica_set) {
    mongoc_uri_set_option_as_utf8(raw, MONGOC_URI_REPLICASET, replica_set->c_str());
  }
  // An explicit directConnection wins. Otherwise the connection is direct unless a replica set is
  // named: with no options the flag is true, and with replicaSet=rs0 it is false, so the driver
  // discovers the members.
  const bool direct = option_flag(params.options, "directConnection").value_or(!replica_set);
  mongoc_uri_set_option_as_bool(raw, MONGOC_URI_DIRECTCONNECTION, direct);
  set_credential(raw, params, auth_source);
  settings.info = tls_info(probed.peer);
  // The probe decides whether TLS is used: with no peer the option is set to false and the
  // settings are returned without any checks.
  mongoc_uri_set_option_as_bool(raw, MONGOC_URI_TLS, probed.peer.has_value());
  if (!probed.peer) {
    return settings;
  }
  MongoTlsChecks checks;
  if (probed.peer->verified == "pinned") {
    auto pin = PinFile::write(probed.leaf);
    if (!pin) {
      return std::unexpected(pin.error());
    }
    checks.ca_file = (*pin)->path();
    // Trust rests on the one pinned certificate, whose names need not match the address used, so
    // the name check is turned off.
    checks.check_host_name = false;
    // The path was copied above because this moves the owner away. Holding it in the pool settings
    // keeps the file on disk while the driver may still read it.
    settings.pool.keep = std::move(*pin);
  } else if (server_name(params) != params.host) {
    // Through a local forward the certificate names the real server, not 127.0.0.1: the driver
    // checks that name, so no other publicly trusted certificate gets the password.
    checks.server_name = server_name(params);
  }
  settings.pool.tls = std::move(checks);
  return settings;
}

struct Probes {
  std::string version = "0.0";
  bool transactions = false;
  bool atlas = false;
};

std::string version_of(const BsonDoc& build_info) {
  const auto* version = as_string(build_info.find("version"));
  return version == nullptr ? "0.0" : *version;
}

} // namespace

std::optional<bool> option_flag(const boost::json::value& options, std::string_view key) {
  const auto* object = options.if_object();
  const auto* value = object == nullptr ? nullptr : object->if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  // A JSON boolean is taken first, then the exact lower-case texts. Anything else, such as the
  // number 1 or the text "maybe", counts as unset, so the caller's default applies.
  if (const auto* flag = value->if_bool()) {
    return *flag;
  }
  if (const auto* text = value->if_string()) {
    if (*text == "true" || *text == "yes" || *text == "1") {
      return true;
    }
    if (*text == "false" || *text == "no" || *text == "0") {
      return false;
    }
  }
  return std::nullopt;
}

bool transactions_flag(const BsonDoc* hello) {
  if (hello == nullptr) {
    return false;
  }
  const auto* msg = as_string(hello->find("msg"));
  // A standalone server sends neither mark and so yields false, as does a missing answer.
  return hello->find("setName") != nullptr || (msg != nullptr && *msg == "isdbgrid");
}

Caps mongo_caps(bool transactions, bool atlas) {
  return Caps{{"structure", true}, {"explain", true},  {"routines", false},
              {"triggers", false}, {"multi_db", true}, {"transactions", transactions},
              {"vector", true},    {"atlas", atlas}};
}

bool managed_cloud_host(std::string_view host) {
  // Each suffix begins with a dot, so cluster0.example.mongodb.net matches but the bare name
  // mongodb.net does not.
  for (const auto suffix : managed_cloud_suffixes) {
    if (host.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<EngineResult<Connected<MongoClient>>> mongo_connect(const ConnParams& params) {
  mongo_driver_init();
  const bool srv = option_flag(params.options, "srv").value_or(false);
  const std::string auth_source = conn_option(params, "authSource").value_or("admin");
  const auto timeout = connect_timeout(params);
  // This error is only a starting value, and both branches below replace it.
  EngineResult<Settings> settings = std::unexpected(EngineError{});
  if (srv) {
    settings = srv_settings(params, auth_source);
  } else {
    auto probed = co_await tls_probe_leaf(params, TlsWire::Direct);
    if (!probed) {
      co_return std::unexpected(probed.error());
    }
    settings = direct_settings(params, auth_source, *probed);
  }
  if (!settings) {
    co_return std::unexpected(settings.error());
  }
  // A borrowed pointer into the settings, to be used only until the pool settings are moved into
  // the closure below.
  mongoc_uri_t* uri = settings->pool.uri.get();
  mongoc_uri_set_appname(uri, "Lanternix");
  const auto timeout_ms = static_cast<std::int32_t>(timeout.count());
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
  settings->pool.socks = params.socks;
  const TlsInfo tls = settings->info;

  // Making the pool resolves an SRV name, so it blocks like every driver call.
  auto make_pool = [pool = std::move(settings->pool)]() mutable {
    return make_mongo_pool(std::move(pool));
  };
  auto made = co_await base::run_blocking(std::move(make_pool));
  // Two layers can fail: the outer result tells whether the blocking call itself ran, the inner
  // one whether the pool could be made.
  if (!made) {
    co_return std::unexpected(connect_error(made.error()));
  }
  if (!*made) {
    co_return std::unexpected(made->error());
  }
  MongoClient client{std::move(**made), non_empty(params.database).value_or("test"), timeout};

  // Server selection alone may take the whole timeout, so the deadline leaves five seconds more: a
  // timeout of 10 s gives 15 s.
  const auto build_deadline = Clock::now() + timeout + std::chrono::seconds(5);
  MongoJob<BsonDoc> ask_build_info = [](MongoSession& session) {
    return session.command("admin", command_doc("buildInfo", int32_value(1)));
  };
  auto build_info = co_await run_mongo<BsonDoc>(client, build_deadline, std::move(ask_build_info));
  if (!build_info) {
    auto error = build_info.error();
    // A server that refuses buildInfo means the connect failed, so a query error is relabelled.
    // Other kinds keep their meaning.
    if (error.kind == EngineErrorKind::Query) {
      error.kind = EngineErrorKind::Connect;
    }
    co_return std::unexpected(std::move(error));
  }
  // Through a local forward the host is only the forward's address, so the TLS name is preferred
  // for recognising the cloud service.
  const std::string checked_name = non_empty(params.tls_name).value_or(params.host);
  const bool known_cloud = managed_cloud_host(checked_name);
  MongoJob<Probes> ask_facts = [known_cloud](MongoSession& session) -> EngineResult<Probes> {
    Probes probes;
    auto ask = [&](std::string_view name) {
      return session.command("admin", command_doc(std::string(name), int32_value(1)));
    };
    auto hello = ask("hello");
    // Older servers do not know hello, so isMaster is tried next. If both fail, transactions are
    // reported as unsupported.
    if (!hello) {
      hello = ask("isMaster");
    }
    probes.transactions = transactions_flag(hello ? &*hello : nullptr);
    probes.atlas = known_cloud || ask("atlasVersion").has_value();
    return probes;
  };
  auto facts = co_await run_mongo<Probes>(client, Clock::now() + 2 * timeout, std::move(ask_facts));
  Connected<MongoClient> connected;
  connected.version = version_of(*build_info);
  std::tie(connected.major, connected.minor) = parse_version(connected.version);
  connected.tls = tls;
  const bool transactions = facts && facts->transactions;
  // The known host name is checked again here because the second job may have failed or timed out,
  // and that does not fail the connect.
  const bool atlas = known_cloud || (facts && facts->atlas);
  connected.caps = mongo_caps(transactions, atlas);
  connected.client = std::move(client);
  co_return connected;
}

} // namespace lanternix::engines
