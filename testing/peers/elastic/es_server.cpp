// The HTTP side of the Elasticsearch stand-in: one thread per connection, HTTP/1.1 with
// keep-alive through Beast, optional TLS, the credential check and the request log.
#include "base/base64.hpp"
#include "testing/peers/elastic/standin_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using es_standin::Reply;

namespace {

using Tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// 256 MiB (268435456 bytes), set on the parser of every request. A body beyond it makes the read
// fail, and the connection then ends without a reply.
constexpr std::size_t max_request_body = 256u << 20;

// Copies the Beast message into the plain form that the credential check, the log and the routes
// read. Header names are lower-cased, so a lookup of "authorization" succeeds however the client
// wrote the name. When a header is repeated, the assignment into the map leaves its last value.
EsStandInRequest logged(const Request& request) {
  EsStandInRequest entry;
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  entry.body = request.body();
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    entry.headers[name] = std::string(field.value());
  }
  return entry;
}

// None when the request may pass, else the refusal.
std::optional<Reply> refusal(const EsStandInOptions& options, const EsStandInRequest& request) {
  // With neither a user nor a key configured, credentials are not looked at and a request can be
  // refused only by the forbidden prefixes below.
  if (!options.user.empty() || !options.api_key.empty()) {
    const auto found = request.headers.find("authorization");
    const std::string given = found == request.headers.end() ? "" : found->second;
    // The whole header value is compared, scheme included and case-sensitive. User "u" with
    // password "p" must arrive as "Basic dTpw", the encoding of "u:p".
    const bool basic =
        !options.user.empty() &&
        given == "Basic " + base::base64_encode(options.user + ":" + options.password);
    const bool key = !options.api_key.empty() && given == "ApiKey " + options.api_key;
    if (!basic && !key) {
      // The status is 401 in both cases; the reason tells a request that sent no Authorization
      // value from one whose value did not match.
      return es_standin::error_reply(
          401, "security_exception",
          given.empty()
              ? "missing authentication credentials for REST request [" + request.target + "]"
              : "unable to authenticate user for REST request [" + request.target + "]");
    }
  }
  // Checked after the credentials, so a request that fails both gets 401 rather than 403. The
  // prefix is compared with the target as sent, undecoded: "/logs" refuses "/logs/_search" and
  // "/logs-2/_search" alike.
  for (const auto& prefix : options.forbidden) {
    if (request.target.starts_with(prefix)) {
      return es_standin::error_reply(403, "security_exception",
                                     "action [" + request.target + "] is unauthorized for user [" +
                                         options.user + "]");
    }
  }
  return std::nullopt;
}

// Sleeps in slices of 10 ms and looks at the flag between them, so a long scripted delay does not
// hold up the destructor. A zero delay returns without sleeping.
void pause(const std::atomic<bool>& stopping, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Builds a reply that is held whole in memory. It carries over the HTTP version and keep-alive
// wish of the request, and `exchange` later reads the keep-alive back from the response to decide
// whether the connection goes on.
Response response_of(const Request& request, unsigned status, const std::string& content_type,
                     std::string body, bool chunked) {
  Response response(static_cast<http::status>(status), request.version());
  response.keep_alive(request.keep_alive());
  if (!content_type.empty()) {
    response.set(http::field::content_type, content_type);
  }
  // A client reads no body after a HEAD request; bytes sent here would be taken for the start of
  // the next response. The body is emptied before the length is worked out, so a reply that is not
  // chunked announces a length of 0.
  if (request.method() == http::verb::head) {
    body.clear();
  }
  response.body() = std::move(body);
  if (chunked) {
    response.chunked(true);
  } else {
    // Derives Content-Length from the body, so the body has to be in place by now.
    response.prepare_payload();
  }
  return response;
}

// Writes a scripted answer whose filler bytes are sent 64 KiB at a time, never held whole.
template <typename Stream>
void write_streamed(Stream& stream, const Request& request, const EsStandInAnswer& scripted,
                    boost::system::error_code& error) {
  // One read-only block shared by all connection threads; its initialisation is thread-safe, and
  // the filler is sent from it again and again.
  static const std::string block(65536, 'x');
  http::response<http::buffer_body> response(static_cast<http::status>(scripted.status),
                                             request.version());
  response.keep_alive(request.keep_alive());
  if (!scripted.content_type.empty()) {
    response.set(http::field::content_type, scripted.content_type);
  }
  if (scripted.chunked) {
    response.chunked(true);
  } else {
    // The length is announced before any of the body is written: a body of 10 bytes with a filler
    // of 100000 gives 100010. The loop below must then send exactly that many bytes.
    response.content_length(scripted.body.size() + scripted.filler);
  }
  // No data yet, but more to come: this lets the header go out on its own before the first piece
  // of the body is supplied.
  response.body().data = nullptr;
  response.body().more = true;
  http::response_serializer<http::buffer_body> serializer(response);
  http::write_header(stream, serializer, error);
  std::string_view prefix = scripted.body;
  std::uint64_t left = scripted.filler;
  // Each pass hands the serializer one piece, the scripted body first and then the filler. A body
  // of 10 bytes and a filler of 100000 go out as 10, 65536 and 34464 bytes.
  while (!error && !serializer.is_done()) {
    auto& body = response.body();
    if (!prefix.empty()) {
      body.data = const_cast<char*>(prefix.data());
      body.size = prefix.size();
      prefix = {};
    } else if (left > 0) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      body.data = const_cast<char*>(block.data());
      body.size = size;
      left -= size;
    } else {
      body.data = nullptr;
      body.size = 0;
    }
    // Worked out after the piece has been taken off, so the last piece is already marked as the
    // last. The serializer then finishes the message, including the closing chunk when the answer
    // is chunked.
    body.more = !prefix.empty() || left > 0;
    http::write(stream, serializer, error);
    // Not a failure: the serializer has used up the piece and asks for the next. Left in place, it
    // would end the loop early and make `exchange` drop the connection.
    if (error == http::error::need_buffer) {
      error = {};
    }
  }
}

