// The JSON-RPC layer of the MCP server: what a message is, the two reply envelopes, the four
// methods (ping, initialize, tools/list, tools/call), the session registry and the framing of
// replies as server-sent events.
#pragma once

#include "mcp/host.hpp"
#include "mcp/reply_feed.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::mcp {

inline constexpr std::string_view latest_protocol_version = "2025-06-18";
inline constexpr std::string_view server_instructions =
    "Lanternix database tools. Start with list_environments, then list_connections and describe "
    "to learn the schema before querying. query runs read-only statements in the engine's native "
    "syntax (SQL, Redis commands, Mongo shell subset, Elasticsearch `METHOD /path` + JSON). "
    "execute runs writes and waits for the person at this computer to approve.";

// The session ids initialize hands out, each with the caller that opened it, bounded to the
// newest `capacity` after every new one. A session belongs to its opener: another caller neither
// uses nor ends it.
class SessionRegistry {
public:
  explicit SessionRegistry(std::size_t capacity = 4096) : capacity_(capacity) {}

  // A new alive id (32 lower-case hexadecimal digits of a random version-4 UUID) of `owner`, the
  // key of the caller that opened it.
  std::string new_session(std::string_view owner);
  // True only for an id held as ended.
  bool session_ended(std::string_view id) const;
  // True for an id held for another owner than `owner`.
  bool session_foreign(std::string_view id, std::string_view owner) const;
  // A held id becomes ended; an unheld one is added as ended, of `owner` (the oldest ids then
  // dropped).
  void mark_session_ended(std::string_view id, std::string_view owner);
  std::size_t size() const { return order_.size(); }

private:
  void trim();

  struct Held {
    bool alive = true;
    std::string owner;
  };
  std::size_t capacity_;
  std::map<std::string, Held, std::less<>> held_;
  std::deque<std::string> order_;
};

// One running server's shared state.
struct McpHttpState {
  std::chrono::milliseconds sse_wait{20000};  // a POST that accepts a stream switches after this
  std::chrono::milliseconds keepalive{15000}; // the stream's comment period
  std::uint16_t port = 0;
  std::shared_ptr<McpHost> host;
  std::string version; // the program's version text, told by initialize
  std::mutex sessions_mutex;
  SessionRegistry sessions;
};

// The text of {"jsonrpc": "2.0", "id", "result"} around a result written as text already.
std::string rpc_result_text(const boost::json::value& id, std::string_view result_text);
// That text up to the result.
std::string rpc_result_head(const boost::json::value& id);
boost::json::object rpc_error_envelope(boost::json::value id, std::int64_t code,
                                       std::string_view message);

// The outcome of one message, or of all the messages of one POST.
// Replies are kept as their JSON text, written once.
// A reply that went out through the feed is `fed` instead of being held.
struct MessageOutcome {
  std::optional<std::string> reply;
  bool fed = false;
  std::optional<std::string> session_id;
};
struct PostOutcome {
  std::vector<std::string> replies;
  bool fed = false;
  std::optional<std::string> session_id; // the last one in message order
};

// With a feed, a tool's answer may go out through it while the tool still works (the reply is
// then written there whole, its end included).
boost::asio::awaitable<MessageOutcome> handle_message(boost::json::value message,
                                                      std::shared_ptr<McpHttpState> state,
                                                      McpCaller caller, ReplyFeed* feed);

// The messages inside the calling task, at most `lanes` (at least one) at once, as many calls as
// the server lets run; an exception of any ends the whole task. Replies keep the messages' order.
// The feed serves a single message only.
boost::asio::awaitable<PostOutcome> run_messages(std::vector<boost::json::value> messages,
                                                 std::shared_ptr<McpHttpState> state,
                                                 McpCaller caller, std::size_t lanes,
                                                 ReplyFeed* feed = nullptr);

inline constexpr std::string_view keepalive_comment = ": keepalive\n\n";
// "event: message\ndata: {reply}\n\n" for each reply, in order.
std::string event_stream_chunk(const std::vector<std::string>& replies);

} // namespace lanternix::mcp
