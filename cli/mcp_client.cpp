/*
 * Sends JSON-RPC requests to the MCP server with libcurl and turns each answer into a result or a
 * ClientError. A tool call first makes sure the session is open, then goes through request, which
 * numbers and wraps it, and send, which runs one transfer. During the transfer check_peer decides
 * whether the request may go out, on_header notes status, content type and session id, and on_body
 * passes the body on by status. The session id learned from an answer is kept in Impl and sent
 * with later requests until the destructor ends the session.
 */
#include "cli/mcp_client.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "cli/curl_api.hpp"
#include "cli/peer_owner.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace lanternix::cli {

namespace json = boost::json;

namespace {

constexpr std::string_view protocol_version = "2025-06-18";

struct HttpAnswer {
  long status = 0; // of the last status line, known before the body
  std::string content_type;
  std::string session_id;
  std::string body; // of an answer other than 200
  std::size_t limit = default_max_answer_bytes;
  bool too_large = false;
  AnswerSinks sinks;
  std::unique_ptr<AnswerStream> message; // of a 200 answer, read as it arrives
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Matches by substring, so a value with parameters such as "text/event-stream; charset=utf-8"
// counts too. The search is case-sensitive: the type must come in lower case, as on_header stores
// it.
bool is_event_stream(const std::string& content_type) {
  return content_type.find("text/event-stream") != std::string::npos;
}

// libcurl calls this for each piece of the body, after the header lines, so status and content
// type are settled when the first piece comes. A 200 goes to the stream, which takes over the
// sinks; anything else is kept as text for refusal_text.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  const std::size_t bytes = size * count;
  if (answer->status == 200) {
    if (!answer->message) {
      answer->message = std::make_unique<AnswerStream>(is_event_stream(answer->content_type),
                                                       answer->limit, std::move(answer->sinks));
    }
    answer->too_large = !answer->message->write(std::string_view(data, bytes));
  } else {
    // Tested before appending, so the kept text never passes the limit: with a limit of 100 and 90
    // bytes held, a piece of 10 still fits and one of 11 ends the transfer.
    answer->too_large = answer->body.size() + bytes > answer->limit;
    if (!answer->too_large) {
      answer->body.append(data, bytes);
    }
  }
  return answer->too_large ? 0 : bytes; // 0: libcurl ends the transfer
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100) is followed by the real one.
    const auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8 and the digits read from 9 give 200. A line without
    // a number leaves 0, which on_body treats like an error answer.
    long status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    answer->status = status;
    // The headers of an interim answer must not describe the body of the final one.
    answer->content_type.clear();
  } else if (colon != std::string_view::npos) {
    // Names are compared in lower case because HTTP ignores their case. The content type is
    // lowered too, for is_event_stream, while the session id keeps its spelling, since the server
    // must get back exactly what it gave.
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = base::trim(line.substr(colon + 1));
    if (name == "content-type") {
      answer->content_type = lower(value);
    } else if (name == "mcp-session-id") {
      answer->session_id = std::string(value);
    }
  }
  return size * count;
}

// What the check before each request found; set when it stopped the request.
struct PeerCheck {
  std::optional<std::string> refusal;
};

