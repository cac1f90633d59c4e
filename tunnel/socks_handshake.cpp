/*
 * Walks a client through the server's half of a SOCKS5 exchange and returns the host and port it
 * asks for. The order is fixed: greeting and choice of method, user name and password, then the
 * request. Reads take exactly the bytes the protocol announces, so nothing sent after the request
 * is consumed and the socket can go straight to a relay. Read and write failures travel as text in
 * std::expected, and a failed step ends the exchange. No deadline is kept here; the caller has to
 * limit the time.
 */
#include "tunnel/socks_handshake.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr unsigned char socks_version = 5;
constexpr unsigned char password_method = 2;
constexpr unsigned char no_acceptable_method = 0xFF;
constexpr unsigned char password_negotiation_version = 1;
constexpr unsigned char connect_command = 1;
constexpr unsigned char reply_not_allowed = 2;
constexpr unsigned char reply_command_not_supported = 7;
constexpr unsigned char reply_address_type_not_supported = 8;

using Bytes = std::expected<std::string, std::string>;

// Completes only when all `count` bytes have arrived; a connection that ends earlier gives an
// error, not a short string. The count is a small constant or a single length byte, so the buffer
// stays at 255 bytes or less.
asio::awaitable<Bytes> read_exactly(Tcp::socket& socket, std::size_t count) {
  std::string bytes(count, '\0');
  // A length byte of zero is possible input and yields an empty string without touching the
  // socket.
  if (count == 0) {
    co_return bytes;
  }
  auto [error, got] =
      co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(error.message());
  }
  co_return bytes;
}

// Takes the bytes by value so that they live in this coroutine's frame until the write completes.
asio::awaitable<std::expected<void, std::string>> send(Tcp::socket& socket, std::string bytes) {
  auto [error, sent] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(error.message());
  }
  co_return std::expected<void, std::string>();
}

