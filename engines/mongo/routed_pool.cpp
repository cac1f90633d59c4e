/*
 * Hands out MongoDB driver clients whose network streams are opened here instead of by the driver.
 * make_routed_pool builds a RoutedPool around a Route, and each client the pool makes is given
 * routed_stream plus a pointer to that Route. When the driver wants a server connection it calls
 * routed_stream, which opens a TCP socket, takes it through the SOCKS5 handshake if the route has
 * a proxy, wraps it in TLS if the route asks for it, and returns a buffered stream. The Route must
 * therefore stay at its address until the last client is gone.
 */
#include "engines/mongo/routed_pool.hpp"

#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>

namespace lanternix::engines {

namespace {

// Version 5 heads the greeting and the CONNECT messages, while the sign-in between them carries a
// version number of its own, hence two constants.
constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t password_method = 2;
constexpr std::uint8_t password_version = 1;

// What the initiator needs of its pool; lives as long as the pool and its clients.
struct Route {
  std::optional<SocksProxy> proxy; // absent: straight to the server the driver chose
  std::optional<MongoTlsChecks> tls;
};

// A string_view need not end in a zero byte, so %.*s gets a length with each pointer. The text is
// formatted into the fixed buffer of bson_error_t, so the views may refer to temporaries and a
// long message is cut.
void fail_at(bson_error_t* error, std::string_view where, std::string_view why) {
  bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%.*s: %.*s",
                 static_cast<int>(where.size()), where.data(), static_cast<int>(why.size()),
                 why.data());
}

void fail(bson_error_t* error, const SocksProxy& proxy, std::string_view why) {
  fail_at(error, "SOCKS5 proxy " + proxy.host + ":" + std::to_string(proxy.port), why);
}

// One proxy connection under the deadline of its connect.
class ProxyLink {
public:
  ProxyLink(mongoc_socket_t* socket, std::int64_t expire_at)
      : socket_(socket), expire_at_(expire_at) {}

  bool send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    // A send may accept only part of the bytes, so the loop goes on from the first unsent one. The
    // deadline is a point in time, so partial sends do not extend it.
    while (sent < bytes.size()) {
      const ssize_t n =
          mongoc_socket_send(socket_, bytes.data() + sent, bytes.size() - sent, expire_at_);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Gives exactly `size` bytes or none, since TCP may split a reply anywhere. It must not read
  // ahead: whatever follows belongs to the next step, in the end to TLS or the server.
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
  // Borrowed: open_route destroys the socket when the handshake fails.
  mongoc_socket_t* socket_;
  std::int64_t expire_at_;
};

// A TCP connection to the first address of `host` that answers; none when the name does not
// resolve or no address answers before `expire_at`.
mongoc_socket_t* open_socket(const std::string& host, std::uint16_t port, std::int64_t expire_at) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return nullptr;
  }
  mongoc_socket_t* opened = nullptr;
  // Addresses are tried in the resolver's order, and the first to connect ends the loop. They
  // share one deadline, so time spent on a silent address is lost to those after it.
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
  freeaddrinfo(found);
  return opened;
}