// A scripted answer with filler, which `write_streamed` sends.
std::optional<EsStandInAnswer> streamed_answer(EsStandIn::State& state, const Request& request) {
  EsStandInRequest entry = logged(request);
  if (refusal(state.options, entry)) {
    return std::nullopt; // refused the usual way
  }
  // Scripts are keyed by method and path without the query string. Without a "?" the search gives
  // npos and the whole target is kept.
  const std::string path = entry.target.substr(0, entry.target.find('?'));
  std::lock_guard lock(state.mutex);
  const auto found = state.scripted.find({entry.method, path});
  if (found == state.scripted.end() || found->second.filler == 0) {
    return std::nullopt;
  }
  // Logged here only when this function supplies the answer. On the other paths nothing is logged,
  // because `exchange` then calls `answer`, which logs the request itself; so each request appears
  // once.
  state.log.push_back(std::move(entry));
  // Returns a copy, so the mutex is free again before the delay and the long write begin.
  return found->second;
}

Response answer(EsStandIn::State& state, const Request& request) {
  EsStandInRequest entry = logged(request);
  {
    std::lock_guard lock(state.mutex);
    state.log.push_back(entry);
  }
  if (auto refused = refusal(state.options, entry)) {
    Response response = response_of(request, refused->status, refused->content_type,
                                    json::serialize(refused->body), false);
    // HTTP expects a 401 to name the scheme the client should use, so the challenge is added to
    // this refusal and not to a 403.
    if (refused->status == 401) {
      response.set(http::field::www_authenticate, "Basic realm=\"security\" charset=\"UTF-8\"");
    }
    return response;
  }
  std::optional<EsStandInAnswer> scripted;
  {
    const std::string path = entry.target.substr(0, entry.target.find('?'));
    std::lock_guard lock(state.mutex);
    const auto found = state.scripted.find({entry.method, path});
    if (found != state.scripted.end()) {
      // A copy, so a later change of the script by the test cannot touch the answer being sent.
      scripted = found->second;
    }
  }
  if (scripted) {
    pause(state.stopping, scripted->delay);
    return response_of(request, scripted->status, scripted->content_type, std::move(scripted->body),
                       scripted->chunked);
  }
  Reply reply = state.route(entry);
  // Text from the route wins over its JSON body, which is serialized only when no text is set.
  std::string body = reply.raw ? std::move(*reply.raw) : json::serialize(reply.body);
  return response_of(request, reply.status, reply.content_type, std::move(body), false);
}

template <typename Stream> void exchange(EsStandIn::State& state, Stream& stream) {
  // Lives across requests, since a read may already have fetched the beginning of the next one.
  // The parser, by contrast, handles a single message and is made anew on each pass.
  boost::beast::flat_buffer buffer;
  while (!state.stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_request_body);
    boost::system::error_code error;
    http::read(stream, buffer, parser, error);
    // Covers a client that has left, a malformed request and a body over the limit; none of them
    // is logged or answered.
    if (error) {
      return;
    }
    const Request& request = parser.get();
    if (auto streamed = streamed_answer(state, request)) {
      pause(state.stopping, streamed->delay);
      write_streamed(stream, request, *streamed, error);
      if (error || !request.keep_alive()) {
        return;
      }
      continue;
    }
    Response response = answer(state, request);
    http::write(stream, response, error);
    if (error || !response.keep_alive()) {
      return;
    }
  }
}

// Runs one connection on the calling thread. All operations are blocking, so the io_context is
// needed to construct the socket but is never run. A null `tls` means plain HTTP.
void serve(EsStandIn::State& state, int fd, asio::ssl::context* tls) {
  asio::io_context io;
  Tcp::socket socket(io);
  boost::system::error_code error;
  socket.assign(Tcp::v4(), fd, error);
  if (!error) {
    if (tls != nullptr) {
      // The stream only refers to the socket, which therefore outlives it and can still be
      // released below.
      asio::ssl::stream<Tcp::socket&> stream(socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, error);
      if (!error) {
        exchange(state, stream);
        stream.shutdown(error);
      }
    } else {
      exchange(state, socket);
    }
  }
  // The listener closes the descriptor once this returns.
  if (socket.is_open()) {
    // Gives the descriptor back without closing it. Otherwise the socket's destructor would close
    // it too, and the listener's own close could hit a descriptor number that had been reused in
    // the meantime.
    socket.release(error);
  }
}