// The cast matters where char is signed: 0xFF would otherwise compare as -1, and a length of 200
// would turn into -56.
unsigned char byte_at(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

// Decodes each character in turn and rejects truncated sequences, stray continuation bytes,
// overlong forms, surrogates and values above 0x10FFFF. Empty text counts as valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the number of continuation bytes; 4 marks a byte that
    // cannot start a character, such as 0x80 or 0xFF.
    std::size_t extra = lead < 0x80             ? 0
                        : (lead & 0xE0) == 0xC0 ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : 4;
    // At least `extra` bytes must follow the lead, or the loop below would read past the end.
    if (extra == 4 || text.size() - i <= extra) {
      return false;
    }
    // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives 0xE9.
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code that needs each length. C0 80 decodes to 0, which is below 0x80, and is
    // refused as overlong.
    constexpr std::array<char32_t, 4> smallest{0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The target host of a request of address type `type`, or nothing for an unknown type.
asio::awaitable<std::optional<Bytes>> read_host(Tcp::socket& socket, unsigned char type) {
  // The two layers of the result mean different things to the caller: nullopt is answered with a
  // protocol reply, while a read error or a bad name ends the handshake without one.
  if (type == 1) {
    auto raw = co_await read_exactly(socket, 4);
    if (!raw) {
      co_return raw;
    }
    asio::ip::address_v4::bytes_type bytes{};
    // The address arrives in network byte order, which is the order the address class expects, so
    // no swapping is needed.
    std::copy(raw->begin(), raw->end(), bytes.begin());
    co_return asio::ip::address_v4(bytes).to_string();
  }
  if (type == 4) {
    auto raw = co_await read_exactly(socket, 16);
    if (!raw) {
      co_return raw;
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(raw->begin(), raw->end(), bytes.begin());
    co_return asio::ip::address_v6(bytes).to_string();
  }
  if (type == 3) {
    auto length = co_await read_exactly(socket, 1);
    if (!length) {
      co_return length;
    }
    auto name = co_await read_exactly(socket, byte_at(*length, 0));
    if (name && !valid_utf8(*name)) {
      co_return std::unexpected(std::string("the target host name is not UTF-8"));
    }
    co_return name;
  }
  co_return std::nullopt;
}

} // namespace

// The braces select the initializer-list constructor, so each value becomes one byte and the zeros
// are kept.
std::string socks_reply(unsigned char code) {
  return std::string{
      static_cast<char>(socks_version), static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) {
    return false;
  }
  // Collects the differing bits of all positions and decides only at the end, so the time taken
  // does not show where the first mismatch lies. 'a' against 'c' leaves 0x02, which later equal
  // bytes cannot clear.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

asio::awaitable<std::expected<SocksRequest, std::string>>
socks_handshake(Tcp::socket& socket, const SocksCredentials& expected) {
  auto greeting = co_await read_exactly(socket, 2);
  if (!greeting) {
    co_return std::unexpected(greeting.error());
  }
  if (byte_at(*greeting, 0) != socks_version) {
    co_return std::unexpected(std::string("not a SOCKS5 client"));
  }
  // A client that lists zero methods yields an empty string here and is refused by the search
  // below.
  auto methods = co_await read_exactly(socket, byte_at(*greeting, 1));
  if (!methods) {
    co_return std::unexpected(methods.error());
  }
  if (methods->find(static_cast<char>(password_method)) == std::string::npos) {
    std::string refusal{static_cast<char>(socks_version), static_cast<char>(no_acceptable_method)};
    co_await send(socket, std::move(refusal));
    co_return std::unexpected(
        std::string("the client does not offer username/password authentication"));
  }
  std::string chosen{static_cast<char>(socks_version), static_cast<char>(password_method)};
  if (auto sent = co_await send(socket, std::move(chosen)); !sent) {
    co_return std::unexpected(sent.error());
  }

  auto negotiation = co_await read_exactly(socket, 2);
  if (!negotiation) {
    co_return std::unexpected(negotiation.error());
  }
  if (byte_at(*negotiation, 0) != password_negotiation_version) {
    co_return std::unexpected(std::string("bad username/password negotiation version"));
  }
  auto user = co_await read_exactly(socket, byte_at(*negotiation, 1));
  if (!user) {
    co_return std::unexpected(user.error());
  }
  auto password_length = co_await read_exactly(socket, 1);
  if (!password_length) {
    co_return std::unexpected(password_length.error());
  }
  auto password = co_await read_exactly(socket, byte_at(*password_length, 0));
  if (!password) {
    co_return std::unexpected(password.error());
  }
  // Both comparisons run before the test, so a wrong user name does not skip the password check,
  // and the refusal does not tell which of the two was wrong.
  bool user_matches = same_secret(*user, expected.user);
  bool password_matches = same_secret(*password, expected.password);
  if (!(user_matches && password_matches)) {
    co_await send(socket, std::string("\x01\x01", 2));
    co_return std::unexpected(std::string("wrong SOCKS credentials"));
  }
  // The length is explicit because the second byte, the success status, is NUL and would end a
  // plain C string.
  if (auto sent = co_await send(socket, std::string("\x01\x00", 2)); !sent) {
    co_return std::unexpected(sent.error());
  }

  auto request = co_await read_exactly(socket, 4);
  if (!request) {
    co_return std::unexpected(request.error());
  }
  if (byte_at(*request, 0) != socks_version) {
    co_return std::unexpected(std::string("bad SOCKS request version"));
  }
  // Byte 1 of the request is the command, byte 2 is reserved and not examined, and byte 3 is the
  // address type.
  auto host = co_await read_host(socket, byte_at(*request, 3));
  // Without a known address type the length of the rest cannot be told, so the request is not read
  // any further.
  if (!host) {
    co_await send(socket, socks_reply(reply_address_type_not_supported));
    co_return std::unexpected(std::string("unsupported SOCKS address type"));
  }
  if (!*host) {
    co_return std::unexpected(host->error());
  }
  auto port = co_await read_exactly(socket, 2);
  if (!port) {
    co_return std::unexpected(port.error());
  }
  // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  SocksRequest target{.host = std::move(**host),
                      .port =
                          static_cast<std::uint16_t>(byte_at(*port, 0) << 8 | byte_at(*port, 1))};
  // Checked only after the address and port are read, so that the refusal answers a completely
  // received request.
  if (byte_at(*request, 1) != connect_command) {
    co_await send(socket, socks_reply(reply_command_not_supported));
    co_return std::unexpected(std::string("only SOCKS CONNECT is supported"));
  }
  // A name of length zero passes read_host as valid UTF-8, so this is where it is stopped.
  if (target.host.empty() || target.port == 0) {
    co_await send(socket, socks_reply(reply_not_allowed));
    co_return std::unexpected(std::string("no target host or port"));
  }
  co_return target;
}

} // namespace lanternix::tunnel
