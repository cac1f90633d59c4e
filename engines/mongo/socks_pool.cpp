/*
 * Supplies MongoDB clients whose server connections run through a SOCKS5 proxy. The pool installs
 * proxied_stream as stream initiator on each client it creates, and the driver calls it whenever
 * it needs a connection. That function connects to the proxy, signs in, asks for a tunnel to the
 * database host, adds TLS when configured and hands the finished stream to the driver. The Route
 * inside the pool is shared by these calls through a raw pointer, so the pool has to outlive its
 * clients.
 */
#include "engines/mongo/socks_pool.hpp"

#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>

namespace lanternix::engines {

namespace {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t password_method = 2;
// The sign-in message carries its own version byte, separate from socks_version.
constexpr std::uint8_t password_version = 1;

// What the initiator needs of its pool; lives as long as the pool and its clients.
struct Route {
  SocksProxy proxy;
  // Empty means the tunnel carries plain traffic; this concerns the database server, not the
  // proxy.
  std::optional<MongoTlsChecks> tls;
};

// Prefixes every reason with the proxy's host and port. The length is passed along because a
// string_view need not end in a NUL.
void fail(bson_error_t* error, const Route& route, std::string_view why) {
  bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                 "SOCKS5 proxy %s:%u: %.*s", route.proxy.host.c_str(),
                 static_cast<unsigned>(route.proxy.port), static_cast<int>(why.size()), why.data());
}

// One proxy connection under the deadline of its connect.
class ProxyLink {
public:
  ProxyLink(mongoc_socket_t* socket, std::int64_t expire_at)
      : socket_(socket), expire_at_(expire_at) {}

  bool send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // One call may accept only part of the bytes, so the loop goes on from where it stopped.
      const ssize_t n =
          mongoc_socket_send(socket_, bytes.data() + sent, bytes.size() - sent, expire_at_);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads exactly size bytes and never more, since whatever follows the handshake belongs to the
  // database connection. A closed connection, an error or the deadline gives nothing.
  std::optional<std::vector<std::uint8_t>> receive(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = mongoc_socket_recv(socket_, bytes.data() + got, size - got, 0, expire_at_);
      if (n <= 0) {
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

private:
  mongoc_socket_t* socket_;
  std::int64_t expire_at_;
};

mongoc_socket_t* open_proxy_socket(const Route& route, std::int64_t expire_at,
                                   bson_error_t* error) {
  addrinfo hints{};
  // Admits both IPv4 and IPv6 addresses of the proxy.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(route.proxy.port);
  if (getaddrinfo(route.proxy.host.c_str(), port.c_str(), &hints, &found) != 0) {
    fail(error, route, "cannot resolve the proxy");
    return nullptr;
  }
  mongoc_socket_t* opened = nullptr;
  // Tries the addresses in the order they were resolved and stops at the first that connects. A
  // socket that fails is destroyed at once, and all attempts share the same deadline.
  for (const addrinfo* at = found; at != nullptr && opened == nullptr; at = at->ai_next) {
    mongoc_socket_t* socket = mongoc_socket_new(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == nullptr) {
      continue;
    }
    if (mongoc_socket_connect(socket, at->ai_addr, static_cast<mongoc_socklen_t>(at->ai_addrlen),
                              expire_at) == 0) {
      opened = socket;
    } else {
      mongoc_socket_destroy(socket);
    }
  }
  // Only released after the loop, because connecting reads the addresses from this list.
  freeaddrinfo(found);
  if (opened == nullptr) {
    fail(error, route, "connection refused or timed out");
  }
  return opened;
}

// Method choice, sign-in and CONNECT; the reply's bound address is read and dropped.
bool socks_handshake(ProxyLink& link, const Route& route, const mongoc_host_list_t& host,
                     bson_error_t* error) {
  const std::string& user = route.proxy.user;
  const std::string& password = route.proxy.password;
  auto request = socks_connect_request(host.host, host.port);
  // Checked before anything is sent: each length travels in a single byte, so 256 would arrive as
  // 0.
  if (user.size() > 255 || password.size() > 255 || !request) {
    fail(error, route, "user name, password or host name longer than 255 bytes");
    return false;
  }
  // Offers one method only, as the bytes 5, 1, 2, so any other choice in the answer ends the
  // handshake.
  if (!link.send({socks_version, 1, password_method})) {
    fail(error, route, "the proxy closed the connection");
    return false;
  }
  auto method = link.receive(2);
  if (!method || (*method)[0] != socks_version || (*method)[1] != password_method) {
    fail(error, route, "the proxy refuses user name and password sign-in");
    return false;
  }
  // Each text follows its length: user "ab" with password "c" is sent as 1, 2, 'a', 'b', 1, 'c'.
  std::vector<std::uint8_t> sign_in{password_version, static_cast<std::uint8_t>(user.size())};
  sign_in.insert(sign_in.end(), user.begin(), user.end());
  sign_in.push_back(static_cast<std::uint8_t>(password.size()));
  sign_in.insert(sign_in.end(), password.begin(), password.end());
  auto signed_in = link.send(sign_in) ? link.receive(2) : std::nullopt;
  if (!signed_in || (*signed_in)[1] != 0) {
    fail(error, route, "the proxy refused its credentials");
    return false;
  }
  // The fixed head of the answer: version, result code, a reserved byte and the address type.
  auto reply = link.send(*request) ? link.receive(4) : std::nullopt;
  if (!reply || (*reply)[0] != socks_version) {
    fail(error, route, "no answer to CONNECT");
    return false;
  }
  if ((*reply)[1] != 0) {
    fail(error, route,
         "CONNECT to " + std::string(host.host_and_port) + " refused with code " +
             std::to_string((*reply)[1]));
    return false;
  }
  // The address length depends on its type: 4 bytes for IPv4, 16 for IPv6, otherwise a length byte
  // comes first. The 2 added below is the port. Left unread, these bytes would appear as the start
  // of the server's data.
  std::size_t bound = 0;
  if ((*reply)[3] == 1) {
    bound = 4;
  } else if ((*reply)[3] == 4) {
    bound = 16;
  } else if (auto length = link.receive(1)) {
    bound = (*length)[0];
  }
  if (!link.receive(bound + 2)) {
    fail(error, route, "short CONNECT answer");
    return false;
  }
  return true;
}

// The driver's stream initiator: every connection to a server, monitoring included.
mongoc_stream_t* proxied_stream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                void* user_data, bson_error_t* error) {
  const auto& route = *static_cast<const Route*>(user_data);
  // Falls back to 10 seconds when the URI sets no connect timeout. The monotonic clock counts
  // microseconds, so 10000 ms becomes 10000000.
  const std::int32_t timeout_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  const std::int64_t expire_at =
      bson_get_monotonic_time() + static_cast<std::int64_t>(timeout_ms) * 1000;
  mongoc_socket_t* socket = open_proxy_socket(route, expire_at, error);
  if (socket == nullptr) {
    return nullptr;
  }
  ProxyLink link(socket, expire_at);
  if (!socks_handshake(link, route, *host, error)) {
    mongoc_socket_destroy(socket);
    return nullptr;
  }
  // From here the stream owns the socket, so later failures destroy the stream instead.
  mongoc_stream_t* stream = mongoc_stream_socket_new(socket);
  if (route.tls) {
    mongoc_ssl_opt_t ssl = mongo_ssl_options(*route.tls);
    // TLS runs inside the tunnel and is checked against the database host's name, not the proxy's.
    // On success tls owns the plain stream, so destroying tls releases both; on failure the plain
    // stream still has to be destroyed here.
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, host->host, &ssl, 1);
    if (tls == nullptr) {
      mongoc_stream_destroy(stream);
      fail(error, route, "TLS setup failed");
      return nullptr;
    }
    if (!mongoc_stream_tls_handshake_block(tls, host->host, timeout_ms, error)) {
      mongoc_stream_destroy(tls);
      return nullptr;
    }
    stream = tls;
  }
  return mongoc_stream_buffered_new(stream, 1024);
}

// Keeps idle clients for reuse and has no upper limit on their number.
class ProxiedPool final : public MongoPool {
public:
  ProxiedPool(MongoUri uri, std::shared_ptr<const void> keep, Route route)
      : uri_(std::move(uri)), keep_(std::move(keep)), route_(std::move(route)) {}