std::shared_ptr<asio::ssl::context> server_context(const EsStandInTls& identity) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(identity.cert_pem));
  context->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  return context;
}

} // namespace

// Options and TLS context are complete before the listener exists, because a connection may be
// served as soon as it does. The callback holds a plain pointer to the state, which relies on
// `listener_` being declared after `state_` and so destroyed first; the TLS context is kept alive
// by the callback's own share.
EsStandIn::EsStandIn(EsStandInOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  std::shared_ptr<asio::ssl::context> tls;
  if (state_->options.tls) {
    tls = server_context(*state_->options.tls);
  }
  listener_ = std::make_unique<ThreadListener>(
      [state = state_.get(), tls](ThreadListener&, int fd) { serve(*state, fd, tls.get()); });
}

EsStandIn::~EsStandIn() {
  // Scripted delays end early; the listener (destroyed next) then stops the connections.
  state_->stopping = true;
}

std::uint16_t EsStandIn::port() const {
  return listener_->port();
}

// Malformed JSON throws before anything is changed. Mappings without "properties" are ignored and
// the index keeps its empty default mapping. Replacing an index also drops its documents and
// resets its health to "green".
void EsStandIn::create_index(const std::string& name, const std::string& mappings_json) {
  es_standin::Index index;
  json::value mappings = json::parse(mappings_json);
  if (mappings.is_object() && mappings.as_object().contains("properties")) {
    index.mappings = std::move(mappings.as_object());
  }
  std::lock_guard lock(state_->mutex);
  state_->indices[name] = std::move(index);
}

// The source must be a JSON object, otherwise this throws before the state is touched. A document
// whose id is already there is replaced in place and keeps its position in the order.
void EsStandIn::add_document(const std::string& index, const std::string& id,
                             const std::string& source_json) {
  json::object source = json::parse(source_json).as_object();
  std::lock_guard lock(state_->mutex);
  auto& target = state_->indices[index];
  // Must run while `source` still holds the document, since it is moved away below.
  es_standin::grow_mapping(target.mappings, source);
  if (json::object* existing = target.find(id)) {
    *existing = std::move(source);
    return;
  }
  target.docs.emplace_back(id, std::move(source));
}

// Neither the index nor an earlier entry is checked: the same pair added twice is stored twice.
void EsStandIn::add_alias(const std::string& alias, const std::string& index) {
  std::lock_guard lock(state_->mutex);
  state_->aliases.emplace_back(alias, index);
}

// An index that does not exist yet is created empty by the lookup.
void EsStandIn::set_health(const std::string& index, const std::string& health) {
  std::lock_guard lock(state_->mutex);
  state_->indices[index].health = health;
}

// Returns copies; an unknown index gives an empty list, just as an index without documents does.
std::vector<std::pair<std::string, json::object>>
EsStandIn::documents(const std::string& index) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->indices.find(index);
  if (found == state_->indices.end()) {
    return {};
  }
  return found->second.docs;
}

// A second answer for the same method and path replaces the first. The path is compared as sent,
// without decoding.
void EsStandIn::answer(const std::string& method, const std::string& path, EsStandInAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[{method, path}] = std::move(answer);
}

std::vector<EsStandInRequest> EsStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Filters the copy made by `requests`, so entries can be moved out without touching the log. The
// prefix is matched against the target including its query string.
std::vector<EsStandInRequest> EsStandIn::requests_to(const std::string& path_prefix) const {
  std::vector<EsStandInRequest> matching;
  for (auto& request : requests()) {
    if (request.target.starts_with(path_prefix)) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

// Takes no lock, so the caller must hold `mutex`. One counter serves all kinds and keeps ids
// distinct: the first context, if a scroll, gets an id beginning with "scroll-1-". It starts with
// nothing served, pages of 10 hits and a keep-alive of "1m".
std::string EsStandIn::State::new_context(const std::string& kind, const std::string& index) {
  const std::string id = kind + "-" + std::to_string(next_context++) + "-c3RhbmRpbg==";
  contexts[id] = EsStandInContext{kind, index, 0, 10, "1m"};
  return id;
}

// An async context also gets a stored result with an empty hit list, so there is something to find
// under its id.
std::string EsStandIn::open_context(const std::string& kind, const std::string& index) {
  std::lock_guard lock(state_->mutex);
  const std::string id = state_->new_context(kind, index);
  if (kind == "async") {
    state_->async_results[id] = json::object{{"hits", json::object{{"hits", json::array{}}}}};
  }
  return id;
}

std::optional<EsStandInContext> EsStandIn::context(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->contexts.find(id);
  if (found == state_->contexts.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Empties the log alone; scripted answers, indices and contexts stay.
void EsStandIn::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

} // namespace lanternix::testing
