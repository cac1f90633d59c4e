/*
 * Runs a small RESP server on one background thread, with a coroutine for accepting and one for
 * each connection. A connection's bytes go through CommandReader, which yields one command at a
 * time; State::answer_for records it and builds a RespAnswer from the registered handler or the
 * default, and serve then plays the steps in order. The handler table and the record are shared
 * with the test's thread under a mutex. Handlers run on the server thread, so a handler that
 * blocks holds up every connection.
 */
#include "testing/peers/resp_standin.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace lanternix::testing {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

RespAnswer& RespAnswer::send(std::string bytes) {
  // Each builder call appends one step and returns the answer itself, so calls can be chained;
  // nothing is sent until the handler has returned.
  steps_.push_back(Step{.bytes = std::move(bytes)});
  return *this;
}

RespAnswer& RespAnswer::stream(std::uint64_t count, char filler) {
  steps_.push_back(Step{.filler_count = count, .filler = filler});
  return *this;
}

RespAnswer& RespAnswer::close() {
  steps_.push_back(Step{.close = true});
  return *this;
}

namespace {

// Changes ASCII letters alone and ignores the locale, which is enough for command names.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// The length counts bytes, not characters: "abc" becomes "$3", the text and a line end after each.
std::string bulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

void default_answer(const RespCommand& command, RespAnswer& answer) {
  const std::string name = command.empty() ? "" : upper(command[0]);
  if (name == "PING") {
    answer.send("+PONG\r\n");
  } else if (name == "INFO") {
    answer.send(bulk("# Server\r\nredis_version:7.0.0\r\nredis_mode:standalone\r\n"));
  } else if (name == "SELECT" || name == "AUTH") {
    answer.send("+OK\r\n");
  } else if (name == "COMMAND") {
    // One nil per name asked about: the server knows none of them.
    std::string out = "*" + std::to_string(command.size() > 2 ? command.size() - 2 : 0) + "\r\n";
    for (std::size_t i = 2; i < command.size(); ++i) {
      out += "*-1\r\n";
    }
    answer.send(out);
  } else if (name == "DISCARD") {
    answer.send("-ERR DISCARD without MULTI\r\n");
  } else {
    answer.send("-ERR unknown command '" + (command.empty() ? "" : command[0]) + "'\r\n");
  }
}

// Reads commands off one connection's bytes.
class CommandReader {
public:
  explicit CommandReader(Tcp::socket& socket) : socket_(socket) {}

  // Returns nothing when the connection has ended or the request is malformed, which makes serve
  // drop the connection. An empty command is different: a blank line or "*0" yields one, and it is
  // recorded and answered as unknown.
  asio::awaitable<std::optional<RespCommand>> next() {
    auto first = co_await line();
    if (!first) {
      co_return std::nullopt;
    }
    RespCommand command;
    if (first->empty() || first->front() != '*') {
      // An inline command: words separated by spaces.
      std::size_t pos = 0;
      while (pos < first->size()) {
        // When no space is left, find returns npos and the minimum turns that into the end of the
        // line. Repeated spaces give an empty word, which is skipped: "PING  a" yields "PING" and
        // "a".
        const std::size_t end = std::min(first->find(' ', pos), first->size());
        if (end > pos) {
          command.push_back(first->substr(pos, end - pos));
        }
        pos = end + 1;
      }
      co_return command;
    }
    const auto count = number(std::string_view(*first).substr(1));
    if (!count) {
      co_return std::nullopt;
    }
    for (std::size_t i = 0; i < *count; ++i) {
      auto header = co_await line();
      if (!header || header->empty() || header->front() != '$') {
        co_return std::nullopt;
      }
      const auto length = number(std::string_view(*header).substr(1));
      if (!length) {
        co_return std::nullopt;
      }
      // Reads the two bytes of the line end along with the data, so the next header starts
      // cleanly; the resize below drops them again. The length decides where the data ends, so it
      // may contain line breaks itself.
      auto bytes = co_await exactly(*length + 2);
      if (!bytes) {
        co_return std::nullopt;
      }
      bytes->resize(*length);
      command.push_back(std::move(*bytes));
    }
    co_return command;
  }

private:
  // A request the stand-in cannot read ends the connection, never the stand-in.
  static std::optional<std::size_t> number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits: "12x" stops early and is refused. "-1" is refused as well,
    // because from_chars takes no minus sign for an unsigned type.
    if (error != std::errc{} || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  }