// Method choice, sign-in and CONNECT; the reply's bound address is read and dropped.
bool socks_handshake(ProxyLink& link, const SocksProxy& proxy, const mongoc_host_list_t& host,
                     bson_error_t* error) {
  const std::string& user = proxy.user;
  const std::string& password = proxy.password;
  auto request = socks_connect_request(host.host, host.port);
  // Each of these lengths travels in one byte, where 256 would become 0. Checking here means
  // nothing has been sent yet when a name cannot be expressed.
  if (user.size() > 255 || password.size() > 255 || !request) {
    fail(error, proxy, "user name, password or host name longer than 255 bytes");
    return false;
  }
  // Offers one method only, user name and password, so any other choice in the answer ends the
  // handshake.
  if (!link.send({socks_version, 1, password_method})) {
    fail(error, proxy, "the proxy closed the connection");
    return false;
  }
  auto method = link.receive(2);
  if (!method || (*method)[0] != socks_version || (*method)[1] != password_method) {
    fail(error, proxy, "the proxy refuses user name and password sign-in");
    return false;
  }
  // User "ab" with password "xyz" is sent as 1, 2, 'a', 'b', 3, 'x', 'y', 'z'.
  std::vector<std::uint8_t> sign_in{password_version, static_cast<std::uint8_t>(user.size())};
  sign_in.insert(sign_in.end(), user.begin(), user.end());
  sign_in.push_back(static_cast<std::uint8_t>(password.size()));
  sign_in.insert(sign_in.end(), password.begin(), password.end());
  auto signed_in = link.send(sign_in) ? link.receive(2) : std::nullopt;
  if (!signed_in || (*signed_in)[1] != 0) {
    fail(error, proxy, "the proxy refused its credentials");
    return false;
  }
  // The four bytes are version, result code, a reserved byte and the address type, which decides
  // how many bytes are still to come.
  auto reply = link.send(*request) ? link.receive(4) : std::nullopt;
  if (!reply || (*reply)[0] != socks_version) {
    fail(error, proxy, "no answer to CONNECT");
    return false;
  }
  if ((*reply)[1] != 0) {
    fail(error, proxy,
         "CONNECT to " + std::string(host.host_and_port) + " refused with code " +
             std::to_string((*reply)[1]));
    return false;
  }
  std::size_t bound = 0;
  if ((*reply)[3] == 1) {
    bound = 4;
  } else if ((*reply)[3] == 4) {
    bound = 16;
  } else if (auto length = link.receive(1)) {
    bound = (*length)[0];
  }
  // The extra 2 bytes are the port, so an IPv4 answer leaves 4 + 2 = 6. They have to be drained,
  // or they would be taken for the start of the server's own data.
  if (!link.receive(bound + 2)) {
    fail(error, proxy, "short CONNECT answer");
    return false;
  }
  return true;
}

// The server's connection: through the proxy's CONNECT, or straight to it.
mongoc_socket_t* open_route(const Route& route, const mongoc_host_list_t& host,
                            std::int64_t expire_at, bson_error_t* error) {
  if (!route.proxy) {
    mongoc_socket_t* socket = open_socket(host.host, host.port, expire_at);
    if (socket == nullptr) {
      fail_at(error, host.host_and_port, "connection refused or timed out");
    }
    return socket;
  }
  mongoc_socket_t* socket = open_socket(route.proxy->host, route.proxy->port, expire_at);
  if (socket == nullptr) {
    fail(error, *route.proxy, "connection refused or timed out");
    return nullptr;
  }
  ProxyLink link(socket, expire_at);
  if (!socks_handshake(link, *route.proxy, host, error)) {
    mongoc_socket_destroy(socket);
    return nullptr;
  }
  return socket;
}

// TLS over `stream` with the driver's checks; the certificate must name the server itself,
// which is not the address reached through a local forward.
mongoc_stream_t* tls_over(mongoc_stream_t* stream, const MongoTlsChecks& checks,
                          const mongoc_host_list_t& host, std::int32_t timeout_ms,
                          bson_error_t* error) {
  // Without a configured name the certificate is checked against the host the driver chose, never
  // against the proxy's.
  const char* name = checks.server_name.empty() ? host.host : checks.server_name.c_str();
  mongoc_ssl_opt_t ssl = mongo_ssl_options(checks);
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, name, &ssl, 1);
  if (tls == nullptr) {
    // No TLS stream exists to own `stream` yet, so it is destroyed directly. Once created, the TLS
    // stream owns it, and destroying `tls` below releases both.
    mongoc_stream_destroy(stream);
    fail_at(error, host.host_and_port, "TLS setup failed");
    return nullptr;
  }
  if (!mongoc_stream_tls_handshake_block(tls, name, timeout_ms, error)) {
    mongoc_stream_destroy(tls);
    return nullptr;
  }
  return tls;
}

