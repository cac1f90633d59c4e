// A core host's agent for a test: the real Claude Code program of testing/npm aimed at the
// Messages API stand-in through the custom endpoint "m1", and the end of one turn read from the
// host's event stream.
#pragma once

#include "testing/core_host/tests/host_process.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>

namespace lanternix::testing::host {

inline const std::filesystem::path claude_program = testing::claude_program();

// Points the host at Claude Code and saves the stand-in as the endpoint "m1"; the first answer
// that is not a result, else empty.
inline std::string use_claude_code(const Host& host, const MessagesStandIn& api) {
  for (const std::string& answer :
       {host.call("prefs.set", R"({"patch":{"claudePath":")" + claude_program.string() + R"("}})"),
        host.call("claude.refresh"),
        host.call("models.save",
                  R"({"model":{"id":"m1","name":"Stand-in","baseUrl":")" + api.base_url() +
                      R"(","model":"stand-in-model","runner":"claude",)"
                      R"("authEnv":"ANTHROPIC_API_KEY"},"apiKey":"sk-stand-in"})")}) {
    if (!answer.starts_with(R"({"result")")) {
      return answer;
    }
  }
  return {};
}

// agent.send of a full-screen conversation through the endpoint "m1".
inline std::string ask(const Host& host, const std::string& tab, const std::string& text) {
  return host.call("agent.send", R"({"tabId":")" + tab + R"(","text":")" + text +
                                     R"(","model":{"kind":"custom","id":"m1"}})");
}

// Subscribes to the host's events, runs `send`, and answers the events that follow up to the
// first agent event that ends a turn ("done" or "error"), that one last; or what `send` answered
// when it was no result; what came when the stream ends first. A hung turn ends the read after
// two minutes: a guard against a hang, never a timing expectation.
inline std::string turn_events(const Host& host, const std::function<std::string()>& send) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::socket events(io);
  events.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host.port));
  const timeval guard{120, 0};
  ::setsockopt(events.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string get = "GET /" + host.secret + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(events, asio::buffer(get));
  std::string seen;
  char chunk[4096];
  boost::system::error_code error;
  while (seen.find("\r\n\r\n") == std::string::npos && !error) {
    seen.append(chunk, events.read_some(asio::buffer(chunk), error));
  }
  const std::string sent = send();
  if (!sent.starts_with(R"({"result")")) {
    return sent;
  }
  const std::size_t start = seen.size();
  while (!error) {
    for (const char* end : {R"("type":"done")", R"("type":"error")"}) {
      if (auto at = seen.find(end, start); at != std::string::npos) {
        return seen.substr(start, seen.find('\n', at) - start);
      }
    }
    seen.append(chunk, events.read_some(asio::buffer(chunk), error));
  }
  return seen.substr(start);
}

// The event that ended the turn `send` started, as its JSON text (see `turn_events`).
inline std::string turn_end(const Host& host, const std::function<std::string()>& send) {
  const std::string events = turn_events(host, send);
  const auto line = events.rfind("data: ");
  return line == std::string::npos ? events : events.substr(line);
}

} // namespace lanternix::testing::host
