/*
 * Sends one Messages API request and hands back its response while the body may still be arriving.
 * `messages_request` builds the address, headers and payload, then gives each attempt a fresh
 * `Transfer`, whose detached thread runs libcurl and fills status, headers and body chunks under a
 * mutex. The coroutine waits on `changed` until the headers are complete or the transfer has
 * finished, then returns the response, pauses and retries, or turns the failure into an error
 * text. The reader then pulls chunks with `next_chunk`, which makes room for the libcurl thread to
 * go on. All fields of a `Transfer` that describe the request must be set before `start`.
 */
#include "agent/messages/request.hpp"

#include "base/ascii.hpp"
#include "base/async/watch.hpp"
#include "base/curl_sockets.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/web_address.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace lanternix::agent::messages {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::array<long, 7> retried_statuses = {408, 429, 500, 502, 503, 504, 529};
// Attempts are numbered from 0, so the last one being 2 gives three tries in all.
constexpr int last_attempt = 2;
// Body bytes a transfer may hold for a reader that has not taken them yet.
constexpr std::size_t queue_limit = 1u << 20;

// Unicode white space at either end, ASCII or not.
std::string_view trim_unicode(std::string_view text) {
  // Each entry is a UTF-8 sequence of two or three bytes, so it is compared and removed as a
  // whole, never byte by byte.
  static constexpr std::array<std::string_view, 18> wide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u3000"};
  bool changed = true;
  // Repeats until a pass removes nothing, since white space of both kinds may be mixed: for
  // U+00A0, space, "x" the first pass drops the U+00A0 and the second the space. A pass that
  // changes something shortens the text, so the loop ends; the emptiness test also guards
  // `front()` and `back()`.
  while (changed && !text.empty()) {
    changed = false;
    const char first = text.front(), last = text.back();
    if (first == ' ' || (first >= '\t' && first <= '\r')) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    if (last == ' ' || (last >= '\t' && last <= '\r')) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (const auto w : wide) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        changed = true;
      } else if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        changed = true;
      }
    }
    if (text.ends_with("\u205F")) {
      text.remove_suffix(3);
      changed = true;
    } else if (text.starts_with("\u205F")) {
      text.remove_prefix(3);
      changed = true;
    }
  }
  return text;
}

// Refuses control characters other than tab, because a CR or LF inside a value would start another
// header line. The cast matters where `char` is signed: a byte from 0x80 up would be negative,
// fall below 0x20 and be refused.
bool header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// The host of an address, lower-cased; none when it does not parse.
std::optional<std::string> address_host(const std::string& address) {
  CURLU* url = curl_url();
  std::optional<std::string> host;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      // `part` is allocated by libcurl, so it is copied into `host` first and then released with
      // `curl_free`.
      host = base::ascii_lower(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  return host;
}

// One connection cache for every transfer of the process.
CURLSH* shared_connections() {
  // One mutex for each kind of shared data, indexed by libcurl's own enum value. They are static
  // because the lock callbacks capture nothing and run on whichever transfer thread needs the
  // data.
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The initializer of a local static runs once, even when several transfer threads arrive
  // together; later calls return the same handle.
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The requested access mode is ignored: readers exclude each other just as writers do.
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
                        locks[static_cast<std::size_t>(data)].lock();
                      });
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) {
      locks[static_cast<std::size_t>(data)].unlock();
    });
    return s;
  }();
  return share;
}

// With these codes no connection was made, so the server has seen nothing of the request and
// sending it again cannot run it twice. Other failures, TLS ones included, are reported at once.
bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

} // namespace

// One attempt's libcurl transfer, run on its own thread; the coroutine side waits on `changed`.
class Transfer {
public:
  // The request, filled in by the coroutine before `start` and only read by the transfer thread
  // afterwards.
  std::string url;
  std::string payload;
  std::vector<std::string> request_headers;
  std::optional<std::chrono::milliseconds> timeout;
  RequestSettings settings;