  // Takes one line off the buffer, reading more until a line feed turns up. A carriage return
  // before it is dropped, so both line endings work, and whatever follows stays buffered for the
  // next call.
  asio::awaitable<std::optional<std::string>> line() {
    for (;;) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!out.empty() && out.back() == '\r') {
          out.pop_back();
        }
        co_return out;
      }
      if (!co_await fill()) {
        co_return std::nullopt;
      }
    }
  }

  asio::awaitable<std::optional<std::string>> exactly(std::size_t count) {
    while (buffer_.size() < count) {
      if (!co_await fill()) {
        co_return std::nullopt;
      }
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    co_return out;
  }

  // Appends whatever has arrived, up to 8 KiB, and returns false on an error or the end of the
  // connection. One read may hold part of a command or several, which is why the callers loop and
  // the buffer outlives a command.
  asio::awaitable<bool> fill() {
    char chunk[8192];
    auto [error, read] =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error || read == 0) {
      co_return false;
    }
    buffer_.append(chunk, read);
    co_return true;
  }

  Tcp::socket& socket_;
  std::string buffer_;
};

} // namespace

// The acceptor is built on io, so io has to be declared first. The mutex guards handlers and
// received, which the server thread and the test both touch.
struct RespStandIn::State {
  asio::io_context io;
  Tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, RespHandler> handlers;
  std::vector<RespCommand> received;

  RespAnswer answer_for(const RespCommand& command) {
    RespHandler handler;
    {
      std::lock_guard lock(mutex);
      received.push_back(command);
      auto it = handlers.find(command.empty() ? "" : upper(command[0]));
      if (it != handlers.end()) {
        // The handler is copied so that it can run after the lock is released. It may then call
        // on, reply or received itself without deadlocking, and replacing it meanwhile does not
        // disturb the running call.
        handler = it->second;
      }
    }
    RespAnswer answer;
    if (handler) {
      handler(command, answer);
    } else {
      default_answer(command, answer);
    }
    return answer;
  }

  // Plays one answer to its end before reading the next command, so pipelined commands are
  // answered in order. The reader lives as long as the connection, because its buffer may already
  // hold later commands.
  asio::awaitable<void> serve(Tcp::socket socket) {
    CommandReader reader(socket);
    for (;;) {
      auto command = co_await reader.next();
      if (!command) {
        co_return;
      }
      const RespAnswer answer = answer_for(*command);
      for (const auto& step : answer.steps()) {
        // Steps queued after a close are never reached.
        if (step.close) {
          boost::system::error_code ignored;
          socket.shutdown(Tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                           asio::as_tuple(asio::use_awaitable));
        if (error) {
          co_return;
        }
        // One chunk of at most 64 KiB is written again and again, so memory use does not grow with
        // the count. A run of 100000 bytes goes out as 65536 and then 34464; a step without filler
        // skips the loop.
        const std::string chunk(std::min<std::uint64_t>(step.filler_count, 65536), step.filler);
        for (std::uint64_t left = step.filler_count; left > 0;) {
          const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          auto [stream_error, sent] = co_await asio::async_write(
              socket, asio::buffer(chunk.data(), size), asio::as_tuple(asio::use_awaitable));
          if (stream_error) {
            co_return;
          }
          left -= size;
        }
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      // Each connection gets its own coroutine, so a client that stays idle does not keep others
      // from being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

RespStandIn::RespStandIn() : state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
  const Tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(Tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Queued before the thread starts, so that run() finds work; with none it would return at once
  // and end the thread.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

RespStandIn::~RespStandIn() {
  // The order matters: stop makes run() return, and without it the join would wait for as long as
  // the accept loop is pending. Once joined, no coroutine can be running when the state is
  // destroyed.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RespStandIn::port() const {
  return state_->acceptor.local_endpoint().port();
}

void RespStandIn::on(const std::string& name, RespHandler handler) {
  std::lock_guard lock(state_->mutex);
  // The name is stored as given, while the lookup uses the upper-case form of what the client
  // sent. A handler registered as "get" would never be found.
  state_->handlers[name] = std::move(handler);
}

void RespStandIn::reply(const std::string& name, std::string bytes) {
  on(name,
     [bytes = std::move(bytes)](const RespCommand&, RespAnswer& answer) { answer.send(bytes); });
}

std::vector<RespCommand> RespStandIn::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t RespStandIn::count(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  // Received names are put in upper case before comparing, so "get" and "GET" from a client both
  // count, but the name passed in must be upper case already. Empty commands are skipped, as they
  // have no first word.
  return static_cast<std::size_t>(
      std::count_if(state_->received.begin(), state_->received.end(),
                    [&](const RespCommand& c) { return !c.empty() && upper(c[0]) == name; }));
}

} // namespace lanternix::testing
