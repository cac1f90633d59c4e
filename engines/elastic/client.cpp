/*
 * Sends one HTTP call to an Elasticsearch server without blocking the coroutine that asks for it,
 * and turns the raw reply into status, text and optional JSON. The call becomes a transfer shared
 * by the waiting coroutine, a pool thread and an optional deadline timer; the thread stores the
 * outcome, the timer marks expiry, and either one wakes the coroutine. An error status is still a
 * successful send, so callers pass the response to es_check_status before using its content.
 */
#include "engines/elastic/client.hpp"

#include "base/async/blocking.hpp"
#include "base/async/parked.hpp"
#include "base/json_text.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/elastic/transfer.hpp"
#include "engines/sql/chars.hpp"
#include "engines/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// One transfer between the coroutine that waits for it and the pool thread that runs it.
class Transfer : public base::Parked {
public:
  using Parked::async_park;
  using Parked::wake_all;

  Transfer(std::shared_ptr<const EsHttp> client, TransferInput transfer_input)
      : http(std::move(client)), input(std::move(transfer_input)) {}

  // The client and input are const after construction, so the pool thread reads them without the
  // lock.
  const std::shared_ptr<const EsHttp> http;
  const TransferInput input;
  // Atomic because the waiting side sets it without the mutex while the transfer may still be
  // running.
  std::atomic<bool> abandoned = false;
  std::optional<EngineResult<EsResponse>> outcome; // under `mutex`
  bool expired = false;                            // under `mutex`
};

// Stops the transfer when the waiting coroutine ends first, however it ends.
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() { transfer->abandoned = true; }
};

// The task holds its own reference, so the transfer outlives a coroutine that gave up on it. The
// outcome is stored before the wake, so that a woken waiter finds it.
void start(std::shared_ptr<Transfer> transfer) {
  base::post_blocking([transfer] {
    auto outcome = perform_transfer(*transfer->http, transfer->input, transfer->abandoned);
    {
      std::lock_guard lock(transfer->mutex);
      transfer->outcome = std::move(outcome);
    }
    transfer->wake_all();
  });
}

TransferInput transfer_input(const EsClient& client, EsCall call) {
  TransferInput input;
  // The base URL and path are simply joined, so _search has to become /_search first.
  if (!call.path.starts_with('/')) {
    call.path.insert(call.path.begin(), '/');
  }
  input.url = client.base_url + call.path;
  input.method = std::move(call.method);
  if (const auto* value = std::get_if<json::value>(&call.body)) {
    input.body = base::to_json_text(*value);
    input.content_type = "application/json";
  } else if (auto* ndjson = std::get_if<NdjsonText>(&call.body)) {
    input.body = std::move(ndjson->text);
    input.content_type = "application/x-ndjson";
  }
  return input;
}

// Whether the body's first character after white space opens a JSON object or array; reads
// only as far as that character.
bool json_shaped(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Remembers where the character began, because decoding moves pos past it. Bytes that do not
    // decode also end the scan and are judged by their first byte.
    const std::size_t at = pos;
    const auto c = next_utf8_char(body, pos);
    if (!c || !is_white_space(*c)) {
      return body[at] == '{' || body[at] == '[';
    }
  }
  return false;
}

} // namespace

EsCall es_call(std::string method, std::string path) {
  return EsCall{std::move(method), std::move(path), EsBody()};
}

EsCall es_call(std::string method, std::string path, EsBody body) {
  return EsCall{std::move(method), std::move(path), std::move(body)};
}

// Without a deadline the wait lasts until the transfer reports an outcome. A timeout is returned
// as an error, and the guard then tells the transfer to stop.
asio::awaitable<EngineResult<EsResponse>> es_send(EsClient client, EsCall call,
                                                  std::optional<SteadyTime> deadline) {
  if (!client.http) {
    co_return std::unexpected(connect_error("no HTTP client: the connection was never opened"));
  }
  // Copied before the call is moved away below, since note_reply needs the path once the reply is
  // in.
  const std::string path = call.path;
  auto transfer = std::make_shared<Transfer>(client.http, transfer_input(client, std::move(call)));
  const AbandonOnExit guard{transfer};
  start(transfer);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (deadline) {
    timer.expires_at(*deadline);
    // The weak reference keeps a pending timer from prolonging the transfer's life. Cancelling the
    // timer arrives here as an error and must not count as expiry.
    timer.async_wait([weak = std::weak_ptr<Transfer>(transfer)](boost::system::error_code error) {
      auto owner = weak.lock();
      if (error || !owner) {
        return;
      }
      {
        std::lock_guard lock(owner->mutex);
        owner->expired = true;
      }
      owner->wake_all();
    });
  }
  // Reads fields shared with the pool thread and the timer, so the mutex must be held; the loop
  // therefore takes it again after each wake and releases it before parking once more.
  const auto over = [&] { return transfer->outcome.has_value() || transfer->expired; };
  bool ended = false;
  while (!ended) {
    co_await transfer->async_park(over, asio::use_awaitable);
    std::lock_guard lock(transfer->mutex);
    ended = over();
  }
  timer.cancel();
  std::lock_guard lock(transfer->mutex);
  // The outcome is looked at first, so a reply that arrived together with the expiry is still
  // returned.
  if (!transfer->outcome) {
    co_return std::unexpected(timeout_error());
  }
  // Any JSON reply is noted, whatever its status, because the status has not been checked at this
  // point.
  if (*transfer->outcome && (*transfer->outcome)->json && client.opened) {
    client.opened->note_reply(path, *(*transfer->outcome)->json);
  }
  co_return std::move(*transfer->outcome);
}

// 401 and 403 become authentication errors and other statuses from 400 up become query errors,
// each with the detail taken from the reply. Anything below 400 passes, redirects included.
EngineResult<void> es_check_status(const EsResponse& response) {
  if (response.status == 401 || response.status == 403) {
    return std::unexpected(auth_error(engine_error_detail(es_error_reply(response))));
  }
  if (response.status < 400) {
    return {};
  }
  return std::unexpected(query_error(engine_error_detail(es_error_reply(response))));
}

asio::awaitable<EngineResult<json::value>> es_get(EsClient client, std::string path) {
  auto response = co_await es_read(client, es_call("GET", std::move(path)));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  // A successful reply without JSON gives a null value, so callers must be ready for null as well
  // as for an error.
  if (!response->json) {
    co_return json::value(nullptr);
  }
  co_return std::move(*response->json);
}

// A value with control characters other than tab, or with bytes outside ASCII, is rejected whole.
// The search is a case-sensitive substring match, so application/vnd.elasticsearch+json counts as
// JSON.
bool es_json_content_type(std::string_view content_type) {
  for (const char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return content_type.find("json") != std::string_view::npos;
}

EsResponse es_response(std::uint16_t status, std::string_view content_type, std::string body) {
  EsResponse response;
  response.status = status;
  // The body's shape is a second chance for JSON sent under another content type. A failed parse
  // is not an error: json stays empty and the text is still delivered.
  if (es_json_content_type(content_type) || json_shaped(body)) {
    boost::system::error_code error;
    json::value parsed = json::parse(body, error);
    if (!error) {
      response.json = std::move(parsed);
    }
  }
  // Must follow the parse, because a valid body is moved out here. An invalid one is converted, so
  // text holds UTF-8 in both cases.
  response.text = is_valid_utf8(body) ? std::move(body) : utf8_lossy(body);
  return response;
}

EsErrorReply es_error_reply(const EsResponse& response) {
  return EsErrorReply{response.status, response.text, response.json};
}

} // namespace lanternix::engines
