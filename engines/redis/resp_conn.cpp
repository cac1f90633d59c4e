/*
 * Carries bytes between the engine and one Redis server, over plain TCP or TLS, and pairs the
 * commands sent with the replies read. Encoded commands gather in `pending_out` until a flush
 * writes them out; `resp_read` then takes replies from `in_buffer`, refilled from the stream.
 * Nothing in the stream ties a reply to its command except order, so an exchange has to read as
 * many replies as it sent commands. The timed exchange closes the connection when its deadline
 * passes, which ends the I/O in flight.
 */
#include "engines/redis/resp_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

// Both the read-ahead size and the fill level at which `resp_write` sends queued commands early.
constexpr std::size_t buffer_size = 8192;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

} // namespace

ReadLimits internal_limits() {
  return ReadLimits{};
}

// Each constructor sets one of `plain_` and `tls_`, and the I/O methods choose by testing
// `plain_`. The TLS pointer must not be null, since they dereference it unchecked.
RespConn::RespConn(Tcp::socket socket) : in_buffer(buffer_size), plain_(std::move(socket)) {}

RespConn::RespConn(std::unique_ptr<TlsStream> stream)
    : in_buffer(buffer_size), tls_(std::move(stream)) {}

RespConn::~RespConn() {
  close();
}

void RespConn::close() {
  // Errors are dropped, so closing again in the destructor after a deadline has closed the socket
  // does no harm.
  boost::system::error_code ignored;
  if (plain_) {
    plain_->close(ignored);
  }
  if (tls_) {
    // Closes the socket beneath the TLS session without a close_notify, so there is no wait for
    // the peer.
    tls_->lowest_layer().close(ignored);
  }
}

bool RespConn::found_closed() {
  // Bytes already read ahead are invisible to `poll`, and the next command would take them for its
  // reply.
  if (in_pos < in_end) {
    return true;
  }
  const int fd = plain_ ? plain_->native_handle() : tls_->lowest_layer().native_handle();
  // `poll` skips a negative descriptor and would return 0, making a closed socket look healthy.
  if (fd < 0) {
    return true;
  }
  // An idle connection has nothing to read: readable means an end, a reset or stray bytes.
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  // The zero timeout returns at once. A failed `poll` gives -1 and also counts as closed.
  const int ready = ::poll(&watched, 1, 0);
  return ready != 0;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
RespConn::read_some(asio::mutable_buffer buffer) {
  auto [error, read] = plain_ ? co_await plain_->async_read_some(buffer, as_tuple_awaitable)
                              : co_await tls_->async_read_some(buffer, as_tuple_awaitable);
  // A TLS peer that closes without close_notify has still ended the stream.
  if (error == asio::ssl::error::stream_truncated) {
    error = asio::error::eof;
  }
  co_return std::pair{error, read};
}

asio::awaitable<boost::system::error_code> RespConn::write_all(asio::const_buffer buffer) {
  auto [error, written] = plain_ ? co_await asio::async_write(*plain_, buffer, as_tuple_awaitable)
                                 : co_await asio::async_write(*tls_, buffer, as_tuple_awaitable);
  co_return error;
}

namespace {

// GET with key `abc` becomes `*2\r\n$3\r\nGET\r\n$3\r\nabc\r\n`. Lengths count bytes, so an
// argument may itself hold CR LF or NUL.
template <typename Args> void encode_command(std::string& out, const Args& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

} // namespace

void resp_encode(std::string& out, const RespArgs& args) {
  encode_command(out, args);
}

void resp_encode(std::string& out, std::initializer_list<std::string_view> args) {
  encode_command(out, args);
}

asio::awaitable<EngineResult<void>> resp_flush(RespConn& conn) {
  if (conn.pending_out.empty()) {
    co_return EngineResult<void>{};
  }
  std::string out;
  // Empties the queue before the write suspends, while the local string keeps the bytes alive
  // until it ends. After a failed write the commands are gone, not queued for a resend.
  out.swap(conn.pending_out);
  if (auto error = co_await conn.write_all(asio::buffer(out))) {
    co_return std::unexpected(io_error_text(error));
  }
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<void>> resp_write(RespConn& conn, const RespArgs& args) {
  resp_encode(conn.pending_out, args);
  // Tested after appending: 8000 bytes waiting plus a 300-byte command make 8300, and all of it
  // goes out in one write.
  if (conn.pending_out.size() >= buffer_size) {
    co_return co_await resp_flush(conn);
  }
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<RespReply>> redis_roundtrip(RespConn& conn, const RespArgs& args) {
  if (auto written = co_await resp_write(conn, args); !written) {
    co_return std::unexpected(written.error());
  }
  if (auto flushed = co_await resp_flush(conn); !flushed) {
    co_return std::unexpected(flushed.error());
  }
  // `resp_read` spends the byte budget in place, so limits cannot be shared between replies.
  ReadLimits limits = internal_limits();
  co_return co_await resp_read(conn, limits);
}

namespace {

asio::awaitable<EngineResult<RespReply>>
timed_roundtrip_on_strand(RespConn& conn, const RespArgs& args, std::chrono::milliseconds timeout) {
  const auto strand = co_await asio::this_coro::executor;
  Deadline deadline(strand, std::chrono::steady_clock::now() + timeout, [&conn] { conn.close(); });
  auto reply = co_await redis_roundtrip(conn, args);
  // Checked before the reply, because the close makes a pending read or write fail with an
  // ordinary I/O error that would hide the timeout.
  if (deadline.expired()) {
    co_return std::unexpected(timeout_error());
  }
  co_return reply;
}

} // namespace

asio::awaitable<EngineResult<RespReply>> redis_timed_roundtrip(RespConn& conn, const RespArgs& args,
                                                               std::chrono::milliseconds timeout) {
  co_return co_await on_own_strand(timed_roundtrip_on_strand(conn, args, timeout));
}

asio::awaitable<EngineResult<std::vector<RespReply>>>
redis_read_replies(RespConn& conn, const std::vector<RespArgs>& commands) {
  for (const auto& command : commands) {
    if (auto written = co_await resp_write(conn, command); !written) {
      co_return std::unexpected(written.error());
    }
  }
  co_return co_await redis_read_pending_replies(conn, commands.size());
}

// `count` must match the commands encoded: too low leaves replies for the next exchange to
// misread, too high waits for one that is not coming.
asio::awaitable<EngineResult<std::vector<RespReply>>>
redis_read_pending_replies(RespConn& conn, std::size_t count) {
  if (auto flushed = co_await resp_flush(conn); !flushed) {
    co_return std::unexpected(flushed.error());
  }
  std::vector<RespReply> replies;
  replies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ReadLimits limits = internal_limits();
    auto reply = co_await resp_read(conn, limits);
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
    replies.push_back(std::move(*reply));
  }
  co_return replies;
}

} // namespace lanternix::engines
