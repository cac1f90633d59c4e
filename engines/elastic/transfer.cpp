// libcurl easy transfers: handle reuse, the options every request gets, the response cap and
// the certificate rule of the probe installed into curl's OpenSSL context.
#include "engines/elastic/transfer.hpp"

#include "base/curl_sockets.hpp"
#include "base/text.hpp"

#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>

namespace lanternix::engines {

namespace {

// Runs one HTTP request as a blocking curl transfer and turns the outcome into an EsResponse or an
// EngineError; an HTTP status of 400 or above is still a response here. make_es_http prepares a
// shared EsHttp, and perform_transfer takes a handle from its pool, sets the options anew,
// performs the request and gives the handle back. During the transfer curl calls back into on_body
// and on_progress, which reach the locals of perform_transfer through void pointers. The pool is
// the only part that changes later and has a mutex, so threads can share one EsHttp.
constexpr std::size_t max_idle_handles = 8;

// Runs before the first handle is created, and once per process even when several threads build
// clients.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

EngineResult<Slist> make_slist(const std::vector<std::string>& lines) {
  Slist list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return std::unexpected(connect_error("HTTP client: out of memory"));
    }
    // Appending to a non-empty list returns the same head, so reset without release would free the
    // list it is meant to keep. A failed append leaves the old list to its owner.
    list.release();
    list.reset(grown);
  }
  return list;
}

// Called by curl for every new TLS connection, after its own settings.
CURLcode install_verifier(CURL*, void* ssl_ctx, void* verifier) {
  // OpenSSL then calls this function instead of its own chain verification and passes `verifier`
  // to it.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), strict_verify_callback,
                                   verifier);
  return CURLE_OK;
}

struct Progress {
  const std::atomic<bool>* abandoned;
};

// A non-zero result makes curl abort the transfer, so an abandoned request does not hold its
// thread until the timeout.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Progress*>(data)->abandoned->load() ? 1 : 0;
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  bool over_cap = false;
};

// Returning less than `length` makes curl stop with a write error; over_cap records that the cap
// was the cause. The check comes before the append, so the body never grows past the cap.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (sink->body.size() + length > es_response_cap) {
    sink->over_cap = true;
    return 0;
  }
  if (sink->body.empty()) {
    // Room for the announced length at once, so a large body is not copied while it grows.
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The length is -1 when none was announced. Larger values than the cap reserve nothing.
    if (announced > 0 && static_cast<std::uint64_t>(announced) <= es_response_cap) {
      sink->body.reserve(static_cast<std::size_t>(announced));
    }
  }
  sink->body.append(data, length);
  return length;
}

EngineError cap_error() {
  return query_error(base::format_placeholders(
      "response larger than {} MiB; narrow the request (size, _source, filter_path)",
      {std::to_string(es_response_cap >> 20)}));
}

// curl's text, then its detail when that says more.
std::string chain_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const std::string_view more = base::trim(detail);
  if (!more.empty() && text.find(more) == std::string::npos) {
    text += ": ";
    text += more;
  }
  return text;
}

// Failures to reach the server or agree on TLS are connect errors; others, such as a connection
// lost midway, are query errors. Connect and request timeouts share one curl code.
EngineError curl_error(CURLcode code, const char* detail) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return timeout_error();
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ENGINE_INITFAILED:
    return connect_error(chain_text(code, detail));
  default:
    return query_error(chain_text(code, detail));
  }
}

} // namespace

struct EsHttp {
  EsHttpSettings settings;
  Slist headers; // the settings' headers and the removals of curl's own defaults
  Slist resolve;

  mutable std::mutex mutex;
  mutable std::vector<CURL*> idle; // under `mutex`

  EsHttp() = default;
  EsHttp(const EsHttp&) = delete;
  EsHttp& operator=(const EsHttp&) = delete;
  // Frees idle handles only; one still in a transfer is not in the list.
  ~EsHttp() {
    for (CURL* easy : idle) {
      curl_easy_cleanup(easy);
    }
  }

  // Takes the handle returned last, whose connection is the likeliest to be still open. The result
  // is null when curl cannot create one.
  CURL* take() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        // Options go, open connections and the TLS session cache stay.
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }

  // The caller must not touch the handle afterwards. With ten handles coming back to an empty
  // pool, eight are kept and two are closed with their connections.
  void give_back(CURL* easy) const {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle_handles) {
      idle.push_back(easy);
      return;
    }
    curl_easy_cleanup(easy);
  }
};

