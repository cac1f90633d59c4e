// The MCP client of `lanx`: JSON-RPC over Streamable HTTP to the program's loopback server with
// the bearer token, over libcurl. One session per command (initialize, the tool calls, then the
// session's DELETE); an answer may come as plain JSON or as an event stream with keep-alive
// comments, which long calls (a write waiting for approval) use.
//
// The token goes only into the Authorization header, and only over a connection whose far end, on
// loopback, belongs to this user (cli/peer_owner.hpp); no message of this client ever holds it.
#pragma once

#include "cli/answer_stream.hpp"
#include "cli/profile.hpp"

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace lanternix::cli {

struct ClientError {
  enum class Kind {
    not_running, // nothing answers at the address
    refused,     // the server refused the token or the address (401, 403, 404)
    tool,        // the tool answered with an error
    failed,      // anything else: transport, protocol, server error
  } kind = Kind::failed;
  std::string code;    // the tool's error code, for `tool`
  std::string message; // for the user
};

// The most of an answer body lanx holds at once (rows handed to a sink as they arrive are not
// held); a larger one fails the call.
inline constexpr std::size_t default_max_answer_bytes = 256u << 20;

class McpClient {
public:
  explicit McpClient(Endpoint endpoint, std::size_t max_answer_bytes = default_max_answer_bytes);
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  // Ends the session when one was opened.
  ~McpClient();

  // Opens the session now (it is otherwise opened by the first call).
  std::expected<void, ClientError> connect();

  // The tool's structured answer; an error answer of the tool is a `tool` error with its code
  // and message. With sinks, the statement results' pieces go to them as they arrive and the
  // answer comes without its results (cli/answer_stream.hpp).
  std::expected<boost::json::value, ClientError>
  call_tool(const std::string& name, const boost::json::value& arguments, AnswerSinks sinks = {});

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// The JSON-RPC message of an answer body: the body itself for JSON, the last "data" event of an
// event stream (comments and other fields skipped). None when no message is found.
std::optional<boost::json::value> answer_message(const std::string& content_type,
                                                 const std::string& body);

} // namespace lanternix::cli