  // Guards the response state below, from `chunks` to `detail`, which the transfer thread writes
  // and the coroutine side reads.
  std::mutex mutex;
  std::condition_variable room;
  std::deque<std::string> chunks;
  // The bytes held in `chunks`: `on_body` adds to it and `next_chunk` subtracts, so both must
  // change it together with the deque.
  std::size_t queued = 0;
  // Set at the blank line that ends the final header block; the body may not have begun by then.
  bool headers_done = false;
  long status = 0;
  std::map<std::string, std::string> headers;
  bool finished = false;
  CURLcode code = CURLE_OK;
  std::string detail;
  // Atomic because `on_progress` reads it without taking the mutex.
  std::atomic<bool> stopped{false};
  // Only the version of this cell matters; its value is 0 throughout.
  base::WatchCell<int> changed{0};

  // The thread's copy of the pointer keeps the object alive until `run` returns, even when the
  // response has long been dropped.
  static void start(const std::shared_ptr<Transfer>& transfer) {
    std::thread([transfer] { transfer->run(); }).detach();
  }

  // Does not wait for the thread: libcurl ends the transfer once one of its callbacks has seen the
  // flag.
  void stop() {
    stopped = true;
    room.notify_all();
  }

  void notify() { changed.set(0); }

  // Suspends until `ready` holds. `ready` is called with the mutex held, so it may read the
  // guarded fields but must not lock; the mutex is released before suspending, or the transfer
  // thread could never make progress.
  template <typename Ready> asio::awaitable<void> wait(Ready ready) {
    while (true) {
      // The version is taken before the test, so that a change landing between the test and the
      // await counts as newer than `seen` and is not missed.
      const std::uint64_t seen = changed.get().version;
      {
        std::lock_guard lock(mutex);
        if (ready()) {
          co_return;
        }
      }
      co_await changed.changed(seen);
    }
  }

  // Used only once `finished` has been seen, after which `code` and `detail` no longer change. The
  // detail is added only when libcurl's general text does not already contain it.
  std::string error_text() const {
    std::string text = curl_easy_strerror(code);
    if (!detail.empty() && text.find(detail) == std::string::npos) {
      text += ": " + detail;
    }
    return text;
  }

private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    {
      std::lock_guard lock(t.mutex);
      // A status line opens a new header block, so what an interim answer left behind is
      // discarded. After "HTTP/1.1 100 Continue" the status is 100 and its blank line does not set
      // `headers_done`; the following "HTTP/1.1 200 OK" clears the map and sets 200.
      if (line.starts_with("HTTP/")) {
        t.headers.clear();
        const auto space = line.find(' ');
        long code = 0;
        if (space != std::string_view::npos) {
          // Parsing stops at the first non-digit: "HTTP/1.1 429 Too Many Requests" gives 429. A
          // line without a number leaves 0.
          std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
        }
        t.status = code;
      } else if (line == "\r\n" || line == "\n") {
        if (t.status >= 200) {
          t.headers_done = true;
        }
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
          value.remove_suffix(1);
        }
        // Names are stored in lower case because `header` looks them up that way. `emplace` keeps
        // the first value when a header is repeated.
        t.headers.emplace(base::ascii_lower(line.substr(0, colon)), std::string(value));
      }
    }
    t.notify();
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    {
      std::unique_lock lock(t.mutex);
      // Blocking here stops libcurl from reading the socket, which is how a slow reader slows the
      // server down. The test comes before the append, so the queue may pass the limit by one
      // piece: with 1,048,575 bytes queued another piece is still taken.
      t.room.wait(lock, [&] { return t.queued < queue_limit || t.stopped; });
      if (t.stopped) {
        return 0; // aborts the transfer
      }
      t.chunks.emplace_back(data, size * count);
      t.queued += size * count;
    }
    t.notify();
    return size * count;
  }

  // libcurl calls this regularly even when no data moves, so a stop also ends a transfer still
  // waiting for its first header. A non-zero result aborts it.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stopped ? 1 : 0;
  }

  void run() {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& line : request_headers) {
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl writes its specific message here during the transfer. It is a local buffer, so its
    // text is copied to `detail` before `run` returns.
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_connections());
    base::open_sockets_close_on_exec(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer therefore comes back as it is and ends in `messages_request` as an
    // `HttpFailed`.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.extra_ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Lanternix/0.3.3");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; `payload` must stay unchanged until the transfer ends.
    // The size is given separately so that libcurl does not have to measure the string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    if (timeout) {
      // libcurl reads 0 as "no limit", so a time-out of zero or less becomes 1 ms.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
    }
    // Keeps libcurl from using signals for its time-outs, which would act on the whole process and
    // not just this thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Progress callbacks are off by default; without this `on_progress` would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Blocks this thread until the transfer ends; the callbacks above run inside this call.
    const CURLcode result = curl_easy_perform(curl);
    {
      // The outcome is published in one step, so whoever sees `finished` also sees its code and
      // text.
      std::lock_guard lock(mutex);
      finished = true;
      code = result;
      detail = errors;
    }
    // Comes before the clean-up so that the reader need not wait for it. The header list could not
    // be freed earlier, as libcurl uses it during the transfer.
    notify();
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  }
};

