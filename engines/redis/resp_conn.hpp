// One RESP connection to a Redis or Valkey server: the stream (plain TCP or TLS over it), its
// buffered reader and writer, and the exchanges every Redis operation is made of.
//
// Commands always go out in the RESP2 request form, an array of bulk strings, through an
// 8192-byte write buffer that is flushed once per exchange (once per pipeline). Replies of every
// RESP2 and RESP3 type are read, one at a time, under `ReadLimits`: bulk content beyond the
// byte budget is skipped in 64 KiB steps instead of being held, array elements beyond
// `max_elements` are read and dropped so the stream stays in step. The reader also refuses
// what no server sends and no budget can bound: a reply line over 1 MiB, nesting deeper than
// 128 levels, and a frame the stream ends in the middle of (never taken as a complete reply).
// Every transport or protocol failure is Connect (Timeout for timed-out I/O) and leaves the
// connection out of step: callers drop it.
#pragma once

#include "engines/net.hpp"
#include "engines/redis/resp_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// Limits

inline constexpr std::uint64_t internal_byte_budget = 268435456; // 256 MiB
inline constexpr std::uint64_t console_byte_budget = 67108864;   // 64 MiB
inline constexpr std::size_t max_reply_line = 1048576;
inline constexpr std::size_t max_reply_depth = 128;

// Shared by all levels of one reply.
struct ReadLimits {
  std::uint64_t max_elements = std::numeric_limits<std::uint64_t>::max(); // per array
  std::uint64_t byte_budget = internal_byte_budget; // bulk bytes that may still be kept
  bool truncated = false;                           // something was cut or skipped
};

// The limits of internal exchanges: every element, 256 MiB of bulk content.
ReadLimits internal_limits();

// Connections

using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

class RespConn {
public:
  explicit RespConn(Tcp::socket socket);
  explicit RespConn(std::unique_ptr<TlsStream> stream);
  RespConn(const RespConn&) = delete;
  RespConn& operator=(const RespConn&) = delete;
  ~RespConn();

  std::uint32_t db = 0; // the database this connection has selected

  // Raw stream I/O for the reader and the writer; a stream that ends reads as eof.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::const_buffer buffer);

  // Fails every pending and later operation; what a deadline does to an exchange in flight.
  void close();

  // True when the connection cannot start a clean exchange: the server closed it or reset it
  // (a restart), or bytes wait that no command asked for. Looks without waiting or reading, so
  // an idle connection can be checked before anything is sent on it.
  bool found_closed();

  // Buffers, kept here so that their contents outlive one exchange.
  std::string pending_out;     // encoded commands not written yet
  std::vector<char> in_buffer; // 8192 bytes read ahead
  std::size_t in_pos = 0;      // first unread byte of `in_buffer`
  std::size_t in_end = 0;      // end of the bytes read into `in_buffer`

private:
  std::optional<Tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
};

// Writing

// Appends one command to a buffer: "*{n}\r\n" then "${len}\r\n{bytes}\r\n" per argument.
void resp_encode(std::string& out, const RespArgs& args);
// The same from the command's words as they stand: for a pipeline of many short commands (a
// page's lookups), without a vector of strings made for each.
void resp_encode(std::string& out, std::initializer_list<std::string_view> args);

// Encodes one command into the write buffer, writing the buffer out once it holds 8192 bytes
// or more; does not flush the rest.
boost::asio::awaitable<EngineResult<void>> resp_write(RespConn& conn, const RespArgs& args);

// Writes out whatever the buffer holds.
boost::asio::awaitable<EngineResult<void>> resp_flush(RespConn& conn);

// Reading

// Exactly one reply (a RESP3 attribute before it is read and skipped).
boost::asio::awaitable<EngineResult<RespReply>> resp_read(RespConn& conn, ReadLimits& limits);

// Exchanges

// One command, one flush, one reply under `internal_limits`. An error reply is a reply.
boost::asio::awaitable<EngineResult<RespReply>> redis_roundtrip(RespConn& conn,
                                                                const RespArgs& args);

// The same under a deadline: Timeout once `timeout` passes, and the connection is then closed.
boost::asio::awaitable<EngineResult<RespReply>>
redis_timed_roundtrip(RespConn& conn, const RespArgs& args, std::chrono::milliseconds timeout);

// Every command written, one flush, then one reply per command in order, each under fresh
// internal limits; the first failure ends the call.
boost::asio::awaitable<EngineResult<std::vector<RespReply>>>
redis_read_replies(RespConn& conn, const std::vector<RespArgs>& commands);

// The same for `count` commands the caller encoded into `pending_out` itself.
boost::asio::awaitable<EngineResult<std::vector<RespReply>>>
redis_read_pending_replies(RespConn& conn, std::size_t count);

} // namespace lanternix::engines