  ~ProxiedPool() override {
    // Reaches only clients that were pushed back. It runs before the members are destroyed, so
    // route_ still exists while the clients shut down.
    for (mongoc_client_t* client : idle_) {
      mongoc_client_destroy(client);
    }
  }

  mongoc_client_t* fresh(bson_error_t* error) {
    mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri_.get(), error);
    if (client == nullptr) {
      return nullptr;
    }
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    if (route_.tls) {
      const mongoc_ssl_opt_t ssl = mongo_ssl_options(*route_.tls);
      mongoc_client_set_ssl_opts(client, &ssl);
    }
    // The driver keeps this address, which stays valid because the mutex member makes the pool
    // impossible to copy or move.
    mongoc_client_set_stream_initiator(client, proxied_stream, &route_);
    return client;
  }

  mongoc_client_t* pop() override {
    {
      // The lock ends with this block, so creating a client does not hold up other threads. The
      // client returned last is reused first.
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        mongoc_client_t* client = idle_.back();
        idle_.pop_back();
        return client;
      }
    }
    bson_error_t error;
    // The reason for a failure is dropped here; the caller just gets null.
    return fresh(&error);
  }

  void push(mongoc_client_t* client) override {
    std::lock_guard lock(mutex_);
    idle_.push_back(client);
  }

private:
  MongoUri uri_;
  std::shared_ptr<const void> keep_;
  Route route_;
  std::mutex mutex_;
  std::vector<mongoc_client_t*> idle_; // under `mutex_`
};

} // namespace

EngineResult<std::shared_ptr<MongoPool>> make_proxied_pool(MongoPoolSettings settings) {
  Route route;
  route.proxy = settings.socks.value_or(SocksProxy{});
  route.tls = settings.tls;
  auto pool =
      std::make_shared<ProxiedPool>(std::move(settings.uri), std::move(settings.keep), route);
  bson_error_t error;
  // Creating one client right away reports a URI the driver rejects here rather than at the first
  // pop, which then receives this client.
  mongoc_client_t* first = pool->fresh(&error);
  if (first == nullptr) {
    return std::unexpected(connect_error(error.message));
  }
  pool->push(first);
  return pool;
}

// Literal addresses are sent in binary as type 1 or 4; any other host goes as a name of type 3,
// which the proxy resolves. An empty name or one over 255 bytes gives nothing.
std::optional<std::vector<std::uint8_t>> socks_connect_request(std::string_view host,
                                                               std::uint16_t port) {
  std::vector<std::uint8_t> request{socks_version, 1, 0};
  const std::string name(host);
  std::uint8_t address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    request.push_back(1);
    request.insert(request.end(), address, address + 4);
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    request.push_back(4);
    request.insert(request.end(), address, address + 16);
  } else {
    if (name.empty() || name.size() > 255) {
      return std::nullopt;
    }
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(name.size()));
    request.insert(request.end(), name.begin(), name.end());
  }
  // The port goes high byte first: 27017 is sent as 105, 137.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return request;
}

} // namespace lanternix::engines