// The object is static because `messages_request` keeps only a reference to its settings across
// suspensions. Settings a caller passes instead must outlive the call in the same way.
const RequestSettings& default_request_settings() {
  static const RequestSettings settings;
  return settings;
}

std::string messages_address(std::string_view base_url, std::string_view public_base) {
  std::string_view base = base::without_trailing_slashes(trim_unicode(base_url));
  if (base.empty()) {
    base = public_base;
  }
  if (base.ends_with("/v1/messages")) {
    return std::string(base);
  }
  if (base.ends_with("/v1")) {
    return std::string(base) + "/messages";
  }
  return std::string(base) + "/v1/messages";
}

std::chrono::nanoseconds retry_delay(const std::optional<std::string>& retry_after, int attempt,
                                     const RequestSettings& settings) {
  // With the default 800 ms, attempt 0 is followed by a wait of 800 ms and attempt 1 by 1600 ms.
  const auto doubled = std::chrono::duration_cast<std::chrono::nanoseconds>(
      settings.first_retry_wait * (1 << attempt));
  if (!retry_after || !std::ranges::all_of(*retry_after, [](char c) {
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
      })) {
    return doubled;
  }
  const std::string_view text = *retry_after;
  double seconds = 0;
  const auto done = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be a number of seconds: "5s" or an HTTP date falls back to the doubled
  // wait. NaN is refused because clamping would let it through to the conversion.
  if (done.ec != std::errc() || done.ptr != text.data() + text.size() || std::isnan(seconds)) {
    return doubled;
  }
  const double longest = std::chrono::duration<double>(settings.longest_retry_after).count();
  // "60" becomes 10 s with the default limit, "-3" becomes 0 and "1.5" stays. The bound also keeps
  // the conversion to nanoseconds in range.
  seconds = std::clamp(seconds, 0.0, longest);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The sequence length comes from the lead byte's top bits: 110 means 2, 1110 means 3, 11110
    // means 4. A stray continuation byte, or one from 0xF8 up, gives 0 and is malformed.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    // The byte pattern alone is not enough. These ranges refuse overlong forms (0xC0, 0xC1, 0xE0
    // below 0xA0, 0xF0 below 0x90), surrogates (0xED from 0xA0) and code points above U+10FFFF
    // (0xF4 from 0x90).
    if (ok && len == 2) {
      ok = c >= 0xC2;
    } else if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    } else if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      text.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so that a valid character right after a bad lead byte survives.
      // A cut-off sequence E2 82 thus gives two U+FFFD.
      text += "\uFFFD";
      ++i;
    }
  }
  return text;
}

