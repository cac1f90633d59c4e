/*
 * Opens a client for the requested engine kind and wraps it in the shared, immutable handle.
 * `connect` awaits the kind's own connect function, and its outcome goes through `finish`: an
 * error passes on unchanged, while a success moves to `make_engine`, which puts the typed client
 * into the `EngineClient` variant.
 */
#include "engines/engine.hpp"

#include "engines/elastic/connect.hpp"
#include "engines/mongo/connect.hpp"
#include "engines/redis/connect.hpp"

#include <openssl/ssl.h>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

template <typename Client>
std::shared_ptr<const Engine> make_engine(Connected<Client> parts, EngineKind kind) {
  // The braces fill `Engine` in its declaration order, so a field added or moved there must be
  // matched here. `kind` is passed separately because `Connected` doesn't carry it.
  return std::make_shared<const Engine>(Engine{std::move(parts.client), std::move(parts.version),
                                               std::move(parts.tls), std::move(parts.caps),
                                               parts.major, parts.minor, kind});
}

template <typename Client>
EngineResult<std::shared_ptr<const Engine>> finish(EngineResult<Connected<Client>> parts,
                                                   EngineKind kind) {
  if (!parts) {
    return std::unexpected(parts.error());
  }
  return make_engine(std::move(*parts), kind);
}

} // namespace

asio::awaitable<EngineResult<std::shared_ptr<const Engine>>> connect(const ConnParams& params) {
  // OpenSSL 3 loads its default provider on first use; settling it here keeps that first use
  // out of the handshakes that run concurrently.
  OPENSSL_init_ssl(0, nullptr);
  switch (params.kind) {
  case EngineKind::Postgres:
    co_return finish(co_await pg_connect(params), params.kind);
  case EngineKind::Mysql:
    co_return finish(co_await mysql_connect(params), params.kind);
  case EngineKind::Redis:
    co_return finish(co_await redis_connect_engine(params), params.kind);
  case EngineKind::Mongo:
    co_return finish(co_await mongo_connect(params), params.kind);
  case EngineKind::Elastic:
    co_return finish(co_await es_connect(params), params.kind);
  default:
    co_return std::unexpected(unsupported_error(std::string(engine_kind_text(params.kind)) +
                                                " connections are not available"));
  }
}

boost::json::object caps_json(const Caps& caps) {
  boost::json::object json;
  // The map iterates in word order and a Boost.JSON object keeps insertion order, so the output
  // order is stable.
  for (const auto& [word, flag] : caps) {
    json[word] = flag;
  }
  return json;
}

} // namespace lanternix::engines