// Called once the connection stands and before the request goes out: a loopback peer must be
// this user's (see cli/peer_owner.hpp); any other peer is reached over HTTPS only, whose
// certificate check says who it is.
int check_peer(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* check = static_cast<PeerCheck*>(user);
  const auto peer = socket_address(peer_ip ? peer_ip : "", peer_port);
  const auto local = socket_address(local_ip ? local_ip : "", local_port);
  // An address that cannot be read stops the request, since the peer's owner is looked up from
  // both ends.
  if (!peer || !local) {
    check->refusal = "lanx did not send its token: the connection's addresses are unknown";
  } else if (is_loopback(*peer)) {
    check->refusal = foreign_loopback_peer(*peer, *local);
  }
  return check->refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The server's own words in a refusal body: {"error": text} or a JSON-RPC error's message.
std::optional<std::string> refusal_text(const std::string& body) {
  boost::system::error_code error;
  // With the error code, text that is not JSON, such as an HTML page or an empty body, gives none
  // instead of an exception.
  const json::value parsed = json::parse(body, error);
  const auto* object = error ? nullptr : parsed.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  if (const auto* text = object->if_contains("error")) {
    if (text->is_string()) {
      return std::string(text->get_string());
    }
    if (const auto* inner = text->if_object()) {
      if (const auto* message = inner->if_contains("message"); message && message->is_string()) {
        return std::string(message->get_string());
      }
    }
  }
  return std::nullopt;
}

// A missing member and one of another type both give an empty string; call_tool relies on this to
// see that a message is missing.
std::string text_at(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

} // namespace

// Runs a complete body through the same AnswerStream that live transfers use, without sinks, so
// both read messages alike. The default size limit applies here.
std::optional<json::value> answer_message(const std::string& content_type,
                                          const std::string& body) {
  AnswerStream message(is_event_stream(content_type), default_max_answer_bytes);
  message.write(body);
  return message.finish();
}
// The state of one session. One libcurl handle serves all its requests in turn, so connections can
// be reused, and calls must not overlap.
struct McpClient::Impl {
  Endpoint endpoint;
  std::size_t max_answer_bytes;
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  std::string session_id;
  bool initialised = false;
  long next_id = 1;

  Impl(Endpoint the_endpoint, std::size_t max_answer)
      : endpoint(std::move(the_endpoint)), max_answer_bytes(max_answer), api(curl_api()) {
    curl = api ? api->easy_init() : nullptr;
  }
  ~Impl() {
    if (curl != nullptr) {
      api->easy_cleanup(curl);
    }
  }

  ClientError not_running() const {
    return ClientError{ClientError::Kind::not_running,
                       {},
                       fmt::format("nothing answers at {}: Lanternix is not running, its MCP "
                                   "server is off, or the server moved to another port. {}.",
                                   endpoint.url, address_advice(endpoint))};
  }

  // One request; the body empty for DELETE.
  std::expected<HttpAnswer, ClientError> send(const char* method, const std::string& body,
                                              AnswerSinks sinks = {}) {
    if (curl == nullptr) {
      return std::unexpected(
          ClientError{ClientError::Kind::failed, {}, "cannot load libcurl (libcurl.so.4)"});
    }
    // The callbacks write to answer and check through pointers to this stack frame. That holds
    // because easy_perform returns only when the transfer is over. The reset then drops the last
    // call's pointers and options while keeping open connections.
    HttpAnswer answer;
    answer.limit = max_answer_bytes;
    answer.sinks = std::move(sinks);
    api->easy_reset(curl);
    PeerCheck check;
    // Set first and tested, because a libcurl that does not know the option says so only in the
    // return value. Going on would send the token unchecked. No header list exists yet, so this
    // return has nothing to free.
    if (api->easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_peer) != CURLE_OK ||
        api->easy_setopt(curl, CURLOPT_PREREQDATA, &check) != CURLE_OK) {
      return std::unexpected(ClientError{
          ClientError::Kind::failed,
          {},
          "this libcurl cannot check who answers before the token is sent (7.80 or newer needed)"});
    }
    curl_slist* headers = nullptr;
    const std::string authorization = "Authorization: Bearer " + endpoint.token;
    headers = api->slist_append(headers, authorization.c_str());
    headers = api->slist_append(headers, "Content-Type: application/json");
    headers = api->slist_append(headers, "Accept: application/json, text/event-stream");
    const std::string version = fmt::format("mcp-protocol-version: {}", protocol_version);
    headers = api->slist_append(headers, version.c_str());
    std::string session;
    if (!session_id.empty()) {
      session = "mcp-session-id: " + session_id;
      headers = api->slist_append(headers, session.c_str());
    }
    api->easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str());
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This changes only the word in the request line; for a POST it is POSTFIELDS below that makes
    // libcurl send a body.
    api->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (std::string_view(method) == "POST") {
      // libcurl keeps the pointer and does not copy the bytes, so body must stay unchanged until
      // easy_perform returns.
      api->easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // The token must never pass through a proxy or follow a redirect elsewhere.
    api->easy_setopt(curl, CURLOPT_NOPROXY, "*");
    api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    // A write may wait for approval for minutes; the server sends keep-alive comments meanwhile,
    // so only a connection silent for a whole minute counts as lost.
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api->easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    api->easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    api->easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    const CURLcode code = api->easy_perform(curl);
    // Freed here, ahead of the returns below, so that no outcome leaks the list.
    api->slist_free_all(headers);
    // The refusal and the size are looked at before the code: both end the transfer from a
    // callback, so libcurl reports just an aborted transfer or a write error, which would hide the
    // reason.
    if (check.refusal) {
      return std::unexpected(ClientError{ClientError::Kind::refused, {}, *check.refusal});
    }
    if (answer.too_large) {
      return std::unexpected(ClientError{
          ClientError::Kind::failed,
          {},
          fmt::format("Lanternix's answer is larger than {} bytes, more than lanx reads",
                      answer.limit)});
    }
    if (code == CURLE_COULDNT_CONNECT) {
      return std::unexpected(not_running());
    }
    if (code != CURLE_OK) {
      return std::unexpected(ClientError{
          ClientError::Kind::failed,
          {},
          fmt::format("cannot reach Lanternix at {}: {}", endpoint.url, api->easy_strerror(code))});
    }
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

  // The JSON-RPC result of one request.
  std::expected<json::value, ClientError> request(std::string_view method, json::value params,
                                                  AnswerSinks sinks = {}) {
    const long id = next_id++;
    const std::string body = base::to_json_text(json::object{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    auto answer = send("POST", body, std::move(sinks));
    if (!answer) {
      return std::unexpected(std::move(answer.error()));
    }
    // An answer without the header leaves the known id in place. This comes before the status
    // checks, so an id sent with an error answer is kept too.
    if (!answer->session_id.empty()) {
      session_id = answer->session_id;
    }
    if (answer->status == 401) {
      return std::unexpected(ClientError{
          ClientError::Kind::refused,
          {},
          "Lanternix refused lanx's token (revoked, expired or from another set-up). Set lanx up "
          "again in Lanternix (Settings → This computer → MCP & CLI), or run lanx login and paste "
          "a token."});
    }
    if (answer->status == 403 || answer->status == 404) {
      return std::unexpected(ClientError{
          ClientError::Kind::refused,
          {},
          fmt::format(
              "Lanternix refused the request ({}): {}", answer->status,
              refusal_text(answer->body).value_or("HTTP " + std::to_string(answer->status)))});
    }
    // None for an answer without a body or with a status other than 200, as on_body makes the
    // stream only for 200.
    auto message = answer->message ? answer->message->finish() : std::nullopt;
    const auto* object = message ? message->if_object() : nullptr;
    // A 500 with {"error": "busy"} reads "the MCP server answered HTTP 500: busy". After a 200
    // without a usable message the kept body is empty, so the text ends at the number.
    if (answer->status != 200 || object == nullptr) {
      return std::unexpected(
          ClientError{ClientError::Kind::failed,
                      {},
                      fmt::format("the MCP server answered HTTP {}{}", answer->status,
                                  refusal_text(answer->body)
                                      .transform([](std::string text) { return ": " + text; })
                                      .value_or(""))});
    }
    if (const auto* error = object->if_contains("error"); error && error->is_object()) {
      return std::unexpected(
          ClientError{ClientError::Kind::failed, {}, text_at(error->get_object(), "message")});
    }
    const auto* result = object->if_contains("result");
    if (result == nullptr) {
      return std::unexpected(
          ClientError{ClientError::Kind::failed, {}, "the MCP server's answer has no result"});
    }
    return *result;
  }

  // Does its work once per session: initialize, then the notification that the protocol asks for
  // before normal requests. If either fails the flag stays false, and the next call starts again
  // from the first.
  std::expected<void, ClientError> initialise() {
    if (initialised) {
      return {};
    }
    json::object params{{"protocolVersion", protocol_version},
                        {"capabilities", json::object()},
                        {"clientInfo", json::object{{"name", "lanx"}, {"version", LANX_VERSION}}}};
    auto result = request("initialize", std::move(params));
    if (!result) {
      return std::unexpected(std::move(result.error()));
    }
    // A notification has no id and gets no JSON-RPC answer, so it goes through send rather than
    // request; only a failed transfer counts as an error, not the HTTP status.
    const std::string note = base::to_json_text(
        json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    if (auto sent = send("POST", note); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    initialised = true;
    return {};
  }
};

McpClient::McpClient(Endpoint endpoint, std::size_t max_answer_bytes)
    : impl_(std::make_unique<Impl>(std::move(endpoint), max_answer_bytes)) {}

McpClient::~McpClient() {
  // A session id exists only if an answer carried one. The result is dropped, since a destructor
  // has nobody to report to.
  if (impl_ && !impl_->session_id.empty()) {
    (void)impl_->send("DELETE", {});
  }
}

std::expected<void, ClientError> McpClient::connect() {
  return impl_->initialise();
}

std::expected<json::value, ClientError>
McpClient::call_tool(const std::string& name, const json::value& arguments, AnswerSinks sinks) {
  if (auto ready = impl_->initialise(); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto result = impl_->request("tools/call", json::object{{"name", name}, {"arguments", arguments}},
                               std::move(sinks));
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  auto* object = result->if_object();
  if (object == nullptr) {
    return std::unexpected(
        ClientError{ClientError::Kind::failed, {}, "the tool's answer is not an object"});
  }
  auto* structured = object->if_contains("structuredContent");
  const auto* is_error = object->if_contains("isError");
  // A missing isError, or one that is not a boolean, counts as success.
  if (is_error && is_error->is_bool() && is_error->get_bool()) {
    ClientError error{ClientError::Kind::tool, {}, {}};
    const auto* inner = structured && structured->is_object()
                            ? structured->get_object().if_contains("error")
                            : nullptr;
    if (inner && inner->is_object()) {
      error.code = text_at(inner->get_object(), "code");
      error.message = text_at(inner->get_object(), "message");
    }
    // Falls back to the first content item when the structured error gave no message; the code
    // stays as found, possibly empty.
    if (error.message.empty()) {
      const auto* content = object->if_contains("content");
      if (content && content->is_array() && !content->get_array().empty() &&
          content->get_array().front().is_object()) {
        error.message = text_at(content->get_array().front().get_object(), "text");
      }
    }
    return std::unexpected(std::move(error));
  }
  if (structured) {
    return std::move(*structured); // the rows are taken over, not copied
  }
  return std::unexpected(
      ClientError{ClientError::Kind::failed, {}, "the tool's answer has no structured content"});
}

} // namespace lanternix::cli