std::string error_reply_message(std::string_view body) {
  boost::system::error_code error;
  const json::value parsed = json::parse(body, error);
  if (!error) {
    // Tries the API's own shape first, then a plain "message" or "error" string as gateways may
    // send: {"error": "bad key"} gives "bad key". JSON with none of these is shown as text below.
    if (const auto* message = parsed.find_pointer("/error/message", error);
        message && message->is_string()) {
      return std::string(message->as_string());
    }
    if (const auto* object = parsed.if_object()) {
      for (const char* key : {"message", "error"}) {
        if (const auto* member = object->if_contains(key); member && member->is_string()) {
          return std::string(member->as_string());
        }
      }
    }
  }
  // The body as text: invalid UTF-8 replaced, trimmed, cut to 300 characters.
  const std::string text = utf8_lossy(body);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) {
    return "no response body";
  }
  std::size_t chars = 0, cut = trimmed.size();
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      // Counts characters by their lead bytes. The cut is noted where the 300th begins, so a
      // longer text keeps 299 characters and the ellipsis makes 300; a text of exactly 300 is
      // returned whole.
      if (chars == 299) {
        cut = i;
      }
      ++chars;
    }
  }
  if (chars > 300) {
    return std::string(trimmed.substr(0, cut)) + "…";
  }
  return std::string(trimmed);
}

MessagesResponse::MessagesResponse(std::shared_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {}

MessagesResponse::~MessagesResponse() {
  // A moved-from response holds no transfer, which is what lets a successful response be returned
  // without stopping it.
  if (transfer_) {
    transfer_->stop();
  }
}

// Like the other members that read the transfer, this needs a response that holds one, not a
// default-constructed or moved-from one.
long MessagesResponse::status() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->status;
}