EngineResult<std::shared_ptr<const EsHttp>> make_es_http(EsHttpSettings settings) {
  curl_init_once();
  auto http = std::make_shared<EsHttp>();
  // curl adds "Accept: */*" and "Expect: 100-continue" of its own; neither is sent.
  std::vector<std::string> lines = settings.headers;
  // A name with nothing after the colon tells curl to leave that header out.
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  auto headers = make_slist(lines);
  if (!headers) {
    return std::unexpected(headers.error());
  }
  http->headers = std::move(*headers);
  if (settings.resolve) {
    auto resolve = make_slist({*settings.resolve});
    if (!resolve) {
      return std::unexpected(resolve.error());
    }
    http->resolve = std::move(*resolve);
  }
  // Moved last, because the headers and resolve entry are read from it above.
  http->settings = std::move(settings);
  // Makes a curl that cannot start fail here, not at the first request; the handle becomes the
  // pool's first.
  CURL* first = curl_easy_init();
  if (first == nullptr) {
    return std::unexpected(connect_error("HTTP client: curl could not be started"));
  }
  http->give_back(first);
  return std::shared_ptr<const EsHttp>(std::move(http));
}

// Blocks the calling thread. Once a handle is taken, each way out must give it back once. `input`
// must stay alive throughout, as curl reads the body in place.
EngineResult<EsResponse> perform_transfer(const EsHttp& http, const TransferInput& input,
                                          const std::atomic<bool>& abandoned) {
  if (abandoned.load()) {
    return std::unexpected(timeout_error()); // its caller gave up while it waited for a thread
  }
  CURL* easy = http.take();
  if (easy == nullptr) {
    return std::unexpected(query_error("HTTP client: curl could not be started"));
  }
  const EsHttpSettings& settings = http.settings;
  char detail[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.easy = easy;
  Progress progress{&abandoned};
  // Declared out here because curl keeps only a pointer to the list, which must last until the
  // transfer ends.
  Slist request_headers;

  base::open_sockets_close_on_exec(easy);
  curl_easy_setopt(easy, CURLOPT_URL, input.url.c_str());
  // The scheme is tied to the verifier, so a client with one cannot send over plain HTTP.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, settings.verifier ? "https" : "http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also switches off proxies set in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  // This option counts in seconds, unlike the two timeouts above.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // A HEAD answer may announce a length beyond the cap without sending any body, so it is exempt.
  if (input.method != "HEAD") {
    // Refuses a too long body from its Content-Length already, before any of it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(es_response_cap));
  }
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
  if (http.resolve) {
    curl_easy_setopt(easy, CURLOPT_RESOLVE, http.resolve.get());
  }
  if (settings.verifier) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The verifier decides on chain and name (a pinned certificate needs no name), so curl's
    // own name check is off; peer verification stays on so the verifier's verdict counts.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_verifier);
    // Points into http.settings, so the EsHttp must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                     const_cast<void*>(static_cast<const void*>(&*settings.verifier)));
  }

  const curl_slist* headers = http.headers.get();
  // The content type decides, not the size: an empty body with a type is still sent as a body.
  const bool has_body = !input.content_type.empty();
  if (input.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (input.method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, input.method.c_str());
    // A request without a body still says so with "Content-Length: 0"; curl's default
    // form Content-Type is taken away then.
    std::vector<std::string> extra;
    // curl takes one header list, and the shared one may be in use by other threads, so it is
    // copied, not extended.
    for (const curl_slist* at = headers; at != nullptr; at = at->next) {
      extra.emplace_back(at->data);
    }
    extra.push_back(has_body ? "Content-Type: " + input.content_type : "Content-Type:");
    auto built = make_slist(extra);
    if (!built) {
      http.give_back(easy);
      return std::unexpected(query_error("HTTP client: out of memory"));
    }
    request_headers = std::move(*built);
    headers = request_headers.get();
    // Makes curl send a body, while the custom request above sets just the method name. The bytes
    // are not copied, and the explicit size lets them contain zeros.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, input.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(input.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  const char* content_type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
  // Copied before the handle goes back, since the pointer belongs to the handle and another thread
  // may reset it at once.
  const std::string type_text = content_type != nullptr ? content_type : "";
  http.give_back(easy);

  // Comes first because an abort by on_progress would otherwise look like a query error. The cap
  // follows for the same reason: a stop in on_body reaches here as a mere write error.
  if (abandoned.load()) {
    return std::unexpected(timeout_error());
  }
  if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(cap_error());
  }
  if (code != CURLE_OK) {
    return std::unexpected(curl_error(code, detail));
  }
  return es_response(static_cast<std::uint16_t>(status), type_text, std::move(sink.body));
}

} // namespace lanternix::engines
