/*
 * Carries one HTTP exchange with the cloud over libcurl and turns its outcome into a value or an
 * error. `get_json` builds a GET and awaits `send`, which hands the blocking transfer to
 * `run_blocking`; `send_blocking` makes a fresh easy handle for each request. A transport failure
 * stays apart from an HTTP status: any status that arrives is a reply, and only `get_json` treats
 * one outside 200-299 as an error.
 */
#include "cloud/client.hpp"

#include "base/async/blocking.hpp"
#include "base/curl_sockets.hpp"
#include "base/json_text.hpp"
#include "cloud/addresses.hpp"

#include <boost/json/parse.hpp>
#include <curl/curl.h>
#include <memory>
#include <mutex>

#ifndef LANTERNIX_VERSION
#define LANTERNIX_VERSION "0.0.0"
#endif

namespace lanternix::cloud {

namespace json = boost::json;

namespace {

// Global setup must not race between threads making their first request, hence the once flag.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ReplySink {
  std::string body;
  std::size_t limit;
  // Tells a transfer stopped by the limit from other write errors, which libcurl reports with the
  // same code.
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, 2 more fit and 3 end the transfer.
  if (sink.body.size() + bytes > sink.limit) {
    sink.too_large = true;
    return 0; // libcurl ends the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

// A body that isn't JSON, an empty one included, becomes null instead of an error, so the status
// still reaches the caller.
json::value json_or_null(const std::string& text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  return ec ? json::value(nullptr) : value;
}

TransportFailure failure_of(CURLcode code, const char* detail) {
  TransportFailure failure;
  failure.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // libcurl may leave the error buffer empty; the code's general text stands in then.
  failure.description = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return failure;
}

} // namespace

// Blocks the calling thread until the reply is complete or the timeout ends it. The address is
// checked before a handle exists, so a refused one opens no connection.
HttpResult CloudClient::send_blocking(const HttpRequest& request) const {
  if (!plain_http_allowed(request.url)) {
    return std::unexpected(TransportFailure{
        false, "plain HTTP goes only to this computer: the cloud is reached over HTTPS only"});
  }
  curl_init_once();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected(TransportFailure{false, "HTTP client: out of memory"});
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so ownership is released first; `reset`
    // alone would free the list just extended. On null the old list is kept.
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  std::string body_text;
  if (request.json_body) {
    body_text = base::to_json_text(*request.json_body);
    add_header("Content-Type: application/json");
  }
  if (request.bearer) {
    add_header("Authorization: Bearer " + *request.bearer);
  }
  add_header("Accept: application/json");
  // An empty value removes the header, so libcurl doesn't wait for a "100 Continue" before sending
  // a larger body.
  add_header("Expect:");

  char detail[CURL_ERROR_SIZE] = {};
  ReplySink received{{}, settings_.max_reply_bytes};
  CURL* handle = easy.get();
  base::open_sockets_close_on_exec(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status: following it would lead to an address the check above
  // never saw.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string turns proxies off, those named in environment variables included.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // Requests may run on several threads, where libcurl's timeout signals would be unsafe.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json_body) {
    // libcurl keeps this pointer without copying, so `body_text` must live until the transfer
    // ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_text.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_text.size()));
  } else if (request.method != "GET" && request.method != "HEAD") {
    // Sends an explicit empty body, so a POST without JSON has a length of 0.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  const CURLcode code = curl_easy_perform(handle);
  // Comes before the general check, since the refused write also fails the transfer and would be
  // reported as a mere write error.
  if (received.too_large) {
    return std::unexpected(TransportFailure{false, reply_too_large(received.limit)});
  }
  if (code != CURLE_OK) {
    return std::unexpected(failure_of(code, detail));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{static_cast<std::uint16_t>(status), json_or_null(received.body)};
}

// The job owns the request but holds only a pointer to this client, which must outlive the
// transfer.
boost::asio::awaitable<HttpResult> CloudClient::send(HttpRequest request) const {
  auto job = [this, request = std::move(request)] { return send_blocking(request); };
  auto done = co_await base::run_blocking(std::move(job));
  if (!done) {
    co_return std::unexpected(TransportFailure{false, done.error()});
  }
  co_return std::move(*done);
}

std::string reply_too_large(std::size_t max_reply_bytes) {
  return "the reply is larger than " + std::to_string(max_reply_bytes) + " bytes";
}

std::string cloud_user_agent() { return "lanternix-linux/" LANTERNIX_VERSION; }

const CloudClient& shared_cloud_client() {
  // A function-local static is built exactly once even when several threads ask at once.
  static const CloudClient client(ClientSettings{std::chrono::seconds(30), cloud_user_agent()});
  return client;
}

// Accepts the token characters HTTP allows in a method: "PATCH" passes, while an empty text, "GET
// " with its space or a line break does not.
bool valid_http_method(std::string_view method) {
  if (method.empty()) {
    return false;
  }
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  for (char c : method) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && specials.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<std::expected<json::value, CloudError>> get_json(const CloudClient& client,
                                                                       std::string url) {
  HttpRequest request{"GET", std::move(url), std::nullopt, std::nullopt};
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    co_return std::unexpected(transport_error_to_rpc(reply.error()));
  }
  // Redirects count as errors too, since they are not followed: a 302 ends here.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(cloud_error_to_rpc(reply->status, reply->body));
  }
  co_return std::move(reply->body);
}

} // namespace lanternix::cloud