std::optional<std::string> MessagesResponse::header(std::string_view lower_name) const {
  std::lock_guard lock(transfer_->mutex);
  const auto found = transfer_->headers.find(std::string(lower_name));
  if (found == transfer_->headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

asio::awaitable<std::expected<std::optional<std::string>, AgentError>> MessagesResponse::next_chunk() {
  // This copy keeps the transfer alive while the coroutine is suspended, whatever becomes of the
  // response object meanwhile.
  auto transfer = transfer_;
  co_await transfer->wait([&] { return !transfer->chunks.empty() || transfer->finished; });
  std::unique_lock lock(transfer->mutex);
  // Queued chunks go out before the end or a failure is reported, so nothing received is lost when
  // the transfer breaks off. Later calls repeat the final result.
  if (!transfer->chunks.empty()) {
    std::string chunk = std::move(transfer->chunks.front());
    transfer->chunks.pop_front();
    transfer->queued -= chunk.size();
    // Unlocked before the wake-up, so that `on_body` can take the mutex at once.
    lock.unlock();
    transfer->room.notify_all();
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (transfer->code == CURLE_OK) {
    co_return std::optional<std::string>();
  }
  if (transfer->code == CURLE_OPERATION_TIMEDOUT) {
    co_return std::unexpected(AgentError(TimedOut{}));
  }
  co_return std::unexpected(AgentError(NetworkFailed{transfer->error_text()}));
}

asio::awaitable<std::expected<std::string, AgentError>> MessagesResponse::read_all(std::size_t limit) {
  std::string whole;
  while (true) {
    auto chunk = co_await next_chunk();
    if (!chunk) {
      co_return std::unexpected(chunk.error());
    }
    if (!*chunk) {
      co_return whole;
    }
    whole += **chunk;
    // Checked after appending, so at most one chunk beyond the limit is held before giving up.
    if (whole.size() > limit) {
      co_return std::unexpected(AgentError(
          InvalidResponse{fmt::format("the reply is larger than {} bytes", limit)}));
    }
  }
}

asio::awaitable<std::expected<MessagesResponse, AgentError>>
messages_request(std::optional<std::chrono::milliseconds> timeout, ModelEndpoint endpoint,
                 json::value body, bool stream, const RequestSettings& settings) {
  const std::string address = messages_address(endpoint.base_url, settings.public_base);
  if (!base::plain_http_allowed(address)) {
    // The key and the conversation would cross the network in the clear.
    co_return std::unexpected(AgentError(
        ApiMessage{"plain HTTP goes only to this computer: use the endpoint's https:// address"}));
  }
  const std::string key(trim_unicode(endpoint.api_key));
  // A header name with nothing after the colon tells libcurl to leave out the header it would add
  // itself.
  std::vector<std::string> headers = {
      "anthropic-version: 2023-06-01", "Content-Type: application/json",
      stream ? "Accept: text/event-stream" : "Accept: application/json",
      "Expect:"}; // no 100-continue round trip for large bodies
  // An empty key sends no credentials at all, for endpoints that need none.
  if (!key.empty()) {
    if (!header_safe(key)) {
      co_return std::unexpected(
          AgentError(ApiMessage{"API key contains characters that cannot be sent in a header"}));
    }
    headers.push_back("x-api-key: " + key);
    if (address_host(address) != base::ascii_lower(settings.public_host)) {
      headers.push_back("Authorization: Bearer " + key);
    }
  }
  const std::string payload = base::to_json_text(body);
  auto executor = co_await asio::this_coro::executor;
  // Has no end condition because each path returns or, below `last_attempt`, continues.
  for (int attempt = 0;; ++attempt) {
    // A new object for each attempt: the previous thread may still be running and writing to its
    // own.
    auto transfer = std::make_shared<Transfer>();
    transfer->url = address;
    transfer->payload = payload;
    transfer->request_headers = headers;
    transfer->timeout = timeout;
    transfer->settings = settings;
    // Abandoning this call, or leaving an attempt behind, ends its transfer.
    MessagesResponse response(transfer);
    Transfer::start(transfer);
    co_await transfer->wait([&] { return transfer->headers_done || transfer->finished; });
    bool has_headers = false;
    CURLcode code = CURLE_OK;
    long status = 0;
    {
      std::lock_guard lock(transfer->mutex);
      has_headers = transfer->headers_done;
      code = transfer->code;
      status = transfer->status;
    }
    // Without complete headers the wait can only have ended because the transfer finished.
    if (!has_headers) {
      if (code == CURLE_OPERATION_TIMEDOUT) {
        co_return std::unexpected(AgentError(TimedOut{}));
      }
      if (is_connect_failure(code) && attempt < last_attempt) {
        asio::steady_timer pause(executor, settings.first_retry_wait * (1 << attempt));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      co_return std::unexpected(AgentError(NetworkFailed{transfer->error_text()}));
    }
    if (status >= 200 && status <= 299) {
      // The body may still be arriving; the caller reads it through the response, which now owns
      // the transfer.
      co_return std::move(response);
    }
    const bool retryable = std::ranges::find(retried_statuses, status) != retried_statuses.end();
    if (retryable && attempt < last_attempt) {
      const auto wait = retry_delay(response.header("retry-after"), attempt, settings);
      // Ends the refused attempt before the pause, so its body does not keep a connection and a
      // queue busy meanwhile.
      transfer->stop();
      asio::steady_timer pause(executor, wait);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    auto whole = co_await response.read_all(settings.largest_whole_reply);
    // A body that cannot be read does not hide the status: the message becomes "no response body".
    // A retryable status on the last attempt also ends here.
    const std::string reply = whole ? std::move(*whole) : std::string();
    co_return std::unexpected(
        AgentError(HttpFailed{static_cast<std::uint16_t>(status), error_reply_message(reply)}));
  }
}

} // namespace lanternix::agent::messages