// The driver's stream initiator: every connection to a server, monitoring included.
mongoc_stream_t* routed_stream(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                               void* user_data, bson_error_t* error) {
  const auto& route = *static_cast<const Route*>(user_data);
  const std::int32_t timeout_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  // The driver's monotonic clock counts microseconds: the default 10000 ms becomes 10,000,000.
  // Widening before the multiplication matters, because 3,000,000 ms times 1000 no longer fits 32
  // bits. The deadline covers connect and proxy handshake; TLS is given timeout_ms of its own.
  const std::int64_t expire_at =
      bson_get_monotonic_time() + static_cast<std::int64_t>(timeout_ms) * 1000;
  mongoc_socket_t* socket = open_route(route, *host, expire_at, error);
  if (socket == nullptr) {
    return nullptr;
  }
  // From here the stream owns the socket, so later failures destroy streams, not the socket.
  mongoc_stream_t* stream = mongoc_stream_socket_new(socket);
  if (route.tls) {
    stream = tls_over(stream, *route.tls, *host, timeout_ms, error);
    if (stream == nullptr) {
      return nullptr;
    }
  }
  return mongoc_stream_buffered_new(stream, 1024);
}

// Keeps idle clients for reuse and makes a new one whenever none is idle, with no upper limit. A
// client belongs to one caller between pop and push.
class RoutedPool final : public MongoPool {
public:
  RoutedPool(MongoUri uri, std::shared_ptr<const void> keep, Route route)
      : uri_(std::move(uri)), keep_(std::move(keep)), route_(std::move(route)) {}

  ~RoutedPool() override {
    // Runs before the members are destroyed, so the route and `keep_` still exist while the
    // clients close. Only clients that were pushed back are destroyed here.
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
    // The client stores the address of `route_`, so the pool must not be moved and must outlive
    // its clients.
    mongoc_client_set_stream_initiator(client, routed_stream, &route_);
    return client;
  }

  mongoc_client_t* pop() override {
    {
      // The lock ends with this block, so making a client below, which may involve a name lookup,
      // does not hold up other threads. Null is returned if that fails.
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        mongoc_client_t* client = idle_.back();
        idle_.pop_back();
        return client;
      }
    }
    bson_error_t error;
    return fresh(&error);
  }

  void push(mongoc_client_t* client) override {
    std::lock_guard lock(mutex_);
    idle_.push_back(client);
  }

private:
  MongoUri uri_;
  // Not read here; holding it keeps the object it points to alive as long as the pool.
  std::shared_ptr<const void> keep_;
  Route route_;
  std::mutex mutex_;
  std::vector<mongoc_client_t*> idle_; // under `mutex_`
};

} // namespace

EngineResult<std::shared_ptr<MongoPool>> make_routed_pool(MongoPoolSettings settings) {
  Route route;
  route.proxy = settings.socks;
  route.tls = settings.tls;
  auto pool =
      std::make_shared<RoutedPool>(std::move(settings.uri), std::move(settings.keep), route);
  bson_error_t error;
  // The first client doubles as a test of the settings. It is then pushed as idle, so the first
  // pop reuses it.
  mongoc_client_t* first = pool->fresh(&error);
  if (first == nullptr) {
    return std::unexpected(connect_error(error.message));
  }
  pool->push(first);
  return pool;
}

std::optional<std::vector<std::uint8_t>> socks_connect_request(std::string_view host,
                                                               std::uint16_t port) {
  std::vector<std::uint8_t> request{socks_version, 1, 0};
  // inet_pton needs a zero-terminated string, which a view does not promise.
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
    // A name is sent as it is, behind its length byte, and left to the proxy to resolve.
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(name.size()));
    request.insert(request.end(), name.begin(), name.end());
  }
  // The port goes high byte first: 27017 is 105 * 256 + 137.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return request;
}

} // namespace lanternix::engines
